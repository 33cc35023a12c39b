// The elevation ping: a fixed validate request whose only purpose is to get an answer from the
// helper. Its target is no real disk and its dry-run flag is set, so it can never write.
#pragma once

#include <expected>
#include <string>

#include "core/error.hpp"
#include "core/protocol.hpp"

namespace kvib::elevate {

HelperRequest elevation_ping_request();

// The ping as compact JSON; a writer failure gives Error::Protocol.
[[nodiscard]] std::expected<std::string, Error> elevation_ping_json();

}  // namespace kvib::elevate
