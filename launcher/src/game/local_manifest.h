#pragma once

// The local patch version file "data.00C" of a client folder: read (anything
// absent, short, unreadable or written for another build counts as an
// unpatched folder), and its new content written to "data.00C.patch.tmp".

#include <filesystem>
#include <string>
#include <string_view>

#include "game/client_folder_names.h"
#include "models/local_patch_manifest.h"
#include "platform/result.h"

namespace launcher::game {

// Fails only when data.00C exists and cannot be read.
Result<LocalPatchManifest> read_local_patch_manifest(const std::filesystem::path& client_folder,
                                                     const std::string& client_key);

// Writes the document in its pretty text form, enciphered, to
// data.00C.patch.tmp (created or truncated, flushed to stable storage) and
// answers its path.
Result<std::filesystem::path> write_local_patch_manifest_temp(const std::filesystem::path& client_folder,
                                                              const LocalPatchManifest& manifest);

// The text of the document before enciphering.
std::string local_patch_manifest_text(const LocalPatchManifest& manifest);

}  // namespace launcher::game
