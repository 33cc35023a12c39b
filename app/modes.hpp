// The command-line modes of the application. Each prints its result, ends the process with its
// own exit code and never returns.
#pragma once

namespace kvib {

[[noreturn]] void run_elevate_ping();
[[noreturn]] void run_env_check();
[[noreturn]] void run_confirm_gate();
[[noreturn]] void run_write_once();
[[noreturn]] void run_sm_unregister();

}  // namespace kvib
