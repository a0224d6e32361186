// The install attempt's copy with one file step failing at a time: every
// call of every kind of file step, in turn, fails with a real error number
// while all others run for real. After the failed attempt every destination
// holds its old file or its new one, whole, and no temporary sibling is left;
// a later good run installs everything and starts the launcher.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "fault_file_ops.h"
#include "file_fixture.h"
#include "install.h"
#include "scoped_env.h"
#include "zip_fixture.h"

namespace fs = std::filesystem;

namespace updater {
namespace {

using launcher::testing::all_steps;
using launcher::testing::FaultFileOps;
using launcher::testing::read_text;
using launcher::testing::Step;
using launcher::testing::step_name;
using launcher::testing::write_file;
using launcher::testing::write_zip;

// The log's writes are best effort by design, so its file is left out: its
// steps run and are not counted.
constexpr const char* kLog = "updater.log";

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
    write_file(install / "launcher", kOldLauncher, 0755);
    write_file(install / "data/a.txt", "alpha old");
    write_file(install / "updater.exe", "old updater", 0755);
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

  launcher::testing::TempDir sandbox_;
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
    if (rel == "launcher") EXPECT_EQ(launcher::testing::mode_of(path) & 0111, 0111u);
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
  counting.leave_out(kLog);
  {
    const fs::path install = make_case("count");
    launcher::ScopedFileOps scoped(counting);
    ASSERT_TRUE(run(install, "count", 1).ok());
    ASSERT_TRUE(wait_for_restart(install, "new"));
  }
  int cases = 0;
  for (Step step : all_steps) {
    for (int nth = 1; nth <= counting.calls(step); ++nth) {
      SCOPED_TRACE(std::string(step_name(step)) + " #" + std::to_string(nth));
      const std::string name = std::string(step_name(step)) + "-" + std::to_string(nth);
      const fs::path install = make_case(name);
      FaultFileOps faulty;
      faulty.leave_out(kLog);
      faulty.fail(step, nth);
      launcher::Result<void> result = launcher::success();
      {
        launcher::ScopedFileOps scoped(faulty);
        result = run(install, name, 1);
      }
      expect_old_or_new(install);
      if (result.ok()) {
        // Only the staged updater's rename into place (the last rename) is
        // best effort, and the close of a folder once it is flushed changes
        // nothing: nothing else may fail unseen, a folder's flush included.
        const bool best_effort = step == Step::close || (step == Step::rename && nth == counting.calls(Step::rename));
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
  FaultFileOps full_disk;
  full_disk.fail_every(Step::copy, {}, ENOSPC);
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
