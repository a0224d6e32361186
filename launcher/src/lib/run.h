#pragma once

namespace launcher {

// Builds and runs the application; answers the process exit status.
int run();

}  // namespace launcher
