#include "platform/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/utf8.h"

namespace fs = std::filesystem;

namespace launcher::private_dir {
namespace {

Error system_error(int error_number) { return make_error(std::generic_category().message(error_number)); }

Error refused(const fs::path& dir, std::string_view why) {
  return make_error(utf8_lossy(dir.native()) + " " + std::string(why));
}

}  // namespace

Result<void> make_or_check(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return success();
  if (errno != EEXIST) return system_error(errno);
  // What is there is looked at itself, never through a link.
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return system_error(errno);
  if (S_ISLNK(info.st_mode)) return refused(dir, "is a symbolic link");
  if (!S_ISDIR(info.st_mode)) return refused(dir, "is not a folder");
  if (info.st_uid != ::geteuid()) return refused(dir, "belongs to another user");
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refused(dir, "is writable by other users");
  return success();
}

Result<fs::path> make_or_check_below(const fs::path& base, const std::vector<std::string>& names) {
  fs::path at = base;
  for (const std::string& name : names) {
    at /= name;
    if (auto made = make_or_check(at); !made) return std::move(made).error();
  }
  return at;
}

Result<fs::path> make_unique(const fs::path& prefix) {
  std::string pattern = prefix.native() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return system_error(errno);
  return fs::path(pattern);
}

}  // namespace launcher::private_dir
