// The application's window: configuration, the web view with the embedded page and the bridge
// to the page commands.
#pragma once

#include "app/commands.hpp"

namespace kvib {

// Builds the configuration, opens the window and runs the event loop until the user closes the
// window, which ends the process with 0. One line on standard error and 101 when the window cannot
// be shown (no configuration, no display) or its web process ends. Each end is immediate, with
// standard output and error flushed and no static destructor or exit handler run: commands still
// at work on their worker threads are not waited for (a write in progress is the helper's).
[[noreturn]] void run();

// The same with other work behind the page commands (test programs).
[[noreturn]] void run(commands::Work work);

}  // namespace kvib
