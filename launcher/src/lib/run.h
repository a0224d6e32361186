#pragma once

namespace launcher {

// Builds and runs the application. Never returns: the process ends when the
// window closes (status 0), on an exit request, or on a start-up failure
// (status 101).
int run();

}  // namespace launcher
