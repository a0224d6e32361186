#pragma once

// Small ZIP archives written with libzip for the tests.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace updater::testing {

struct ZipEntry {
  std::string name;     // a name ending in "/" is a directory entry
  std::string content{};  // ignored for directories
  std::optional<mode_t> unix_mode{};  // none: recorded as made on a host without Unix permissions
  bool stored = false;              // stored instead of deflated
};

// Writes `entries`, in this order, to a new archive at `path`.
void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text, mode_t mode = 0644);
mode_t mode_of(const std::filesystem::path& path);

// A fresh folder under the test's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace updater::testing
