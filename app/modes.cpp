/*
 * Turns each command-line mode's result into the texts it prints and its exit code, then ends the
 * process. A run_ function computes its result, maps it through the matching *_output function
 * into a ModeOutput, and end_with writes standard output before standard error, flushes both and
 * exits.
 */
#include "app/modes.hpp"

#include <cstdio>
#include <cstdlib>

namespace kvib::modes {

void end_with(const ModeOutput& output) {
  std::fwrite(output.out.data(), 1, output.out.size(), stdout);
  std::fwrite(output.err.data(), 1, output.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(output.exit_code);
}

ModeOutput env_check_output(const EnvCheck& check) {
  return {env_check::to_json_pretty(check) + "\n", "", check.ready ? 0 : 5};
}

ModeOutput elevate_ping_output(const ElevateResult& result) {
  // Exit 0 needs both ok and helper_invoked; ok alone still gives 2.
  return {elevate::to_json_pretty(result) + "\n", "", result.ok && result.helper_invoked ? 0 : 2};
}

ModeOutput sm_unregister_output(const std::expected<void, std::string>& removed) {
  if (!removed) return {"", "unregister error: " + removed.error() + "\n", 2};
  return {"{\"ok\":true,\"unregistered\":true}\n", "", 0};
}

}  // namespace kvib::modes

namespace kvib {

void run_env_check() { modes::end_with(modes::env_check_output(env_check::env_check())); }

void run_elevate_ping() { modes::end_with(modes::elevate_ping_output(elevate::elevate())); }

void run_sm_unregister() { modes::end_with(modes::sm_unregister_output(elevate::unregister_helper())); }

}  // namespace kvib
