#pragma once

// The patch list of a client build and the download of its patch files into a
// staging directory, each verified (sizes and digests of the transferred zstd
// stream and of its content) before a rename puts it in place.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "models/patch.h"
#include "platform/app_handle.h"
#include "platform/result.h"

namespace launcher {
class LauncherState;
}

namespace launcher::game {

// The most bytes of a patch list reply. A list from version 0 (a fresh
// install patched from the start) names every file of the client: 300,000
// files, the most entries a real client's index holds, at about 400 bytes of
// JSON each come to about 120 MB, and the bound leaves twice that room. Every
// other reply keeps the HTTP client's whole-body bound.
inline constexpr std::size_t kPatchListBodyLimit = std::size_t{256} << 20;

// The patch list from `local_version` on for the build's patch stream `slug`.
Result<LauncherPatchList> fetch_launcher_patch_list(LauncherState& state, std::string_view slug,
                                                    std::uint32_t local_version);

// The launcherPatches address: `patches_path` on `base` with the query pairs
// server_slug and version appended, form-urlencoded.
std::string launcher_patch_list_url(std::string_view base, std::string_view patches_path, std::string_view slug,
                                    std::uint32_t local_version);

// `text` encoded as application/x-www-form-urlencoded.
std::string form_urlencode(std::string_view text);

// Where the patch files of `client_folder` for `target_version` are staged:
// {TMPDIR or /tmp}/tolvarquenn-launcher/patches/{sha256 of the folder text}/{version},
// or, where that is not the player's own private folder (another user's, a
// link), the same below {TMPDIR or /tmp}/tolvarquenn-launcher-{uid} or, when
// that is taken too, below {XDG_CACHE_HOME or ~/.cache}/tolvarquenn-launcher:
// the first of them whose folders are all there and private, else the first.
// Looks, but touches no file.
std::filesystem::path game_patch_stage_dir(const std::filesystem::path& client_folder, std::uint32_t target_version);

// A fileKey names one staged file: one plain file-name component (not empty,
// not "." or "..", no "/"; a backslash is an ordinary byte of a name). A NUL
// would cut the path short and is refused too.
Result<void> check_patch_file_key(std::string_view file_key);

// Downloads, verifies and stages every file of the list, one after another in
// list order; the first failure ends the download. Each folder of the staging
// directory is made with mode 0700, or refused unless it is a real folder of
// the player's that nobody else can write to; where one is refused, the next
// place of game_patch_stage_dir is tried. Events go to `app` when one is
// given.
Result<void> download_patch_files_from_list(LauncherState& state, const std::filesystem::path& client_folder,
                                            const std::vector<LauncherPatchFile>& files, AppHandle* app,
                                            std::uint32_t target_version);

}  // namespace launcher::game
