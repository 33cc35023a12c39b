// The gate preview: the live disk list turned into the confirmation gate, and the command-line
// mode that prints it.
#pragma once

#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>

#include "core/confirm_gate.hpp"
#include "core/device.hpp"

namespace kvib::confirm {

// Enumerates the disks, chooses the image (the shipping manifest's for purchasers, falling back
// silently to the built-in one) and builds the gate for `serial`, passed on untrimmed. Only a
// failed enumeration is an error.
[[nodiscard]] std::expected<ConfirmGate, std::string> list_and_preview(const std::optional<std::string>& serial);
// The same over another disk source.
[[nodiscard]] std::expected<ConfirmGate, std::string> list_and_preview(const std::optional<std::string>& serial,
                                                                     const DeviceEnumerator& disks);

// The body of `--confirm-gate` with `args` as the process's arguments: prints the gate as
// indented JSON on `out` (or "confirm-gate error: " and why on `err`) and answers the exit code:
// 0 when nothing is selected and the designated stick is present, or the selection can be
// confirmed; 3 otherwise; 4 when the gate cannot be built.
[[nodiscard]] int confirm_gate_mode(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace kvib::confirm
