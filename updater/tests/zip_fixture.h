#pragma once

// Small ZIP archives written with libzip for the tests.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "file_fixture.h"

namespace updater::testing {

struct ZipEntry {
  std::string name;     // a name ending in "/" is a directory entry
  std::string content{};  // ignored for directories
  std::optional<mode_t> unix_mode{};  // none: recorded as made on a host without Unix permissions
  bool stored = false;              // stored instead of deflated
};

// Writes `entries`, in this order, to a new archive at `path`.
void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

using launcher::testing::read_text;
// Writes `text` with permission bits `mode`, making the folders on its way.
void write_text(const std::filesystem::path& path, const std::string& text, mode_t mode = 0644);
mode_t mode_of(const std::filesystem::path& path);

// A fresh folder under the test's temporary directory, removed at the end.
class TempDir : public launcher::testing::TempDir {
 public:
  TempDir() : launcher::testing::TempDir("updater-test.") {}
};

}  // namespace updater::testing
