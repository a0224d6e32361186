/*
 * Builds and starts the client for Start Game. launch_game trims the account name and key and
 * refuses empty ones before any request. It then resolves the selected build and takes the folder
 * lock. While the lock is held it installs pending patches, re-verifies the executable, fetches
 * the site's arguments and checks any Wine prefix. Last, it starts the client detached and asks
 * the application to exit. game_launch_command only assembles the command, and check_wine_prefix
 * turns down prefixes that would make the client end just after the launcher closes.
 */
#include "game/launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <utility>

#include "auth/account_commands.h"
#include "game/client_folder_names.h"
#include "game/client_missing.h"
#include "game/client_version.h"
#include "game/commands.h"
#include "game/folder_lock.h"
#include "platform/file_ops.h"
#include "platform/unicode_trim.h"
#include "state/launcher_state.h"

namespace launcher::game {
namespace fs = std::filesystem;

Result<process::Command> game_launch_command(const fs::path& client_folder, const std::optional<std::string>& wine_prefix,
                                             const std::vector<std::string>& client_args,
                                             const std::string& account_name, const std::string& one_time_key) {
  fs::path program = client_folder / client_program_name;
  struct stat info;
  // Only the executable's existence is tested here; a missing file gives the folder's not-found
  // text instead of a start failure later.
  if (::stat(program.c_str(), &info) != 0)
    return make_error(client_missing::not_found_text(client_folder));

  process::Command command;
  command.program = std::move(program);
  command.working_folder = client_folder;
  command.arguments = client_args;
  // The account and key go after the site's arguments, so they are always the last two on the
  // command line.
  command.arguments.push_back("/account:" + account_name);
  command.arguments.push_back("/password:" + one_time_key);
  // Removing the variable keeps a WINEPREFIX from the launcher's own environment from reaching the
  // client when no prefix was chosen.
  if (wine_prefix && !wine_prefix->empty()) command.set_env("WINEPREFIX", *wine_prefix);
  else command.remove_env("WINEPREFIX");
  return command;
}

Result<void> check_wine_prefix(const std::string& prefix) {
  auto refused = [&](const std::string& reason) {
    return make_error("Wine prefix " + display_path(prefix) + " " + reason);
  };
  // An empty or relative path is refused before any stat; for example "~/pfx" fails here, since
  // '~' is never expanded.
  if (prefix.empty() || prefix.front() != '/') return refused("is not an absolute path.");
  // Wine drops trailing separators before it looks at the folder.
  auto without_trailing_separators = [](std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
  };
  const std::string folder = without_trailing_separators(prefix);
  struct stat info;
  if (::stat(folder.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) return refused("is not a folder.");
    if (info.st_uid != ::getuid()) return refused("belongs to another user.");
    return success();
  }
  // A stat failure other than a missing path, such as EACCES on a parent folder, is reported with
  // errno's text.
  if (errno != ENOENT) return errno_error().prefixed(refused("cannot be used: ").message);

  // For "/home/u/pfx", rfind gives 7, substr(0, 8) is "/home/u/" and the trim leaves "/home/u";
  // for "/pfx" the parent is "/".
  std::string parent = without_trailing_separators(folder.substr(0, folder.rfind('/') + 1));
  const std::string shown_parent = display_path(parent);
  if (::stat(parent.c_str(), &info) != 0) {
    if (errno == ENOENT) return refused("cannot be created: its parent folder " + shown_parent + " does not exist.");
    return errno_error().prefixed(refused("cannot be created in " + shown_parent + ": ").message);
  }
  // Wine leaves the owner of the root folder alone; making a folder there
  // still needs the right to write in it.
  if (parent != "/" && info.st_uid != ::getuid())
    return refused("cannot be created: its parent folder " + shown_parent + " belongs to another user.");
  // The root folder is exempt only from the owner check above; creating the prefix still needs
  // write and search rights on the parent.
  if (::access(parent.c_str(), W_OK | X_OK) != 0)
    return errno_error().prefixed(refused("cannot be created in " + shown_parent + ": ").message);
  return success();
}

Result<void> download_and_apply_pending_patch_files(LauncherState& state, const fs::path& client_folder,
                                                    const LauncherClientVersion& build, AppHandle* app) {
  auto check = check_recognised_client(state, client_folder, build);
  // Only a recognised client gets patched; the check's result is what install_patch_list works
  // from.
  if (!check) return std::move(check).error();
  return install_patch_list(state, client_folder, *check, app);
}

Result<void> launch_game(AppHandle& app, LauncherState& state, std::string_view account_name,
                         std::string_view one_time_key, std::string_view client_folder,
                         std::string_view client_version_key, const std::optional<std::string>& wine_prefix) {
  auto dir = launcher_directory(app);
  if (!dir) return std::move(dir).error();
  std::string account(trim_unicode_whitespace(account_name));
  std::string key(trim_unicode_whitespace(one_time_key));
  ClientSelection selection = normalise_client_selection(*dir, client_folder, client_version_key);
  // Nothing is requested and no client file is read before both are known.
  if (account.empty()) return make_error("Account name is required before launching.");
  if (key.empty()) return make_error("One-time key is required before launching.");

  const fs::path& folder = selection.client_folder;
  auto build = resolve_client_version(state, folder, selection.selected_key);
  if (!build) return std::move(build).error();
  // The folder is the launch's until the client is started, never while the
  // game runs: the lock's descriptor is not inherited by the client.
  auto owner = ClientFolderLock::take(folder);
  // The lock is held from here through patching and verification, so no other launch or patch
  // changes the folder meanwhile.
  if (auto patched = download_and_apply_pending_patch_files(state, folder, *build, &app); !patched) return patched;
  // The executable, possibly just patched, must still belong to the build.
  if (auto verified = verify_selected_client_sframe(folder, *build); !verified) return verified;

  auto args = auth::fetch_client_args(state);
  if (!args) return std::move(args).error();

  std::optional<std::string> prefix;
  // A prefix made only of whitespace trims to empty; it is not checked, and game_launch_command
  // then removes WINEPREFIX.
  if (wine_prefix) prefix = std::string(trim_unicode_whitespace(*wine_prefix));
  if (prefix && !prefix->empty()) {
    if (auto usable = check_wine_prefix(*prefix); !usable) return usable;
  }
  auto command = game_launch_command(folder, prefix, *args, account, key);
  if (!command) return std::move(command).error();

  auto started = process::start_detached(*command);
  // The lock is let go right after the start attempt, whether it succeeded or failed.
  owner.release();
  if (!started)
    return make_error("Failed to launch " + build->label + " from " + display_path(folder) + ": " +
                      started.error().message);
  // The exit is requested only after a successful start; a failed start leaves the launcher open
  // with the error.
  app.request_exit(0);
  return success();
}

}  // namespace launcher::game
