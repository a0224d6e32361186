#pragma once

// Small ZIP archives written with libzip for the tests (library
// launcher_test_zip).

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace launcher::testing {

struct ZipEntry {
  std::string name;                   // a name ending in "/" is a directory entry
  std::string content{};              // ignored for directories
  std::optional<mode_t> unix_mode{};  // none: recorded as made on a host without Unix permissions
  bool stored = false;                // stored instead of deflated
};

// Writes `entries`, in this order, to a new archive at `path`.
void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

}  // namespace launcher::testing
