// The helper program: decides its device source, write backend and transport from the command
// line and environment, then hands the pair to the one transport. A start-up or transport
// failure is one "helper error: " line on standard error and exit status 1; a service that ends
// once idle, and every other transport that ends, exit status 0.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "helper/linux_service.hpp"

namespace kvib::helper_program {

// Runs the helper with `args` (the program's name first) and the process environment, and
// answers its exit status. The service runs with the real roots, or with `roots` in a test
// program.
[[nodiscard]] int run(std::span<const std::string> args, const std::optional<linux_service::Roots>& roots = std::nullopt);

}  // namespace kvib::helper_program
