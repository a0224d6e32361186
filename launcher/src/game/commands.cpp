/*
 * Implements the page's three game commands on top of a shared preamble. The preamble finds the
 * launcher directory from the running executable, normalises the folder and key, and recognises
 * the build through the site's manifest. The patch check and the download then take the folder
 * lock, recover any interrupted commit, read the local patch version and fetch the patch list; the
 * download goes on to download, apply and repack. The repack command uses recognition only as a
 * gate before it runs the repack task under the lock. Each lock lives in a local that lasts until
 * its command returns.
 */
#include "game/commands.h"

#include <utility>

#include "game/client_version.h"
#include "game/folder_commit.h"
#include "game/folder_lock.h"
#include "game/local_manifest.h"
#include "game/patch_apply.h"
#include "game/patch_download.h"
#include "game/repack.h"
#include "platform/tasks.h"
#include "platform/unicode_trim.h"
#include "state/launcher_state.h"

namespace launcher::game {
namespace fs = std::filesystem;

namespace {

// The preamble of every game command: launcher directory, normalised
// arguments, recognised build.
struct Recognised {
  ClientSelection selection;
  LauncherClientVersion build;
};

Result<Recognised> recognise(const AppHandle& app, LauncherState& state, std::string_view client_folder,
                             std::string_view client_version_key) {
  auto dir = launcher_directory(app);
  if (!dir) return std::move(dir).error();
  ClientSelection selection = normalise_client_selection(*dir, client_folder, client_version_key);
  // Recognition runs before any lock is taken, so the manifest fetch and the hashing do not keep
  // another command out of the folder.
  auto build = resolve_client_version(state, selection.client_folder, selection.selected_key);
  if (!build) return std::move(build).error();
  return Recognised{std::move(selection), std::move(build).value()};
}

}  // namespace

Result<fs::path> launcher_directory(const AppHandle& app) {
  auto exe = app.current_exe();
  if (!exe) return std::move(exe).error();
  fs::path dir = exe->parent_path();
  // An executable path with no parent component yields an empty parent and is rejected here.
  if (dir.empty()) return make_error("Unable to determine launcher directory.");
  return dir;
}

ClientSelection normalise_client_selection(const fs::path& launcher_dir, std::string_view client_folder,
                                           std::string_view client_version_key) {
  std::string_view folder = trim_unicode_whitespace(client_folder);
  // A blank folder means the launcher directory and drops the key: folder "  " with key "v2" gives
  // {launcher_dir, ""}.
  if (folder.empty()) return {launcher_dir, {}};
  return {fs::path(std::string(folder)), std::string(trim_unicode_whitespace(client_version_key))};
}

GamePatchStatus PatchCheck::status() const {
  // The last two fields carry the number of pending files and whether that number is non-zero.
  return GamePatchStatus{build.key, build.label, local.patch_version, list.target_version, list.files.size(),
                         !list.files.empty()};
}

Result<PatchCheck> check_recognised_client(LauncherState& state, const fs::path& client_folder,
                                           LauncherClientVersion build) {
  // A patch application or repack that a kill interrupted is finished or
  // undone before anything of the folder is read.
  if (auto recovered = recover_client_folder(client_folder); !recovered) return std::move(recovered).error();
  auto local = read_local_patch_manifest(client_folder, build.key);
  if (!local) return std::move(local).error();
  // The build's slug names the client to the patch list, while its key selects the local manifest
  // above.
  auto list = fetch_launcher_patch_list(state, build.slug, local->patch_version);
  if (!list) return std::move(list).error();
  return PatchCheck{std::move(build), std::move(local).value(), std::move(list).value()};
}

Result<void> install_patch_list(LauncherState& state, const fs::path& client_folder, const PatchCheck& check,
                                AppHandle* app) {
  const auto& files = check.list.files;
  // An up-to-date folder returns here, so it is neither downloaded into nor repacked.
  if (files.empty()) return success();
  if (auto downloaded = download_patch_files_from_list(state, client_folder, files, app, check.list.target_version);
      !downloaded)
    return downloaded;
  if (auto applied = apply_patch_files_from_list(client_folder, check.build.key, check.local,
                                                 check.list.target_version, files, app);
      !applied)
    return applied;
  // The repack runs only after a download and apply that both succeeded; a failure in either
  // returns before the packs are rebuilt.
  auto repacked = repack_client_data_files(app, client_folder);
  if (!repacked) return std::move(repacked).error();
  return success();
}

Result<GamePatchStatus> check_game_patches(const AppHandle& app, LauncherState& state, std::string_view client_folder,
                                           std::string_view client_version_key) {
  auto recognised = recognise(app, state, client_folder, client_version_key);
  if (!recognised) return std::move(recognised).error();
  // Kept in a named local so the lock covers recovery, the check and the status until the function
  // returns.
  const auto owner = ClientFolderLock::take(recognised->selection.client_folder);
  auto check = check_recognised_client(state, recognised->selection.client_folder, std::move(recognised->build));
  if (!check) return std::move(check).error();
  return check->status();
}

Result<GamePatchStatus> download_game_patches(AppHandle& app, LauncherState& state, std::string_view client_folder,
                                              std::string_view client_version_key) {
  auto recognised = recognise(app, state, client_folder, client_version_key);
  if (!recognised) return std::move(recognised).error();
  // A reference into recognised, which lives for the whole call.
  const fs::path& folder = recognised->selection.client_folder;
  const auto owner = ClientFolderLock::take(folder);
  auto check = check_recognised_client(state, folder, std::move(recognised->build));
  if (!check) return std::move(check).error();
  // The answer reports the version before the download; the page learns the
  // new one from its next check.
  if (auto installed = install_patch_list(state, folder, *check, &app); !installed)
    return std::move(installed).error();
  return check->status();
}

Result<GameRepackStatus> repack_client(AppHandle& app, LauncherState& state, std::string_view client_folder,
                                       std::string_view client_version_key) {
  // The recognised build is only a gate: a folder without a known client is
  // never repacked.
  auto recognised = recognise(app, state, client_folder, client_version_key);
  if (!recognised) return std::move(recognised).error();
  const auto owner = ClientFolderLock::take(recognised->selection.client_folder);
  // The lock is still held while run_repack_task runs and returns its status.
  return run_repack_task(tasks::runtime(), &app, recognised->selection.client_folder);
}

}  // namespace launcher::game
