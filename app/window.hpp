// The application's window: configuration, the web view with the embedded page and the bridge
// to the page commands.
#pragma once

namespace kvib {

// Builds the configuration, opens the window and runs the event loop until the user quits;
// ends the process with 101 when the window cannot be shown.
[[noreturn]] void run();

}  // namespace kvib
