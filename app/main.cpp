// The application program: one command-line mode, which ends the process with its own exit code,
// or the window.
#include <string>
#include <vector>

#include "app/entry.hpp"
#include "app/modes.hpp"
#include "app/window.hpp"

int main(int argc, char** argv) {
  using kvib::app_entry::Mode;
  const std::vector<std::string> args(argv, argv + argc);
  switch (kvib::app_entry::choose_mode(args)) {
    case Mode::ElevatePing: kvib::run_elevate_ping();
    case Mode::EnvCheck: kvib::run_env_check();
    case Mode::ConfirmGate: kvib::run_confirm_gate();
    case Mode::WriteOnce: kvib::run_write_once();
    case Mode::SmUnregister: kvib::run_sm_unregister();
    case Mode::Window: kvib::run();
  }
}
