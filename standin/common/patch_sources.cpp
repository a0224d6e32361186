#include "patch_sources.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/file_ops.h"

namespace launcher::standin {

namespace fs = std::filesystem;

// At most 9 digits keeps the value at or below 999,999,999, so std::stoul cannot throw and the
// cast to std::uint32_t cannot wrap. "0" passes here; read_patch_sources refuses it itself.
bool is_version_text(const std::string& text) {
  return !text.empty() && text.size() <= 9 && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

Result<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errno_error().prefixed("Cannot read " + path.string() + ": ");
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return make_error("Cannot read " + path.string() + ": read error");
  return out.str();
}

Result<std::map<std::string, std::vector<PatchSource>>> read_patch_sources(const fs::path& patches,
                                                                           const std::function<bool()>& stopped) {
  std::map<std::string, std::vector<PatchSource>> streams;
  std::error_code ec;
  // A missing folder, or one whose kind cannot be read, gives an empty map rather than an error,
  // and ec keeps is_directory from throwing.
  if (!fs::is_directory(patches, ec)) return streams;
  for (const auto& stream : fs::directory_iterator(patches)) {
    if (!stream.is_directory()) continue;
    // operator[] creates the slug's entry before any release is seen, so a stream folder with no
    // files still appears, with an empty list.
    std::vector<PatchSource>& sources = streams[stream.path().filename().string()];
    for (const auto& release : fs::directory_iterator(stream.path())) {
      const std::string name = release.path().filename().string();
      if (!release.is_directory()) continue;
      // Plain files beside the release folders were skipped above. Here "007" passes and becomes
      // version 7, while "0" or "v2" ends the whole read with an error.
      if (!is_version_text(name) || std::stoul(name) == 0)
        return make_error("Patch release folder " + release.path().string() +
                          " is not named by a patch version (a number from 1)");
      const auto version = static_cast<std::uint32_t>(std::stoul(name));
      for (const auto& file : fs::recursive_directory_iterator(release.path())) {
        if (!file.is_regular_file()) continue;
        // Asked before every file, so a stop takes effect after at most one more file has been
        // read.
        if (stopped && stopped()) return make_error("Reading the patch sources was stopped.");
        auto content = read_whole_file(file.path());
        if (!content) return content.error();
        sources.push_back({version, fs::relative(file.path(), release.path()).generic_string(), std::move(*content)});
      }
    }
    // Release order first, then path order: newest_contents and the site's release grouping both
    // rely on this order.
    std::sort(sources.begin(), sources.end(), [](const PatchSource& a, const PatchSource& b) {
      return a.version != b.version ? a.version < b.version : a.path < b.path;
    });
  }
  return streams;
}

std::map<std::string, std::string> newest_contents(const std::vector<PatchSource>& sources,
                                                   std::optional<std::uint32_t> version) {
  std::map<std::string, std::string> out;
  for (const auto& source : sources)  // oldest first, so a later release wins
    if (!version || source.version <= *version) out[source.path] = source.content;
  return out;
}

}  // namespace launcher::standin
