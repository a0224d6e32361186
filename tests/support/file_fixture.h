#pragma once

// Files and folders for tests: whole-file reads and writes, permission bits,
// and a fresh temporary folder removed at the end of its scope.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace launcher::testing {

// The bytes of a file; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces a file's bytes (the folder must exist).
inline void write_text(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Writes a file with permission bits `mode`, making the folders on its way.
inline void write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  write_text(path, bytes);
  ::chmod(path.c_str(), mode);
}

// A file's permission bits; 0 when it cannot be read.
inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// A new folder "<prefix>XXXXXX" made in `base` (the temporary folder unless
// given), removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "launcher-test-",
                   const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder in " + base.string());
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace launcher::testing
