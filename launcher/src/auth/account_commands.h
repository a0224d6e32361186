#pragma once

// The account commands: sign-in, sign-out, session restore and the one-time
// launch key, plus the game client's extra arguments for the launch. The
// password is used for the sign-in body only: never stored, logged or
// returned in any text.

#include <optional>
#include <string>
#include <vector>

#include "models/account.h"
#include "models/results.h"
#include "platform/result.h"
#include "state/launcher_state.h"

namespace launcher::auth {

Result<LauncherLoginResult> login(LauncherState& state, const std::string& username, const std::string& password);
Result<void> logout(LauncherState& state);
Result<LauncherAuthSession> auth_session(LauncherState& state);
Result<LauncherOneTimeKey> fetch_one_time_key(LauncherState& state);
Result<std::vector<std::string>> fetch_client_args(LauncherState& state);

// What the page sees of a session: a stored login name wins over the site's
// user name, and no user of the site means no user at all.
LauncherAuthSession map_auth_session(RemoteAuthSession remote, std::optional<std::string> login_name,
                                     std::optional<std::string> launcher_error, bool expired);

}  // namespace launcher::auth
