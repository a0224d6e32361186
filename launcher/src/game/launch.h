#pragma once

// The Start Game command: make sure the client is recognised and fully
// patched, check its executable once more, ask the site for the client's
// extra arguments, start SFrame.exe with the account name and the one-time
// key, and end the launcher.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/client.h"
#include "platform/app_handle.h"
#include "platform/process.h"
#include "platform/result.h"

namespace launcher {
class LauncherState;
}

namespace launcher::game {

// The client process: SFrame.exe of `client_folder` run as the program in
// that folder; the site's arguments as received, then "/account:" + name and
// "/password:" + key; WINEPREFIX set to `wine_prefix` when it is present and
// not empty, else removed. Starts nothing.
Result<process::Command> game_launch_command(const std::filesystem::path& client_folder,
                                             const std::optional<std::string>& wine_prefix,
                                             const std::vector<std::string>& client_args,
                                             const std::string& account_name, const std::string& one_time_key);

// Whether Wine will take `prefix` (trimmed, not empty) as its prefix. Wine
// refuses a path that is not absolute and a prefix that is not a folder or
// belongs to another user; where the prefix does not exist yet it makes the
// folder itself, but not its parent folders, and not in a folder that belongs
// to another user. A client started with such a prefix ends at once, after
// the launcher has closed, so the launch is refused here with the reason.
Result<void> check_wine_prefix(const std::string& prefix);

// Brings the recognised client to the site's current patch version.
Result<void> download_and_apply_pending_patch_files(LauncherState& state, const std::filesystem::path& client_folder,
                                                    const LauncherClientVersion& build, AppHandle* app);

// On success the client runs and the application has been asked to exit with
// status 0.
Result<void> launch_game(AppHandle& app, LauncherState& state, std::string_view account_name,
                         std::string_view one_time_key, std::string_view client_folder,
                         std::string_view client_version_key, const std::optional<std::string>& wine_prefix);

}  // namespace launcher::game
