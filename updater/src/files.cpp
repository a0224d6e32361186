#include "files.h"

#include <cstring>

namespace fs = std::filesystem;

namespace updater {

std::string system_text(const std::error_code& error) { return error.message(); }

std::string errno_text(int error_number) { return std::generic_category().message(error_number); }

void cleanup_path(const fs::path& path) {
  std::error_code ignored;
  if (fs::is_directory(path, ignored)) {
    // remove_all takes a symbolic link away without entering its target.
    fs::remove_all(path, ignored);
  } else if (fs::is_regular_file(path, ignored)) {
    fs::remove(path, ignored);
  }
}

fs::perms execute_bits(const fs::path& path) {
  std::error_code error;
  const auto status = fs::status(path, error);
  if (error || !fs::exists(status)) return fs::perms::none;
  return status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
}

launcher::Result<void> copy_installed_file(const fs::path& from, const fs::path& to, fs::perms keep_execute) {
  std::error_code error;
  // copy_file gives the copy the permission bits of its source.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
  if (error) return launcher::make_error(system_text(error));
  if (keep_execute != fs::perms::none) {
    fs::permissions(to, keep_execute, fs::perm_options::add, error);
    if (error) return launcher::make_error(system_text(error));
  }
  return launcher::success();
}

}  // namespace updater
