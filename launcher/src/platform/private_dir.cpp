#include "platform/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/file_ops.h"
#include "platform/utf8.h"

namespace fs = std::filesystem;

namespace launcher::private_dir {
namespace {

Error refused(const fs::path& dir, std::string_view why) {
  return make_error(utf8_lossy(dir.native()) + " " + std::string(why));
}

}  // namespace

Result<void> make_or_check(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return success();
  if (errno != EEXIST) return errno_error();
  // What is there is looked at itself, never through a link.
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return errno_error();
  if (S_ISLNK(info.st_mode)) return refused(dir, "is a symbolic link");
  if (!S_ISDIR(info.st_mode)) return refused(dir, "is not a folder");
  if (info.st_uid != ::geteuid()) return refused(dir, "belongs to another user");
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refused(dir, "is writable by other users");
  return success();
}

namespace {

// The walk of make_or_check_below; with `make` false, nothing is made or
// changed, and a folder others can write to is refused.
Result<fs::path> walk_below(const fs::path& base, const std::vector<std::string>& names, bool make) {
  // Each folder is reached from the descriptor of the one above it, never
  // through a path that someone could change between the check and the use.
  File above(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!above.is_open()) return errno_error();
  fs::path at = base;
  for (const std::string& name : names) {
    at /= name;
    if (make && ::mkdirat(above.fd(), name.c_str(), 0700) != 0 && errno != EEXIST) return errno_error();
    File folder(::openat(above.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.is_open()) {
      if (errno != ENOTDIR && errno != ELOOP) return errno_error();
      struct stat info {};
      if (::fstatat(above.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
        return refused(at, "is a symbolic link");
      return refused(at, "is not a folder");
    }
    struct stat info {};
    if (::fstat(folder.fd(), &info) != 0) return errno_error();
    if (info.st_uid != ::geteuid()) return refused(at, "belongs to another user");
    // A folder of the player's own that others could write to (made under a
    // umask such as 002) is made private and used; what it holds is not
    // trusted on that account alone.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      if (!make) return refused(at, "is writable by other users");
      if (::fchmod(folder.fd(), 0700) != 0) return errno_error();
    }
    above = std::move(folder);
  }
  return at;
}

}  // namespace

Result<fs::path> make_or_check_below(const fs::path& base, const std::vector<std::string>& names) {
  return walk_below(base, names, true);
}

Result<fs::path> check_below(const fs::path& base, const std::vector<std::string>& names) {
  return walk_below(base, names, false);
}

Result<fs::path> make_unique(const fs::path& prefix) {
  std::string pattern = prefix.native() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return errno_error();
  return fs::path(pattern);
}

}  // namespace launcher::private_dir
