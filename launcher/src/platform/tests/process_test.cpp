/*
 * Starts a recorder shell script through start_detached and checks, from the record the script
 * writes, which arguments, working folder and environment the started program saw. Each test gets
 * a fresh temporary folder from the fixture, and wait_for_record polls until the finished record
 * appears. Other tests check that the launcher is left with no child to reap, and that a failed
 * start carries the system's error text.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "eventually.h"
#include "file_fixture.h"

namespace fs = std::filesystem;
using launcher::process::Command;
using launcher::process::start_detached;

namespace {

class ProcessTest : public ::testing::Test {
 protected:

  // A program that writes its arguments (one a line), its working folder and
  // the variable PROBE (or "<unset>") to `out`, then renames it to `out.done`.
  fs::path recorder() {
    fs::path script = dir_ / "record.sh";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // its mode changes. The script writes to out and renames it to out.done last, so a reader
    // never sees a half-written record.
    std::ofstream(script) << "#!/bin/sh\n"
                             "out=\"" << (dir_ / "out").string() << "\"\n"
                             "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n"
                             "  printf 'cwd=%s\\n' \"$(pwd)\"\n"
                             "  printf 'probe=%s\\n' \"${PROBE-<unset>}\"; } > \"$out\"\n"
                             "mv \"$out\" \"$out.done\"\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  std::string wait_for_record() {
    fs::path done = dir_ / "out.done";
    // If the record never appears, the stream below fails to open and the empty result fails the
    // comparison.
    launcher::testing::eventually([&] { return fs::exists(done); });
    std::ifstream in(done);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  launcher::testing::TempDir temp_{"process-test."};
  fs::path dir_ = temp_.path();
};

TEST_F(ProcessTest, PassesArgumentsWorkingFolderAndEnvironmentChanges) {
  fs::path work = dir_ / "work folder";
  fs::create_directory(work);
  ::setenv("PROBE", "inherited", 1);
  // A blank, quotes with a dollar sign, and an empty argument must reach the program unchanged and
  // unexpanded. The empty one becomes the empty line in the record.
  Command command{recorder(), {"plain", "with blank", "\"quoted\" $HOME", ""}, work, {}};
  command.set_env("PROBE", "mine");
  auto started = start_detached(command);
  ASSERT_TRUE(started.ok()) << started.error().message;
  // The success value is the started program's process id.
  EXPECT_GT(*started, 0);
  EXPECT_EQ(wait_for_record(),
            "plain\nwith blank\n\"quoted\" $HOME\n\ncwd=" + work.string() + "\nprobe=mine\n");
  ::unsetenv("PROBE");
}

TEST_F(ProcessTest, RemovesAnInheritedVariableAndKeepsTheLauncherFolderWithoutOne) {
  ::setenv("PROBE", "inherited", 1);
  Command command{recorder(), {}, std::nullopt, {}};
  // A removal after a set of the same name wins, and it also hides the inherited value.
  command.set_env("PROBE", "first").remove_env("PROBE");
  auto started = start_detached(command);
  ASSERT_TRUE(started.ok()) << started.error().message;
  EXPECT_EQ(wait_for_record(), "cwd=" + fs::current_path().string() + "\nprobe=<unset>\n");
  EXPECT_STREQ(::getenv("PROBE"), "inherited");  // the launcher's own environment is untouched
  ::unsetenv("PROBE");
}

TEST_F(ProcessTest, NamesARelativeProgramFromTheLaunchersFolder) {
  fs::path script = recorder();
  fs::create_directory(dir_ / "work");
  fs::path here = fs::current_path();
  fs::current_path(dir_);
  ::unsetenv("PROBE");
  // The program is named relative to the launcher's folder (dir_) and the working folder is the
  // relative "work". The record shows the script was found from dir_ and ran in dir_/work.
  auto started = start_detached(Command{script.filename(), {"x"}, fs::path("work"), {}});
  // Restored before any assertion, because a failed ASSERT returns at once and would leave the
  // process in dir_.
  fs::current_path(here);
  ASSERT_TRUE(started.ok()) << started.error().message;
  EXPECT_EQ(wait_for_record(), "x\ncwd=" + (dir_ / "work").string() + "\nprobe=<unset>\n");
}

TEST_F(ProcessTest, LeavesNoChildBehind) {
  fs::path script = dir_ / "sleep.sh";
  std::ofstream(script) << "#!/bin/sh\nsleep 30\n";
  fs::permissions(script, fs::perms::owner_all);
  auto started = start_detached(Command{script, {}, std::nullopt, {}});
  ASSERT_TRUE(started.ok()) << started.error().message;
  // The intermediate process is reaped and the program is not our child, so
  // nothing is left to wait for and no zombie can stay.
  errno = 0;
  // With WNOHANG a live child would give 0, so -1 with ECHILD means there are no children at all.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  std::ifstream status("/proc/" + std::to_string(*started) + "/status");
  std::string line;
  bool found = false;
  while (std::getline(status, line)) {
    if (line.rfind("PPid:", 0) == 0) {
      found = true;
      EXPECT_NE(std::stol(line.substr(5)), static_cast<long>(::getpid()));
    }
  }
  // Without this check, a missing /proc entry would let the loop check nothing.
  EXPECT_TRUE(found);
  ::kill(*started, SIGKILL);
}

TEST_F(ProcessTest, ReportsTheSystemErrorWhenNothingCanRun) {
  fs::path not_executable = dir_ / "plain.txt";
  std::ofstream(not_executable) << "text\n";
  struct Case {
    const char* name;
    Command command;
    std::string error;
  } cases[] = {
      {"missing program", Command{dir_ / "absent", {}, std::nullopt, {}}, "No such file or directory"},
      {"not executable", Command{not_executable, {}, std::nullopt, {}}, "Permission denied"},
      {"missing working folder", Command{recorder(), {}, dir_ / "absent", {}}, "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto started = start_detached(c.command);
    ASSERT_FALSE(started.ok()) << c.name;
    EXPECT_EQ(started.error().message, c.error) << c.name;
  }
  // The recorder never ran, so a missing working folder fails the start instead of running the
  // program somewhere else.
  EXPECT_FALSE(fs::exists(dir_ / "out.done"));
}

}  // namespace
