#pragma once

// The patch list as the site sends it, written in one place for the fake
// site and the stand-in: the `data` of a launcherPatches reply.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::testing {

// One file of the list, as the list announces it.
struct ListedPatchFile {
  std::string file_key;
  std::string original_path;
  std::string target_entry;
  std::string url;
  std::string compression = "zstd";
  std::uint64_t size = 0;
  std::string sha256;
  std::uint64_t compressed_size = 0;
  std::string compressed_sha256;
};

// {"serverSlug", "currentVersion", "targetVersion", "files": [{"fileKey",
// "originalPath", "targetEntry", "url", "compression", "size", "sha256",
// "compressedSize", "compressedSha256"}, ...]} as JSON text, the files in
// the order given.
std::string patch_list_json(std::string_view slug, std::uint32_t current_version, std::uint32_t target_version,
                            const std::vector<ListedPatchFile>& files);

}  // namespace launcher::testing
