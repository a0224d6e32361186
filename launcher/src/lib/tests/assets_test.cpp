// The asset table compiled into the launcher holds every file of the built
// page folder, byte for byte, with its MIME type.

#include "lib/assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "file_fixture.h"

namespace launcher::assets {
namespace {

namespace fs = std::filesystem;

using launcher::testing::read_text;

// Each regular file under LAUNCHER_DIST_DIR is keyed by its path relative to that folder, with a
// leading slash and forward slashes, such as "/launcher.html". The table must have the same count
// as the folder and must find every key. Together these make a one-to-one match, so the table has
// no extra entries and no missing ones.
TEST(PageAssets, EveryFileOfThePageFolderDecodesToItsBytes) {
  std::map<std::string, fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(LAUNCHER_DIST_DIR)) {
    if (e.is_regular_file()) files["/" + fs::relative(e.path(), LAUNCHER_DIST_DIR).generic_string()] = e.path();
  }
  // An empty folder would let the count check pass with an empty table, so the walk must have
  // found something.
  ASSERT_FALSE(files.empty());
  ASSERT_EQ(entries().size(), files.size());
  for (const auto& [path, file] : files) {
    const Entry* entry = find(path);
    ASSERT_NE(entry, nullptr) << path;
    auto bytes = decode(*entry);
    ASSERT_TRUE(bytes.ok()) << path;
    EXPECT_EQ(bytes.value(), read_text(file)) << path;
  }
}

TEST(PageAssets, LooksUpExactPathsOnly) {
  ASSERT_NE(find("/launcher.html"), nullptr);
  EXPECT_STREQ(find("/launcher.html")->mime_type, "text/html");
  // These are near misses of a real path: no leading slash, a trailing slash, other letter case,
  // the root, the empty path, and a dot-dot segment. Each must miss, because lookup takes no
  // normalising step.
  for (const char* path : {"launcher.html", "/launcher.html/", "/LAUNCHER.HTML", "/", "", "/../launcher.html"}) {
    EXPECT_EQ(find(path), nullptr) << path;
  }
}

TEST(PageAssets, NamesTheTypesThePageNeeds) {
  const std::map<std::string, std::string> by_extension = {
      {".js", "text/javascript"}, {".css", "text/css"},  {".webp", "image/webp"},
      {".woff2", "font/woff2"},   {".html", "text/html"}, {".json", "application/json"},
  };
  // Entries whose extension is not in the map are skipped, so only these six extensions are held
  // to a type.
  for (const Entry& e : entries()) {
    std::string ext = fs::path(e.path).extension().string();
    auto it = by_extension.find(ext);
    if (it != by_extension.end()) EXPECT_EQ(e.mime_type, it->second) << e.path;
  }
}

}  // namespace
}  // namespace launcher::assets
