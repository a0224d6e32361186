#pragma once

#include "lib/shell.h"
#include "platform/http.h"

namespace launcher {

// The setup hook: loads the persisted session and registers the one
// LauncherState (the shared client, the auth base URL, the session and its
// warning) with the shell. The hook takes over `client`.
Shell::SetupHook make_setup_hook(http::Client client);

// Builds and runs the application. Never returns: the process ends when the
// window closes (status 0), on an exit request, or on a start-up failure
// (status 101).
int run();

}  // namespace launcher
