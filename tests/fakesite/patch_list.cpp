/*
 * Builds the JSON text of a patch list: the slug and the current and target versions, and under
 * "files" one object per ListedPatchFile in the order given.
 */
#include "patch_list.h"

#include <nlohmann/json.hpp>

namespace launcher::testing {

std::string patch_list_json(std::string_view slug, std::uint32_t current_version, std::uint32_t target_version,
                            const std::vector<ListedPatchFile>& files) {
  nlohmann::json listed = nlohmann::json::array();
  // Values are written exactly as given, so a wrong size or hash announced by a test reaches the
  // client unchanged.
  for (const ListedPatchFile& f : files)
    listed.push_back({{"fileKey", f.file_key},
                      {"originalPath", f.original_path},
                      {"targetEntry", f.target_entry},
                      {"url", f.url},
                      {"compression", f.compression},
                      {"size", f.size},
                      {"sha256", f.sha256},
                      {"compressedSize", f.compressed_size},
                      {"compressedSha256", f.compressed_sha256}});
  return nlohmann::json{{"serverSlug", slug},
                        {"currentVersion", current_version},
                        {"targetVersion", target_version},
                        {"files", std::move(listed)}}
      .dump();
}

}  // namespace launcher::testing
