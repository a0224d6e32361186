#pragma once

// Writes the staged patch files of one patch list into the client's data
// packs and then replaces data.000 and data.00C, in three phases:
//  1. preparation: read the index, check every staged file (its size, then
//     its digest) and assign it to its pack; nothing on disk changes;
//  2. packs: pack by pack, each file is enciphered unless stored in clear,
//     and overwrites its entry in place when its length is unchanged, else
//     is appended; each pack is synced at its end. Small files are held in
//     memory from their check (32 MiB of them at most); every other file is
//     read again, each piece compared with the one the check read, so that a
//     staged file changed since its check fails the application before the
//     commit;
//  3. commit: new index and local patch version to temporary files, both
//     targets backed up, then replaced as one unit, data.000 first.
// Staged files are read, digested, enciphered and written in pieces, several
// at once: the memory used does not grow with the patch.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "models/local_patch_manifest.h"
#include "models/patch.h"
#include "platform/app_handle.h"
#include "platform/result.h"

namespace launcher::game {

// `local` is the local patch version read before the download; `app`, when
// given, receives the "applying" and "applied" events. Blocks the calling
// thread for all of the file work.
Result<void> apply_patch_files_from_list(const std::filesystem::path& client_folder, const std::string& client_key,
                                         const LocalPatchManifest& local, std::uint32_t target_version,
                                         const std::vector<LauncherPatchFile>& files, AppHandle* app);

}  // namespace launcher::game
