// The gate preview: the live disk list turned into the confirmation gate.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/confirm_gate.hpp"

namespace kvib::confirm {

// Enumerates the disks, chooses the image (the shipping manifest's for purchasers, falling back
// silently to the built-in one) and builds the gate for `serial`, passed on untrimmed. Only a
// failed enumeration is an error.
[[nodiscard]] std::expected<ConfirmGate, std::string> list_and_preview(const std::optional<std::string>& serial);

}  // namespace kvib::confirm
