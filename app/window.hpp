// The application's window: configuration, the web view with the embedded page and the bridge
// to the page commands.
#pragma once

#include "app/commands.hpp"

namespace kvib {

// Builds the configuration, opens the window and runs the event loop until the user quits;
// ends the process with 101 when the window cannot be shown.
[[noreturn]] void run();

// The same with other work behind the page commands (test programs).
[[noreturn]] void run(commands::Work work);

}  // namespace kvib
