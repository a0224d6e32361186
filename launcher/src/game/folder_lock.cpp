#include "game/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

namespace launcher::game {

namespace {

// The folders whose refusal standard error has told of.
std::mutex told_mutex;
std::set<std::filesystem::path> told;

void tell_refusal_once(const std::filesystem::path& folder, const std::string& cause) {
  {
    std::lock_guard lock(told_mutex);
    if (!told.insert(folder).second) return;
  }
  std::fprintf(stderr, "Cannot lock the client folder %s (%s); game commands on it are not kept from overlapping.\n",
               display_path(folder).c_str(), cause.c_str());
}

}  // namespace

ClientFolderLock ClientFolderLock::take(const std::filesystem::path& client_folder) {
  const auto path = client_folder / client_lock_name;
  auto open_lock_file = [&](int flags) {
    int fd;
    do {
      fd = file_ops().open(path, flags | O_NOFOLLOW | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd;
  };
  int fd = open_lock_file(O_RDWR | O_CREAT);
  // A folder the player may read but not write: an existing lock file can
  // still be locked through a descriptor opened for reading. When there is
  // none either, the cause is the first refusal, not the missing file.
  if (fd < 0 && (errno == EACCES || errno == EROFS)) {
    const int refusal = errno;
    fd = open_lock_file(O_RDONLY);
    if (fd < 0 && errno == ENOENT) errno = refusal;
  }
  if (fd < 0) {
    tell_refusal_once(client_folder, os_error_text(errno));
    return ClientFolderLock(File());
  }
  File file(fd);
  int locked;
  do {
    locked = file_ops().lock(file.fd(), LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    tell_refusal_once(client_folder, os_error_text(errno));
    return ClientFolderLock(File());
  }
  return ClientFolderLock(std::move(file));
}

}  // namespace launcher::game
