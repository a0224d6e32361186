#pragma once

// The file layer of the launcher and of the updater. Every file step of the
// data-file work (the data index, the local patch version, backups, patch
// application and repack), of the update package's download and of the
// updater's extraction and copy goes through one FileOps object: a thin layer
// over the system calls, so that a test can make any one step fail with a
// real error number while all others run for real.
//
// The helpers below build the usual sequences (read a whole file, write and
// sync a new one, copy a file) on top of it. Their error texts are the
// system's description of the error alone (os_error_text); callers put their
// own step and path in front.
//
// This is a target of its own (launcher_files) at the bottom of the module
// chain, below the rest of the platform, so that the updater program links it
// without GTK, libcurl or libsecret.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace launcher {

class FileOps {
 public:
  virtual ~FileOps() = default;

  // Each answers as its system call does: -1 with errno set on failure.
  virtual int open(const std::filesystem::path& path, int flags, mode_t mode);
  virtual ssize_t read(int fd, void* buffer, std::size_t count);
  virtual ssize_t write(int fd, const void* buffer, std::size_t count);
  // At a given position, leaving the descriptor's own position as it is.
  virtual ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset);
  virtual ssize_t pwrite(int fd, const void* buffer, std::size_t count, off_t offset);
  virtual off_t seek(int fd, off_t offset, int whence);
  virtual int sync(int fd);
  virtual int close(int fd);
  virtual int stat(const std::filesystem::path& path, struct stat& info);
  virtual int fstat(int fd, struct stat& info);
  virtual int fchmod(int fd, mode_t mode);
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual int unlink(const std::filesystem::path& path);
  // copy_file_range between the current positions of both descriptors.
  virtual ssize_t copy_range(int in_fd, int out_fd, std::size_t count);
  // flock on the descriptor.
  virtual int lock(int fd, int operation);
  // ftruncate.
  virtual int truncate(int fd, off_t length);
};

// The FileOps in use (the plain system calls unless a test put another one in
// place). Shared by all threads.
FileOps& file_ops();

// Puts `ops` in place for the lifetime of the guard (tests only).
class ScopedFileOps {
 public:
  explicit ScopedFileOps(FileOps& ops);
  ~ScopedFileOps();
  ScopedFileOps(const ScopedFileOps&) = delete;
  ScopedFileOps& operator=(const ScopedFileOps&) = delete;

 private:
  FileOps* previous_;
};

using Bytes = std::vector<std::uint8_t>;

// The system's description of an error number ("No space left on device"),
// or of the error of a std::filesystem call.
std::string os_error_text(int error_number);
std::string os_error_text(const std::error_code& error);

// The error of the system call that just failed: `prefix` and the
// description of errno, read at once; errno is left as it was. A prefix built
// from pieces (with +) would be made between the failed call and the reading
// of errno, and building it can change errno: such a prefix goes on the
// answer instead, errno_error().prefixed(...).
Error errno_error(std::string_view prefix = {});

// The system temporary folder: TMPDIR as it stands when set and not empty,
// else /tmp. Read anew at every call.
std::filesystem::path system_temp_dir();

// A path as text for messages: ill-formed UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

// The owner of an open descriptor (a file, a folder, a pipe, a socket):
// closed through file_ops() when dropped, errors ignored. close() reports the
// error of an explicit close. A close is never retried, not even after EINTR:
// on Linux the descriptor is gone all the same, and a second close could hit
// one that another thread has opened meanwhile.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept;
  ~File();

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] bool is_open() const { return fd_ >= 0; }
  Result<void> close();
  // Hands the descriptor to a new owner (a library that closes it itself).
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Opens with O_CLOEXEC added. On failure errno stays as the open left it, so
// that a caller can tell EEXIST or ENOENT from other errors.
Result<File> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0666);

// Writes all of `bytes` at the descriptor's position (short writes continued).
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes);

// Writes all of `bytes` at `offset` (short writes continued); the
// descriptor's position stays. Several threads may write one file this way
// at once.
Result<void> write_all_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset);

// Reads up to `count` bytes at `offset` (short reads continued); answers the
// number read, smaller than `count` only where the file ends.
Result<std::size_t> read_at(int fd, std::uint8_t* buffer, std::size_t count, std::uint64_t offset);

// Flushes the file's data and metadata to stable storage.
Result<void> sync_file(int fd);

// Reads the whole file; `open_flags` are added to O_RDONLY (O_NOFOLLOW, say).
Result<Bytes> read_whole_file(const std::filesystem::path& path, int open_flags = 0);

// Creates or truncates `path`, writes `bytes`, flushes them to stable storage
// and closes the file, so that a rename that follows never exposes an empty or
// partial file after a power loss. A file that cannot be written and flushed
// whole is deleted again (at best effort: a caller for whom its absence
// matters looks).
Result<void> write_file_synced(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// True only when the file is known not to exist (no such file, or a path
// component is not a folder). Any other failure to read the metadata is not
// taken as absence: the step that follows meets the real error.
bool is_missing(const std::filesystem::path& path);

// Copies the contents and permission bits of `from` to `to` (created or
// truncated).
Result<void> copy_file_contents(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies up to `count` bytes from the position of `in_fd` to the position of
// `out_fd`, with the kernel's copy where the file systems allow it. Answers
// the number copied, smaller than `count` only when the input ended.
Result<std::uint64_t> copy_bytes(int in_fd, int out_fd, std::uint64_t count);

// Deletes a file; the error is the system's, and errno stays as the unlink
// left it.
Result<void> remove_file(const std::filesystem::path& path);

// Flushes a folder's entries (the files made, renamed and deleted in it) to
// stable storage. A caller for whom the flush is only a hint ignores the
// answer; one that goes on only once those entries are durable fails. On a
// file system that cannot flush a folder (EINVAL) it answers success.
Result<void> sync_directory(const std::filesystem::path& folder);

}  // namespace launcher
