// The install attempt's copy with one file step failing at a time: every
// call of every kind of file step, in turn, fails with a real error number
// while all others run for real. After the failed attempt every destination
// holds its old file or its new one, whole, and no temporary sibling is left;
// a later good run installs everything and starts the launcher.

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/file_ops.h"
#include "install.h"
#include "scoped_env.h"
#include "zip_fixture.h"

namespace fs = std::filesystem;

namespace updater {
namespace {

using launcher::FileOps;
using testing::read_text;
using testing::write_text;
using testing::write_zip;

enum class Step { open, fstat, copy, read, write, fchmod, sync, close, rename, unlink };
constexpr std::array kSteps = {Step::open,   Step::fstat, Step::copy,  Step::read,   Step::write,
                               Step::fchmod, Step::sync,  Step::close, Step::rename, Step::unlink};
const char* step_name(Step step) {
  static constexpr std::array names = {"open", "fstat", "copy", "read", "write",
                                       "fchmod", "sync", "close", "rename", "unlink"};
  return names[static_cast<int>(step)];
}

// Counts every call of each kind; the `nth` call (from 1) of the chosen kind
// fails with EIO instead of running. The log's writes are best effort by
// design, so its file is left out: its steps run and are not counted.
class FaultFileOps : public FileOps {
 public:
  FaultFileOps() = default;
  FaultFileOps(Step step, int nth) : step_(step), nth_(nth) {}
  int calls(Step step) const {
    std::lock_guard lock(mutex_);
    return counts_[static_cast<int>(step)];
  }

  int open(const fs::path& path, int flags, mode_t mode) override {
    if (path.filename() == "updater.log") {
      const int fd = FileOps::open(path, flags, mode);
      std::lock_guard lock(mutex_);
      if (fd >= 0) log_fds_.insert(fd);
      return fd;
    }
    return hit(Step::open) ? -1 : FileOps::open(path, flags, mode);
  }
  ssize_t read(int fd, void* buffer, std::size_t count) override {
    return hit(Step::read) ? -1 : FileOps::read(fd, buffer, count);
  }
  ssize_t write(int fd, const void* buffer, std::size_t count) override {
    if (is_log(fd)) return FileOps::write(fd, buffer, count);
    return hit(Step::write) ? -1 : FileOps::write(fd, buffer, count);
  }
  int sync(int fd) override { return hit(Step::sync) ? -1 : FileOps::sync(fd); }
  int close(int fd) override {
    if (is_log(fd)) {
      std::lock_guard lock(mutex_);
      log_fds_.erase(fd);
      return FileOps::close(fd);
    }
    if (!hit(Step::close)) return FileOps::close(fd);
    FileOps::close(fd);  // the descriptor is gone either way, as with a real failed close
    errno = EIO;
    return -1;
  }
  int fstat(int fd, struct stat& info) override { return hit(Step::fstat) ? -1 : FileOps::fstat(fd, info); }
  int fchmod(int fd, mode_t mode) override { return hit(Step::fchmod) ? -1 : FileOps::fchmod(fd, mode); }
  int rename(const fs::path& from, const fs::path& to) override {
    return hit(Step::rename) ? -1 : FileOps::rename(from, to);
  }
  int unlink(const fs::path& path) override { return hit(Step::unlink) ? -1 : FileOps::unlink(path); }
  ssize_t copy_range(int in_fd, int out_fd, std::size_t count) override {
    return hit(Step::copy) ? -1 : FileOps::copy_range(in_fd, out_fd, count);
  }

 private:
  bool is_log(int fd) const {
    std::lock_guard lock(mutex_);
    return log_fds_.contains(fd);
  }
  bool hit(Step step) {
    std::lock_guard lock(mutex_);
    const int n = ++counts_[static_cast<int>(step)];
    if (!step_ || step != *step_ || n != nth_) return false;
    errno = EIO;
    return true;
  }

  mutable std::mutex mutex_;
  std::array<int, kSteps.size()> counts_{};
  std::optional<Step> step_;
  int nth_ = 0;
  std::set<int> log_fds_;
};

const char* const kOldLauncher = "#!/bin/sh\necho old > restarted.txt\n";
const char* const kNewLauncher = "#!/bin/sh\necho new > restarted.txt\n";

// Old and new content of every destination (none: absent before).
const std::map<std::string, std::pair<std::optional<std::string>, std::string>> kFiles = {
    {"launcher", {kOldLauncher, kNewLauncher}},
    {"data/a.txt", {"alpha old", "alpha new, longer"}},
    {"data/b.txt", {std::nullopt, "bravo"}},
    {"updater.exe", {"old updater", "new updater"}},
};

class InstallFaults : public ::testing::Test {
 protected:
  void SetUp() override { temp_env_.set((sandbox_ / "tmp").string()); }

  fs::path make_case(const std::string& name) {
    const fs::path install = sandbox_ / name;
    write_text(install / "launcher", kOldLauncher, 0755);
    write_text(install / "data/a.txt", "alpha old");
    write_text(install / "updater.exe", "old updater", 0755);
    fs::create_directories(sandbox_ / "tmp");
    return install;
  }
  // A fresh copy of the package for each run: a good run deletes it.
  fs::path package(const std::string& name) {
    const fs::path path = sandbox_ / (name + ".zip");
    write_zip(path, {{"launcher", kNewLauncher, 0755},
                     {"data/", ""},
                     {"data/a.txt", "alpha new, longer"},
                     {"data/b.txt", "bravo"},
                     {"tools/Updater.EXE", "new updater", 0755}});
    return path;
  }
  launcher::Result<void> run(const fs::path& install, const std::string& name, int attempts) {
    InstallRequest request{package(name).string(), install.string(), (install / "launcher").string()};
    request.attempts = attempts;
    request.pause = std::chrono::milliseconds(0);
    return run_install(request);
  }

  testing::TempDir sandbox_;
  launcher::testing::ScopedEnv temp_env_{"TMPDIR"};
};

// Every destination is its old file or its new one, whole; no sibling.
void expect_old_or_new(const fs::path& install) {
  for (const auto& [rel, contents] : kFiles) {
    const auto& [old_text, new_text] = contents;
    fs::path path = install / rel;
    if (!fs::exists(path)) {
      EXPECT_FALSE(old_text.has_value()) << rel << " is gone";
      continue;
    }
    const std::string now = read_text(path);
    EXPECT_TRUE(now == new_text || (old_text && now == *old_text)) << rel << " reads \"" << now << "\"";
    if (rel == "launcher") EXPECT_EQ(testing::mode_of(path) & 0111, 0111u);
  }
  for (const auto& entry : fs::recursive_directory_iterator(install)) {
    EXPECT_FALSE(entry.path().native().ends_with(".update.tmp")) << entry.path();
  }
}

bool wait_for_restart(const fs::path& install, const std::string& word) {
  for (int i = 0; i < 400; ++i) {
    if (read_text(install / "restarted.txt") == word + "\n") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

TEST_F(InstallFaults, EveryFailedFileStepLeavesEachFileOldOrNewAndAGoodRunFinishes) {
  // The calls of each kind that one good attempt makes.
  FaultFileOps counting;
  {
    const fs::path install = make_case("count");
    launcher::ScopedFileOps scoped(counting);
    ASSERT_TRUE(run(install, "count", 1).ok());
    ASSERT_TRUE(wait_for_restart(install, "new"));
  }
  int cases = 0;
  for (Step step : kSteps) {
    for (int nth = 1; nth <= counting.calls(step); ++nth) {
      SCOPED_TRACE(std::string(step_name(step)) + " #" + std::to_string(nth));
      const std::string name = std::string(step_name(step)) + "-" + std::to_string(nth);
      const fs::path install = make_case(name);
      FaultFileOps faulty(step, nth);
      launcher::Result<void> result = launcher::success();
      {
        launcher::ScopedFileOps scoped(faulty);
        result = run(install, name, 1);
      }
      expect_old_or_new(install);
      if (result.ok()) {
        // Only the flush of a folder (its open, sync and close) and the
        // staged updater's rename into place (the last rename) are best
        // effort: nothing else may fail unseen.
        const bool best_effort = step == Step::open || step == Step::sync || step == Step::close ||
                                 (step == Step::rename && nth == counting.calls(Step::rename));
        EXPECT_TRUE(best_effort) << "the fault went unseen";
      } else {
        EXPECT_FALSE(fs::exists(install / "restarted.txt"));
        EXPECT_NE(result.error().message.find("Input/output error"), std::string::npos) << result.error().message;
      }
      ASSERT_TRUE(run(install, name + "-again", 1).ok());
      ASSERT_TRUE(wait_for_restart(install, "new"));
      for (const auto& [rel, contents] : kFiles) EXPECT_EQ(read_text(install / rel), contents.second) << rel;
      expect_old_or_new(install);
      ++cases;
    }
  }
  EXPECT_GT(counting.calls(Step::rename), 4);  // each file's own rename, and the staged updater's
  std::printf("%d injected failures\n", cases);
}

// A full disk: every copy fails, attempt after attempt. After the final
// failure each file is still its old one, whole, no sibling is left and the
// package is kept.
TEST_F(InstallFaults, FinalFailureOnAFullDiskLeavesEachFileOld) {
  const fs::path install = make_case("final");
  struct FullDisk : FileOps {
    ssize_t copy_range(int, int, std::size_t) override {
      errno = ENOSPC;
      return -1;
    }
  } full_disk;
  const fs::path kept = package("final-kept");
  InstallRequest request{kept.string(), install.string(), (install / "launcher").string()};
  request.attempts = 3;
  request.pause = std::chrono::milliseconds(0);
  launcher::Result<void> failed = launcher::success();
  {
    launcher::ScopedFileOps scoped(full_disk);
    failed = run_install(request);
  }
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message,
            "Failed to copy update file " + (install / "launcher").string() + ": No space left on device");
  EXPECT_TRUE(fs::exists(kept));
  expect_old_or_new(install);
  for (const auto& [rel, contents] : kFiles) {
    if (contents.first) EXPECT_EQ(read_text(install / rel), *contents.first) << rel;
    else EXPECT_FALSE(fs::exists(install / rel)) << rel;
  }
}

}  // namespace
}  // namespace updater
