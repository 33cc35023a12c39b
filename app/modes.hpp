// The command-line modes of the application. Each prints its result, ends the process with its
// own exit code and never returns.
#pragma once

#include <expected>
#include <string>

#include "app/elevate.hpp"
#include "app/env_check.hpp"

namespace kvib {

[[noreturn]] void run_elevate_ping();
[[noreturn]] void run_env_check();
[[noreturn]] void run_confirm_gate();
[[noreturn]] void run_write_once();
[[noreturn]] void run_sm_unregister();

}  // namespace kvib

namespace kvib::modes {

// What a mode prints on standard output and standard error, and its exit code.
struct ModeOutput {
  std::string out;
  std::string err;
  int exit_code = 0;
  bool operator==(const ModeOutput&) const = default;
};

// Prints both texts, flushes them and ends the process with the exit code.
[[noreturn]] void end_with(const ModeOutput& output);

// The record indented, then a newline; 0 when the check is ready, else 5.
ModeOutput env_check_output(const EnvCheck& check);
// The record indented, then a newline; 0 when the helper answered, else 2.
ModeOutput elevate_ping_output(const ElevateResult& result);
// The fixed answer {"ok":true,"unregistered":true} and 0, or "unregister error: {}" and 2.
ModeOutput sm_unregister_output(const std::expected<void, std::string>& removed);

}  // namespace kvib::modes
