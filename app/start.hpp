#pragma once
// The program itself: start-up, the window and the desktop event loop. Defined in the program only,
// which alone links the desktop layer.

namespace ondrel::app {

/// The program: start-up, then the desktop event loop until the window closes. Ends the process.
[[noreturn]] void run();

}  // namespace ondrel::app
