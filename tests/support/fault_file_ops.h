#pragma once

// The fault-injecting file layer of the tests: a FileOps (put in place with
// ScopedFileOps) that fails chosen calls with a real error number while every
// other call runs for real. It counts the calls of each kind, so that a test
// can first count what a good run does and then fail each call in turn; it
// can also hold one call until the test lets it go on, and stop every change
// from a chosen call on, as a kill there would.
//
// Each fail or fail_path adds one fault, which fires once; fail_every adds one
// that fires on every call it matches. A fault by path matches the calls on a
// descriptor too (read, write, sync, copy into it, truncate...) by the path
// the descriptor was opened with. A write chosen to fail first writes
// half of its bytes for real and answers that short count, and the next write
// then fails: what a disk that fills up does. A close chosen to fail closes
// the descriptor all the same, as a real failed close does. Closes of pipes
// and sockets run for real and are not counted.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/file_ops.h"

namespace launcher::testing {

// The kinds of file call, one for each call of FileOps.
enum class Step { open, read, write, seek, sync, close, stat, fstat, fchmod, rename, unlink, copy, lock, truncate };

inline const char* step_name(Step step) {
  static constexpr std::array names = {"open",  "read",   "write",  "seek", "sync", "close", "stat",
                                       "fstat", "fchmod", "rename", "unlink", "copy", "lock", "truncate"};
  return names[static_cast<int>(step)];
}

inline constexpr std::array all_steps = {Step::open,  Step::read,   Step::write,  Step::seek,   Step::sync,
                                         Step::close, Step::stat,   Step::fstat,  Step::fchmod, Step::rename,
                                         Step::unlink, Step::copy, Step::lock, Step::truncate};

class FaultFileOps : public FileOps {
 public:
  // The `nth` call (from 1) of the kind fails.
  void fail(Step step, int nth, int error_number = EIO) { add(step, nth, {}, error_number, false); }
  // The first call of the kind on a path (the source, for a rename) ending
  // in `suffix` fails.
  void fail_path(Step step, std::string suffix, int error_number = EIO) {
    add(step, 0, std::move(suffix), error_number, false);
  }
  // Every call of the kind on a path ending in `suffix` fails, as on a disk
  // that stays full; with no suffix, every call of the kind.
  void fail_every(Step step, std::string suffix = {}, int error_number = EIO) {
    add(step, 0, std::move(suffix), error_number, true);
  }
  // From the `nth` call of the kind on, the process is taken as gone: that
  // call and every later open, rename and unlink fail with EIO, so nothing is
  // put back or deleted afterwards. What is left is what a kill at that call
  // leaves.
  void stop_at(Step step, int nth) {
    std::lock_guard lock(mutex_);
    stop_ = std::pair{step, nth};
  }
  // The same from the first call of the kind on a path ending in `suffix`.
  void stop_at_path(Step step, std::string suffix) {
    std::lock_guard lock(mutex_);
    stop_ = std::pair{step, 0};
    stop_suffix_ = std::move(suffix);
  }
  // Calls on files of this name (the last part of their path) and on the
  // descriptors opened on them run for real and are not counted: files
  // written at best effort, such as a log, are no step of the work.
  void leave_out(std::string file_name) {
    std::lock_guard lock(mutex_);
    left_out_names_.insert(std::move(file_name));
  }
  // The first call of the kind waits, before it runs, until release().
  void pause(Step step) {
    std::lock_guard lock(mutex_);
    pause_ = step;
  }
  // Returns once the paused call has come.
  void wait_until_paused() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return paused_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  // Calls made of each kind so far.
  int calls(Step step) const {
    std::lock_guard lock(mutex_);
    return counts_[static_cast<int>(step)];
  }
  // Whether every fault has fired.
  bool fired() const {
    std::lock_guard lock(mutex_);
    return !faults_.empty() && std::all_of(faults_.begin(), faults_.end(), [](const Fault& f) { return f.fired; });
  }
  // The path of the call the first fault failed (the source, for a rename);
  // empty when it has not fired or its call has no path.
  std::filesystem::path fired_path() const {
    std::lock_guard lock(mutex_);
    return faults_.empty() ? std::filesystem::path() : faults_.front().path;
  }
  // Calls made of a kind before the first fault fired (its own call
  // included).
  int calls_when_fired(Step step) const {
    std::lock_guard lock(mutex_);
    return faults_.empty() ? 0 : faults_.front().counts[static_cast<int>(step)];
  }

  int open(const std::filesystem::path& path, int flags, mode_t mode) override {
    if (hit(Step::open, &path)) return -1;
    const int fd = FileOps::open(path, flags, mode);
    std::lock_guard lock(mutex_);
    if (fd >= 0 && left_out_names_.contains(path.filename().string())) left_out_fds_.insert(fd);
    if (fd >= 0) fd_paths_[fd] = path;
    return fd;
  }
  ssize_t read(int fd, void* buffer, std::size_t count) override {
    return hit(Step::read, nullptr, fd) ? -1 : FileOps::read(fd, buffer, count);
  }
  ssize_t write(int fd, const void* buffer, std::size_t count) override {
    return faulty_write(fd, count, [&](std::size_t n) { return FileOps::write(fd, buffer, n); });
  }
  // A read or write at a position is a read or write like any other.
  ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) override {
    return hit(Step::read, nullptr, fd) ? -1 : FileOps::pread(fd, buffer, count, offset);
  }
  ssize_t pwrite(int fd, const void* buffer, std::size_t count, off_t offset) override {
    return faulty_write(fd, count, [&](std::size_t n) { return FileOps::pwrite(fd, buffer, n, offset); });
  }
  off_t seek(int fd, off_t offset, int whence) override {
    return hit(Step::seek, nullptr, fd) ? -1 : FileOps::seek(fd, offset, whence);
  }
  int sync(int fd) override { return hit(Step::sync, nullptr, fd) ? -1 : FileOps::sync(fd); }
  int close(int fd) override {
    // File owns pipes and sockets too (a server thread's connections, say):
    // they are no step of the file work, and closing them at their own pace
    // must not move the count of the closes a test fails in turn.
    if (struct stat info {}; ::fstat(fd, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)))
      return FileOps::close(fd);
    const bool failed = hit(Step::close, nullptr, fd);
    const int saved = errno;
    {
      std::lock_guard lock(mutex_);
      left_out_fds_.erase(fd);
      fd_paths_.erase(fd);
    }
    const int closed = FileOps::close(fd);  // the descriptor is gone either way, as with a real failed close
    if (!failed) return closed;
    errno = saved;
    return -1;
  }
  int stat(const std::filesystem::path& path, struct stat& info) override {
    return hit(Step::stat, &path) ? -1 : FileOps::stat(path, info);
  }
  int fstat(int fd, struct stat& info) override { return hit(Step::fstat, nullptr, fd) ? -1 : FileOps::fstat(fd, info); }
  int fchmod(int fd, mode_t mode) override { return hit(Step::fchmod, nullptr, fd) ? -1 : FileOps::fchmod(fd, mode); }
  int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return hit(Step::rename, &from) ? -1 : FileOps::rename(from, to);
  }
  int unlink(const std::filesystem::path& path) override {
    return hit(Step::unlink, &path) ? -1 : FileOps::unlink(path);
  }
  ssize_t copy_range(int in_fd, int out_fd, std::size_t count) override {
    return hit(Step::copy, nullptr, out_fd) ? -1 : FileOps::copy_range(in_fd, out_fd, count);
  }
  int lock(int fd, int operation) override { return hit(Step::lock, nullptr, fd) ? -1 : FileOps::lock(fd, operation); }
  int truncate(int fd, off_t length) override {
    return hit(Step::truncate, nullptr, fd) ? -1 : FileOps::truncate(fd, length);
  }

 private:
  struct Fault {
    Step step = Step::open;
    int nth = 0;
    std::string path_suffix;
    int error_number = EIO;
    bool every = false;
    bool fired = false;
    std::filesystem::path path;
    std::array<int, all_steps.size()> counts{};
  };

  // A write chosen to fail writes half of its bytes and answers that; the
  // next one fails.
  template <class Write>
  ssize_t faulty_write(int fd, std::size_t count, const Write& write) {
    {
      std::lock_guard lock(mutex_);
      if (fail_next_write_ && !left_out_fds_.contains(fd)) {
        fail_next_write_ = false;
        errno = write_errno_;
        return -1;
      }
    }
    if (!hit(Step::write, nullptr, fd)) return write(count);
    if (count < 2) return -1;
    const int saved = errno;
    const ssize_t n = write(count / 2);
    if (n < 0) return -1;
    std::lock_guard lock(mutex_);
    fail_next_write_ = true;
    write_errno_ = saved;
    errno = saved;
    return n;
  }

  void add(Step step, int nth, std::string path_suffix, int error_number, bool every) {
    std::lock_guard lock(mutex_);
    Fault& fault = faults_.emplace_back();
    fault.step = step;
    fault.nth = nth;
    fault.path_suffix = std::move(path_suffix);
    fault.error_number = error_number;
    fault.every = every;
  }

  // Counts the call and answers whether it fails (errno is then set). A call
  // on a file left out is neither counted nor failed; the paused call waits
  // here.
  bool hit(Step step, const std::filesystem::path* path = nullptr, int fd = -1) {
    std::unique_lock lock(mutex_);
    if ((path && left_out_names_.contains(path->filename().string())) || (fd >= 0 && left_out_fds_.contains(fd)))
      return false;
    const int n = ++counts_[static_cast<int>(step)];
    if (!path && fd >= 0)
      if (auto known = fd_paths_.find(fd); known != fd_paths_.end()) path = &known->second;
    if (pause_ == step && !paused_) {
      paused_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    if (stop_ && stop_->first == step &&
        (stop_suffix_.empty() ? n == stop_->second : path && path->native().ends_with(stop_suffix_)))
      stopped_ = true;
    if (stopped_ && (step == Step::open || step == Step::rename || step == Step::unlink)) {
      errno = EIO;
      return true;
    }
    for (auto& fault : faults_) {
      if (fault.step != step || (fault.fired && !fault.every)) continue;
      const bool matches = fault.path_suffix.empty()
                               ? (fault.every || n == fault.nth)
                               : (path && path->native().ends_with(fault.path_suffix));
      if (!matches) continue;
      if (!fault.fired) {
        if (path) fault.path = *path;
        fault.counts = counts_;
      }
      fault.fired = true;
      errno = fault.error_number;
      return true;
    }
    return false;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::array<int, all_steps.size()> counts_{};
  std::vector<Fault> faults_;
  int write_errno_ = EIO;
  bool fail_next_write_ = false;
  std::optional<std::pair<Step, int>> stop_;
  std::string stop_suffix_;
  bool stopped_ = false;
  std::map<int, std::filesystem::path> fd_paths_;
  std::set<std::string> left_out_names_;
  std::set<int> left_out_fds_;
  std::optional<Step> pause_;
  bool paused_ = false;
  bool released_ = false;
};

}  // namespace launcher::testing
