// The built updater program, driven from outside: its exit status, its
// standard error, its log file and what it leaves on disk.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "eventually.h"
#include "file_fixture.h"
#include "other_user.h"
#include "zip_fixture.h"

namespace fs = std::filesystem;

namespace updater {
namespace {

using namespace launcher::testing;

// One run of the program with its own temporary directory, so that its
// extraction directory can be looked at.
class UpdaterRun {
 public:
  UpdaterRun(const TempDir& sandbox, std::vector<std::string> args, const fs::path& cwd = {}, fs::path temp = {})
      : temp_(temp.empty() ? sandbox / ("tmp-" + std::to_string(counter_)) : std::move(temp)),
        stderr_path_(sandbox / ("stderr-" + std::to_string(counter_++))),
        child_(options(temp_, stderr_path_, std::move(args), cwd)) {}

  const Exit& wait() { return child_.wait(); }
  std::string error_output() const { return read_text(stderr_path_); }
  fs::path extraction_dir() const { return temp_ / ("launcher-update-extract-" + std::to_string(child_.pid())); }
  pid_t pid() const { return child_.pid(); }

 private:
  static ChildOptions options(const fs::path& temp, const fs::path& stderr_path, std::vector<std::string> args,
                              const fs::path& cwd) {
    if (!fs::exists(temp)) fs::create_directories(temp);
    args.insert(args.begin(), UPDATER_PROGRAM);
    return {.argv = std::move(args),
            .environment = environment_with({{"TMPDIR", temp.string()}}),
            .directory = cwd,
            .out = Output::discard(),
            .err = Output::into(stderr_path)};
  }

  static inline int counter_ = 0;
  fs::path temp_;
  fs::path stderr_path_;
  ChildProcess child_;
};

// A stand-in launcher: records the folder it was started in.
const char* const kStandInLauncher = "#!/bin/sh\npwd > restarted.txt\n";

// Waits for a file that a started program writes one line to.
bool wait_for_line(const fs::path& path) {
  return launcher::testing::eventually([&] { return read_text(path).ends_with("\n"); });
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::string text = read_text(path), line;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  EXPECT_TRUE(line.empty()) << "log does not end with a line feed";
  return lines;
}

class UpdaterProgram : public ::testing::Test {
 protected:
  // A complete installation with an executable launcher stand-in.
  fs::path make_installation(const std::string& name = "install") {
    const fs::path install = sandbox_ / name;
    write_file(install / "launcher", kStandInLauncher, 0755);
    return install;
  }
  std::vector<std::string> install_args(const fs::path& package, const fs::path& install) {
    return {"--package", package.string(), "--install-dir", install.string(), "--restart",
            (install / "launcher").string()};
  }

  TempDir sandbox_;
};

TEST_F(UpdaterProgram, CommandLineFaultsEndBeforeAnythingIsTouched) {
  const fs::path install = sandbox_ / "opt-l";
  fs::create_directories(install);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--package", "/tmp/p.zip", "--install-dir", install.string()}, "Missing argument --restart"},
      {{"--package"}, "Missing value for argument --package"},
      {{"--install-dir", install.string(), "--restart", "x", "--package"}, "Missing value for argument --package"},
      {{"--PACKAGE", "/tmp/p.zip", "--install-dir", install.string(), "--restart", "x"}, "Missing argument --package"},
      {{"--package=/tmp/p.zip", "--install-dir", install.string(), "--restart", "x"}, "Missing argument --package"},
      {{"--package", "/tmp/p.zip", "--install-dir", install.string(), "--restart", "x", "--finalize"},
       "Missing argument --staged-updater"},
      {{"--finalize", "--staged-updater", "s", "--updater-target", "t", "--install-dir", install.string()},
       "Missing argument --restart"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    UpdaterRun run(sandbox_, c.args);
    EXPECT_EQ(run.wait(), 1);
    EXPECT_EQ(run.error_output(), "Updater failed: " + c.error + "\n");
    EXPECT_FALSE(fs::exists(install / "updater.log"));
    EXPECT_FALSE(fs::exists(run.extraction_dir()));
  }
}

TEST_F(UpdaterProgram, FinalizeModeOnlyWritesItsTwoLines) {
  const fs::path install = sandbox_ / "install";
  write_file(install / "updater.log", "before\n");
  write_file(install / "staged", "s");
  // "--finalize" counts anywhere, here after the install options.
  UpdaterRun run(sandbox_, {"--package", "p.zip", "--install-dir", install.string(), "--restart", "r", "--staged-updater",
                     "staged", "--updater-target", "target", "--finalize"});
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(run.error_output(), "");
  EXPECT_EQ(lines_of(install / "updater.log"),
            (std::vector<std::string>{"before", "Finalizer started. staged_updater=staged updater_target=target restart=r",
                                      "Finalizer completed successfully."}));
  EXPECT_EQ(read_text(install / "staged"), "s");
  EXPECT_FALSE(fs::exists(install / "target"));
}

TEST_F(UpdaterProgram, InstallsPackageOverTheInstallationAndRestarts) {
  const fs::path install = make_installation();
  write_file(install / "old-only.txt", "kept");
  // The old launcher is deleted, not written over: another name of the same
  // file keeps the old content.
  fs::create_hard_link(install / "launcher", sandbox_ / "other-name");
  const fs::path package = sandbox_ / "update.zip";
  write_zip(package, {{"bin/", "", 0755},
                      {"bin/tool", "#!/bin/sh\necho tool\n", 0755},
                      {"launcher", std::string(kStandInLauncher) + "# new\n", 0755}});
  UpdaterRun run(sandbox_, install_args(package, install));
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(run.error_output(), "");

  EXPECT_TRUE(fs::is_directory(install / "bin"));
  EXPECT_EQ(read_text(install / "bin/tool"), "#!/bin/sh\necho tool\n");
  EXPECT_NE(mode_of(install / "bin/tool") & 0100, 0u);
  EXPECT_EQ(read_text(install / "launcher"), std::string(kStandInLauncher) + "# new\n");
  EXPECT_EQ(read_text(sandbox_ / "other-name"), kStandInLauncher);
  EXPECT_EQ(read_text(install / "old-only.txt"), "kept");
  ASSERT_TRUE(wait_for_line(install / "restarted.txt"));
  EXPECT_EQ(read_text(install / "restarted.txt"), install.string() + "\n");

  EXPECT_FALSE(fs::exists(package));
  EXPECT_FALSE(fs::exists(run.extraction_dir()));
  const std::string restart = (install / "launcher").string();
  EXPECT_EQ(lines_of(install / "updater.log"),
            (std::vector<std::string>{
                "Updater started. package=" + package.string() + " install_dir=" + install.string() +
                    " restart=" + restart,
                "Extracting package " + package.string(),
                "Copying package contents into " + install.string(),
                "Restarting launcher directly: " + restart,
                "Update install completed successfully.",
            }));
}

TEST_F(UpdaterProgram, OwnUpdaterExecutableIsStagedThenRenamed) {
  const fs::path install = make_installation();
  write_file(install / "updater.exe", "old updater", 0755);
  write_file(install / "updater", "old unix updater", 0755);
  const fs::path package = sandbox_ / "update.zip";
  write_zip(package, {{"tools/Updater.EXE", "new updater"}, {"updater", "new unix updater"}});
  UpdaterRun run(sandbox_, install_args(package, install));
  EXPECT_EQ(run.wait(), 0);

  EXPECT_TRUE(fs::is_directory(install / "tools"));
  EXPECT_FALSE(fs::exists(install / "tools/Updater.EXE"));
  EXPECT_FALSE(fs::exists(install / "updater.new"));
  EXPECT_EQ(read_text(install / "updater.exe"), "new updater");
  EXPECT_NE(mode_of(install / "updater.exe") & 0100, 0u);  // the replaced file was executable
  EXPECT_EQ(read_text(install / "updater"), "new unix updater");

  const auto lines = lines_of(install / "updater.log");
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[3], "Staged updater replacement detected. Spawning updater finalizer.");
  EXPECT_EQ(lines[4], "Replacing updater binary in-place on non-Windows platform.");
  EXPECT_EQ(lines[5], "Restarting launcher directly: " + (install / "launcher").string());
}

TEST_F(UpdaterProgram, LeftoverStagedUpdaterIsPutInPlace) {
  const fs::path install = make_installation();
  write_file(install / "updater.new", "staged earlier");
  const fs::path package = sandbox_ / "update.zip";
  write_zip(package, {{"readme.txt", "hello"}});
  UpdaterRun run(sandbox_, install_args(package, install));
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(read_text(install / "updater.exe"), "staged earlier");
  EXPECT_FALSE(fs::exists(install / "updater.new"));
}

TEST_F(UpdaterProgram, ReplacedLauncherKeepsExecutePermissionFromArchiveWithoutUnixBits) {
  const fs::path install = make_installation();
  const fs::path package = sandbox_ / "update.zip";
  // Made on a host without Unix permissions: nothing recorded.
  write_zip(package, {{"launcher", std::string(kStandInLauncher) + "# from dos\n", std::nullopt}});
  UpdaterRun run(sandbox_, install_args(package, install));
  EXPECT_EQ(run.wait(), 0) << run.error_output();
  EXPECT_EQ(read_text(install / "launcher"), std::string(kStandInLauncher) + "# from dos\n");
  EXPECT_NE(mode_of(install / "launcher") & 0100, 0u);
  EXPECT_TRUE(wait_for_line(install / "restarted.txt"));
}

TEST_F(UpdaterProgram, ReplacesDanglingLinkInsteadOfWritingThroughIt) {
  const fs::path install = make_installation();
  fs::create_symlink(sandbox_ / "outside.txt", install / "notes.txt");
  const fs::path package = sandbox_ / "update.zip";
  write_zip(package, {{"notes.txt", "notes"}});
  UpdaterRun run(sandbox_, install_args(package, install));
  EXPECT_EQ(run.wait(), 0);
  EXPECT_FALSE(fs::is_symlink(install / "notes.txt"));
  EXPECT_EQ(read_text(install / "notes.txt"), "notes");
  EXPECT_FALSE(fs::exists(sandbox_ / "outside.txt"));
}

TEST_F(UpdaterProgram, ExtractionDirectoryThatCannotBeMadeEndsTheRunAtOnce) {
  // A temporary directory that is a plain file: no extraction directory can be
  // made below it, which ends the run with the system's text alone.
  const fs::path install = make_installation();
  write_file(sandbox_ / "tmp-file", "x");
  UpdaterRun run(sandbox_, install_args(sandbox_ / "absent.zip", install), {}, sandbox_ / "tmp-file");
  EXPECT_EQ(run.wait(), 1);
  EXPECT_EQ(run.error_output(), "Updater failed: Not a directory\n");
  EXPECT_FALSE(fs::exists(install / "updater.log"));
}

// A run killed as it enters its K-th call of one system call, for every K
// until a run gets through: after each kill every file of the installation
// is its old one or the new one, whole, and the next plain run installs
// everything, leaves no temporary sibling and starts the launcher.
TEST_F(UpdaterProgram, AKilledRunIsFinishedByTheNextOne) {
  const std::map<std::string, std::pair<std::string, std::string>> files = {
      {"launcher", {"#!/bin/sh\necho old > restarted.txt\n", "#!/bin/sh\necho new > restarted.txt\n"}},
      {"data/a.txt", {"alpha old", "alpha new, longer"}},
      {"data/b.txt", {"", "bravo"}},  // "" for absent
      {"updater.exe", {"old updater", "new updater"}},
  };
  auto write_package = [&](const fs::path& path) {
    write_zip(path, {{"launcher", files.at("launcher").second, 0755},
                     {"data/a.txt", files.at("data/a.txt").second},
                     {"data/b.txt", files.at("data/b.txt").second},
                     {"tools/updater.exe", files.at("updater.exe").second, 0755}});
  };
  auto siblings_in = [](const fs::path& install) {
    int n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(install)) n += entry.path().native().ends_with(".update.tmp");
    return n;
  };
  for (const char* call : {"copy_file_range", "fsync", "rename", "unlink"}) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(call) + " #" + std::to_string(nth));
      const fs::path install = sandbox_ / ("killed-" + std::string(call) + "-" + std::to_string(nth));
      for (const auto& [rel, contents] : files)
        if (!contents.first.empty()) write_file(install / rel, contents.first, rel == "launcher" ? 0755 : 0644);
      const fs::path package = sandbox_ / "killed.zip", temp = sandbox_ / "killed-tmp";
      write_package(package);
      fs::create_directories(temp);
      // LeakSanitizer stops the threads of a process it checks with ptrace,
      // which a traced process refuses: a sanitizer build's updater checks
      // no leaks here (nothing else reads ASAN_OPTIONS).
      const char* asan = std::getenv("ASAN_OPTIONS");
      std::vector<std::string> argv = {"strace", "-f", "-o", "/dev/null", "-e",
                                       "inject=" + std::string(call) + ":signal=SIGKILL:when=" + std::to_string(nth),
                                       UPDATER_PROGRAM};
      for (const std::string& word : install_args(package, install)) argv.push_back(word);
      const std::string asan_options = (asan ? asan : "") + std::string(":detect_leaks=0");
      ChildProcess traced({.argv = std::move(argv),
                           .environment = environment_with({{"TMPDIR", temp.string()}, {"ASAN_OPTIONS", asan_options}})});
      const Exit& status = traced.wait();
      const bool killed = status.signal() != 0 || status.exited_with(128 + SIGKILL);
      for (const auto& [rel, contents] : files) {
        const std::string now = fs::exists(install / rel) ? read_text(install / rel) : "";
        EXPECT_TRUE(now == contents.first || now == contents.second) << rel << " reads \"" << now << "\"";
      }
      if (!killed) {
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(wait_for_line(install / "restarted.txt"));
        EXPECT_GT(nth, 1) << "the call was never made";
        break;
      }
      // A run killed late has restarted the launcher already, and that one
      // may still be writing its line while the next run's launcher writes
      // its own: the file is waited for until it reads the new launcher's.
      write_package(package);
      fs::remove(install / "restarted.txt");
      UpdaterRun again(sandbox_, install_args(package, install));
      EXPECT_EQ(again.wait(), 0);
      EXPECT_TRUE(launcher::testing::eventually([&] { return read_text(install / "restarted.txt") == "new\n"; }))
          << "restarted.txt reads \"" << read_text(install / "restarted.txt") << "\"";
      for (const auto& [rel, contents] : files) EXPECT_EQ(read_text(install / rel), contents.second) << rel;
      EXPECT_EQ(siblings_in(install), 0);
      EXPECT_EQ(mode_of(install / "launcher") & 0111, 0111u);
    }
  }
}

// Another local user who took the extraction directory's name first (a
// private folder of theirs, an open one, or a link to a folder of the
// player's) neither stops the run nor gets anything written through: the
// package is extracted into a fresh private folder beside it.
TEST_F(UpdaterProgram, ExtractionNameTakenByAnotherUserGetsAFreshPrivateFolder) {
  const std::vector<std::string> plants = {"mkdir -m 0700 \"$D\"", "mkdir -m 0777 \"$D\"",
                                           "ln -s " + (sandbox_ / "victim").string() + " \"$D\""};
  write_file(sandbox_ / "victim/keep.txt", "mine");
  for (std::size_t i = 0; i < plants.size(); ++i) {
    SCOPED_TRACE(plants[i]);
    launcher::testing::SharedTempDir shared;
    const fs::path install = make_installation("taken-" + std::to_string(i));
    const fs::path package = sandbox_ / "taken.zip";
    write_zip(package, {{"launcher", "#!/bin/sh\necho new > restarted.txt\n", 0755}, {"notes.txt", "notes"}});
    // The outer shell's process number is the updater's once it execs.
    std::string updater = "exec " + std::string(UPDATER_PROGRAM);
    for (const std::string& word : install_args(package, install)) updater += " '" + word + "'";
    const std::string script = "export D=\"$TMPDIR/launcher-update-extract-$$\"; " +
                               launcher::testing::as_other_user_command(plants[i]) + " && " + updater;
    ChildProcess run(
        {.argv = {"sh", "-c", script}, .environment = environment_with({{"TMPDIR", shared.path().string()}})});
    EXPECT_EQ(run.wait(), 0);
    EXPECT_TRUE(wait_for_line(install / "restarted.txt"));
    EXPECT_EQ(read_text(install / "notes.txt"), "notes");
    EXPECT_FALSE(fs::exists(package));
    // The planted entry is as it was, and only it is left.
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(shared.path())) left.push_back(entry.path());
    ASSERT_EQ(left.size(), 1u);
    const auto planted = fs::symlink_status(left[0]);
    EXPECT_TRUE(fs::is_symlink(planted) || fs::is_empty(left[0]));
    EXPECT_EQ(read_text(sandbox_ / "victim/keep.txt"), "mine");
    EXPECT_EQ(std::distance(fs::directory_iterator(sandbox_ / "victim"), fs::directory_iterator()), 1);
  }
}

// Runs that fail all 120 attempts take about 30 seconds each, so they run at
// the same time.
TEST_F(UpdaterProgram, RunsThatFailEveryAttempt) {
  struct Case {
    std::string name;
    std::vector<ZipEntry> entries;
    bool restart_missing;
    std::string failure;  // {install} stands for the installation folder
  };
  const std::vector<Case> cases = {
      {"parent", {{"good.txt", "g"}, {"../evil", "evil"}}, false, "Update package contains an invalid path"},
      {"absolute", {{"good.txt", "g"}, {"/etc/x", "evil"}}, false, "Update package contains an invalid path"},
      {"restart", {{"bin/", ""}, {"bin/tool", "t", 0755}}, true,
       "Failed to restart launcher: No such file or directory"},
      // A folder of the installation where the package has a file.
      {"occupied", {{"good.txt", "g"}, {"data", "file"}}, false,
       "Failed to remove old file {install}/data: Directory not empty"},
  };
  struct Running {
    fs::path install, package, restart;
    std::unique_ptr<UpdaterRun> run;
  };
  std::vector<Running> running;
  for (const Case& c : cases) {
    Running r;
    r.install = make_installation("install-" + c.name);
    write_file(r.install / "data/keep.txt", "k");
    r.package = sandbox_ / (c.name + ".zip");
    write_zip(r.package, c.entries);
    r.restart = c.restart_missing ? r.install / "missing-launcher" : r.install / "launcher";
    r.run = std::make_unique<UpdaterRun>(sandbox_, std::vector<std::string>{"--package", r.package.string(), "--install-dir",
                                                                      r.install.string(), "--restart",
                                                                      r.restart.string()});
    running.push_back(std::move(r));
  }
  // The command line takes each value as the word after the first match:
  // here the package is "--install-dir" and the installation folder "x".
  const fs::path cwd = sandbox_ / "cwd";
  fs::create_directories(cwd / "x");
  UpdaterRun odd(sandbox_, {"--package", "--install-dir", "x", "--restart", "y"}, cwd);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Running& r = running[i];
    std::string failure = cases[i].failure;
    if (auto at = failure.find("{install}"); at != std::string::npos) failure.replace(at, 9, r.install.string());
    EXPECT_EQ(r.run->wait(), 1);
    EXPECT_EQ(r.run->error_output(), "Updater failed: " + failure + "\n");
    EXPECT_TRUE(fs::exists(r.package));
    EXPECT_FALSE(fs::exists(r.run->extraction_dir()));
    EXPECT_FALSE(fs::exists(sandbox_ / "evil"));
    EXPECT_FALSE(fs::exists(r.install / "restarted.txt"));

    const auto lines = lines_of(r.install / "updater.log");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("Updater started. ", 0), 0u);
    int failures = 0;
    for (const auto& line : lines) failures += line == "Install attempt failed: " + failure;
    EXPECT_EQ(failures, 120);
    if (cases[i].restart_missing) {
      // Every attempt copied the whole package before the restart failed.
      EXPECT_EQ(read_text(r.install / "bin/tool"), "t");
      EXPECT_EQ(lines.size(), 1u + 120 * 4);
    } else if (cases[i].name == "occupied") {
      EXPECT_EQ(read_text(r.install / "data/keep.txt"), "k");
      EXPECT_EQ(lines.size(), 1u + 120 * 3);
    } else {
      EXPECT_FALSE(fs::exists(r.install / "good.txt"));
      EXPECT_EQ(lines.size(), 1u + 120 * 2);
    }
  }

  EXPECT_EQ(odd.wait(), 1);
  EXPECT_EQ(odd.error_output(), "Updater failed: Failed to open update package: No such file or directory\n");
  const auto odd_lines = lines_of(cwd / "x" / "updater.log");
  ASSERT_GE(odd_lines.size(), 2u);
  EXPECT_EQ(odd_lines[0], "Updater started. package=--install-dir install_dir=x restart=y");
  EXPECT_EQ(odd_lines[1], "Extracting package --install-dir");
}

}  // namespace
}  // namespace updater
