#include "platform/file_ops.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/utf8.h"

namespace launcher {

namespace {

FileOps system_ops;
std::atomic<FileOps*> current_ops{&system_ops};

}  // namespace

int FileOps::open(const std::filesystem::path& path, int flags, mode_t mode) {
  return ::open(path.c_str(), flags | O_CLOEXEC, mode);
}
ssize_t FileOps::read(int fd, void* buffer, std::size_t count) { return ::read(fd, buffer, count); }
ssize_t FileOps::write(int fd, const void* buffer, std::size_t count) { return ::write(fd, buffer, count); }
ssize_t FileOps::pread(int fd, void* buffer, std::size_t count, off_t offset) {
  return ::pread(fd, buffer, count, offset);
}
ssize_t FileOps::pwrite(int fd, const void* buffer, std::size_t count, off_t offset) {
  return ::pwrite(fd, buffer, count, offset);
}
off_t FileOps::seek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
int FileOps::sync(int fd) { return ::fsync(fd); }
int FileOps::close(int fd) { return ::close(fd); }
int FileOps::stat(const std::filesystem::path& path, struct stat& info) { return ::stat(path.c_str(), &info); }
int FileOps::fstat(int fd, struct stat& info) { return ::fstat(fd, &info); }
int FileOps::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int FileOps::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str());
}
int FileOps::unlink(const std::filesystem::path& path) { return ::unlink(path.c_str()); }
ssize_t FileOps::copy_range(int in_fd, int out_fd, std::size_t count) {
  return ::copy_file_range(in_fd, nullptr, out_fd, nullptr, count, 0);
}
int FileOps::lock(int fd, int operation) { return ::flock(fd, operation); }
int FileOps::truncate(int fd, off_t length) { return ::ftruncate(fd, length); }

FileOps& file_ops() { return *current_ops.load(); }

ScopedFileOps::ScopedFileOps(FileOps& ops) : previous_(current_ops.exchange(&ops)) {}
ScopedFileOps::~ScopedFileOps() { current_ops.store(previous_); }

std::string os_error_text(int error_number) { return std::generic_category().message(error_number); }
std::string os_error_text(const std::error_code& error) { return error.message(); }

Error errno_error(std::string_view prefix) {
  const int error_number = errno;
  Error error = make_error(std::string(prefix) + os_error_text(error_number));
  // Making the text may have changed errno; a caller tells errors apart by it
  // next (open_file and remove_file promise it).
  errno = error_number;
  return error;
}

std::filesystem::path system_temp_dir() {
  const char* configured = std::getenv("TMPDIR");
  return configured != nullptr && *configured != '\0' ? std::filesystem::path(configured)
                                                       : std::filesystem::path("/tmp");
}

std::string display_path(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) file_ops().close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) file_ops().close(fd_);
}

Result<void> File::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && file_ops().close(fd) != 0) return errno_error();
  return success();
}

Result<File> open_file(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = file_ops().open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno_error();
  return File(fd);
}

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = file_ops().write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    if (n == 0) return make_error(os_error_text(EIO));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return success();
}

Result<void> write_all_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = file_ops().pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    if (n == 0) return make_error(os_error_text(EIO));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return success();
}

Result<std::size_t> read_at(int fd, std::uint8_t* buffer, std::size_t count, std::uint64_t offset) {
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t n = file_ops().pread(fd, buffer + filled, count - filled, static_cast<off_t>(offset + filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

Result<void> sync_file(int fd) {
  if (file_ops().sync(fd) != 0) return errno_error();
  return success();
}

Result<Bytes> read_whole_file(const std::filesystem::path& path, int open_flags) {
  auto file = open_file(path, O_RDONLY | open_flags);
  if (!file) return std::move(file).error();
  // Read straight into the buffer, sized from the file's length; a file that
  // grows meanwhile is read to its end all the same.
  Bytes bytes;
  struct stat info {};
  if (file_ops().fstat(file->fd(), info) == 0 && info.st_size > 0) bytes.resize(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  std::uint8_t chunk[65536];
  for (;;) {
    // Into the buffer while it has room, then through a chunk (which also
    // finds the end of a file read to its known length).
    const bool direct = filled < bytes.size();
    const ssize_t n = direct ? file_ops().read(file->fd(), bytes.data() + filled, bytes.size() - filled)
                             : file_ops().read(file->fd(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    if (n == 0) break;
    if (!direct) bytes.insert(bytes.end(), chunk, chunk + n);
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

Result<void> write_file_synced(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  auto file = open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!file) return std::move(file).error();
  Result<void> done = write_all(file->fd(), bytes);
  if (done) done = sync_file(file->fd());
  if (done) done = file->close();
  if (!done) {
    // What is left there is no whole file (a flush that failed is final: the
    // bytes may never reach the disk), and nobody must take it for one.
    *file = File();
    (void)file_ops().unlink(path);
  }
  return done;
}

bool is_missing(const std::filesystem::path& path) {
  struct stat info {};
  if (file_ops().stat(path, info) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

Result<void> copy_file_contents(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto in = open_file(from, O_RDONLY);
  if (!in) return std::move(in).error();
  struct stat info {};
  if (file_ops().fstat(in->fd(), info) != 0) return errno_error();
  const mode_t mode = info.st_mode & 07777;
  auto out = open_file(to, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!out) return std::move(out).error();
  // The umask applies at creation, and an existing file keeps its own bits.
  if (file_ops().fchmod(out->fd(), mode) != 0) return errno_error();
  auto copied = copy_bytes(in->fd(), out->fd(), static_cast<std::uint64_t>(info.st_size));
  if (!copied) return std::move(copied).error();
  // Whatever the file grew to since fstat is copied too.
  auto rest = copy_bytes(in->fd(), out->fd(), UINT64_MAX);
  if (!rest) return std::move(rest).error();
  return out->close();
}

Result<std::uint64_t> copy_bytes(int in_fd, int out_fd, std::uint64_t count) {
  std::uint64_t copied = 0;
  bool kernel_copy = true;
  constexpr std::size_t max_chunk = std::size_t{1} << 30;
  while (copied < count) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count - copied, max_chunk));
    if (kernel_copy) {
      const ssize_t n = file_ops().copy_range(in_fd, out_fd, want);
      if (n > 0) {
        copied += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) break;  // the input ended
      if (errno == EINTR) continue;
      // File systems (or kernels) that cannot copy between these files: move
      // the bytes through user space instead. Nothing was copied by the call.
      if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) {
        kernel_copy = false;
        continue;
      }
      return errno_error();
    }
    std::uint8_t buffer[8192];
    const ssize_t n = file_ops().read(in_fd, buffer, std::min(want, sizeof buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    if (n == 0) break;
    if (auto written = write_all(out_fd, {buffer, static_cast<std::size_t>(n)}); !written)
      return std::move(written).error();
    copied += static_cast<std::uint64_t>(n);
  }
  return copied;
}

Result<void> remove_file(const std::filesystem::path& path) {
  if (file_ops().unlink(path) != 0) return errno_error();
  return success();
}

Result<void> sync_directory(const std::filesystem::path& folder) {
  auto dir = open_file(folder.empty() ? std::filesystem::path(".") : folder, O_RDONLY | O_DIRECTORY);
  if (!dir) return std::move(dir).error();
  // Some file systems (certain network and shared folders of virtual
  // machines) cannot flush a folder at all and answer EINVAL: there is no
  // flush to fail, and their entries are as durable as they will ever be.
  if (file_ops().sync(dir->fd()) != 0 && errno != EINVAL) return errno_error();
  return success();
}

}  // namespace launcher
