#pragma once

// The game commands of the page: the patch check, the download that brings a
// client folder to the site's current patch version, and the repack on
// demand. Each one finds the launcher directory, normalises its arguments,
// recognises the client build afresh and strings the patch steps together;
// nothing is kept between calls. From the recovery of an interrupted commit to
// its end each one holds the client folder's lock (folder_lock.h), so that a
// second command on the same folder waits for it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "models/client.h"
#include "models/local_patch_manifest.h"
#include "models/patch.h"
#include "models/results.h"
#include "platform/app_handle.h"
#include "platform/result.h"

namespace launcher {
class LauncherState;
}

namespace launcher::game {

// The client folder and selected build key of a command, normalised: the
// folder trimmed, or the launcher directory when blank (the key is then
// ignored); the key trimmed.
struct ClientSelection {
  std::filesystem::path client_folder;
  std::string selected_key;
};

// The launcher directory: the folder of the running executable.
Result<std::filesystem::path> launcher_directory(const AppHandle& app);

ClientSelection normalise_client_selection(const std::filesystem::path& launcher_dir, std::string_view client_folder,
                                           std::string_view client_version_key);

// What a patch check learns of a client folder.
struct PatchCheck {
  LauncherClientVersion build;
  LocalPatchManifest local;
  LauncherPatchList list;

  GamePatchStatus status() const;
};

// The local patch version and the patch list of a recognised client, after
// the recovery of an interrupted commit. The caller holds the folder's lock.
Result<PatchCheck> check_recognised_client(LauncherState& state, const std::filesystem::path& client_folder,
                                           LauncherClientVersion build);

// Downloads, applies and repacks the check's files; nothing when the list is
// empty.
Result<void> install_patch_list(LauncherState& state, const std::filesystem::path& client_folder,
                                const PatchCheck& check, AppHandle* app);

Result<GamePatchStatus> check_game_patches(const AppHandle& app, LauncherState& state, std::string_view client_folder,
                                           std::string_view client_version_key);

Result<GamePatchStatus> download_game_patches(AppHandle& app, LauncherState& state, std::string_view client_folder,
                                              std::string_view client_version_key);

Result<GameRepackStatus> repack_client(AppHandle& app, LauncherState& state, std::string_view client_folder,
                                       std::string_view client_version_key);

}  // namespace launcher::game
