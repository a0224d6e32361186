#pragma once

// The stand-in site's data folder, as far as the site and the demo client
// both read it: the patch sources and the client builds of site.json.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace launcher::standin {

// One patch source file of a release.
struct PatchSource {
  std::uint32_t version = 0;
  std::string path;     // client-side path, "/"-separated, as under the release folder
  std::string content;  // the decoded bytes
};

// The patch sources under `patches` (patches/SLUG/N/...), by patch stream
// slug, oldest release first and paths in byte order within a release. A
// missing folder has none; a release folder not named by a version from 1 is
// an error. `stopped`, when given, is asked before each file: true ends the
// reading with an error.
Result<std::map<std::string, std::vector<PatchSource>>> read_patch_sources(
    const std::filesystem::path& patches, const std::function<bool()>& stopped = {});

// The newest content of every path over the releases up to `version`
// (all releases when none).
std::map<std::string, std::string> newest_contents(const std::vector<PatchSource>& sources,
                                                   std::optional<std::uint32_t> version = std::nullopt);

// A patch version as the site takes it in a folder name or a query: 1 to 9
// decimal digits.
bool is_version_text(const std::string& text);

// The whole file, or "Cannot read {path}: {error}".
Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace launcher::standin
