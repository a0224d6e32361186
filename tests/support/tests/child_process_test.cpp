// A child process as the tests start it: where its outputs go, what it gets
// of the test (environment, folder, descriptors), why it could not start, and
// the end of a wait whose bound passed.

#include "child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>

#include "file_fixture.h"

namespace launcher::testing {
namespace {

std::string text_of(const Exit& exit) {
  std::ostringstream out;
  out << exit;
  return out.str();
}

std::string read_all(const File& file) {
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(file.fd(), buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

TEST(ChildProcess, OutputsGoToAFileAPipeOrNowhereAndTheExitCodeIsKept) {
  TempDir dir;
  ChildProcess child({.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"},
                      .out = Output::into(dir / "out.txt"),
                      .err = Output::pipe()});
  ASSERT_EQ(child.start_error(), "");
  const File err = child.take_pipe(2);
  EXPECT_TRUE(err.is_open());
  EXPECT_FALSE(child.take_pipe(2).is_open());
  EXPECT_EQ(read_all(err), "err\n");
  EXPECT_EQ(child.wait(), 3);
  EXPECT_EQ(child.wait().status(), 3);
  EXPECT_EQ(text_of(*child.exit()), "exit code 3");
  EXPECT_EQ(read_text(dir / "out.txt"), "out\n");

  ChildProcess quiet({.argv = {"sh", "-c", "echo lost"}, .out = Output::discard()});
  EXPECT_EQ(quiet.wait(), 0);
}

// Both outputs read as they come (more than a pipe holds, so that neither
// may wait for the other), all within the run's bound.
TEST(ChildProcess, ARunToItsEndReadsBothOutputsWithinItsBound) {
  const std::string script = "head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2; exit 2";
  const Ran ran = ChildProcess::run({.argv = {"sh", "-c", script}});
  EXPECT_EQ(ran.exit, 2);
  EXPECT_EQ(ran.out, std::string(300000, 'a'));
  EXPECT_EQ(ran.err, std::string(300000, 'b'));

  const Ran late =
      ChildProcess::run({.argv = {"sh", "-c", "echo started; exec sleep 60"}}, std::chrono::milliseconds(200));
  EXPECT_EQ(late.out, "started\n");
  EXPECT_TRUE(text_of(late.exit).ends_with(" ms; it was killed")) << text_of(late.exit);

  const Ran absent = ChildProcess::run({.argv = {"/nonexistent/program"}});
  EXPECT_EQ(text_of(absent.exit), "/nonexistent/program did not start: No such file or directory");
}

// The environment given, or the test's own with changes; the folder given;
// none of the test's descriptors but the three standard ones.
TEST(ChildProcess, GetsItsEnvironmentAndFolderAndNoneOfTheTestsDescriptors) {
  TempDir dir;
  const File held(::open("/dev/null", O_RDONLY));  // without O_CLOEXEC
  ASSERT_GE(held.fd(), 3);
  const std::string script = "echo \"$CHILD_TEST_VALUE|${HOME:-no home}|$(pwd)\"; test -e /proc/self/fd/" +
                             std::to_string(held.fd()) + " && echo leaked";
  struct Case {
    std::optional<std::vector<std::string>> environment;
    std::string want;
  };
  const Case cases[] = {
      {std::vector<std::string>{"CHILD_TEST_VALUE=given"}, "given|no home|" + dir.path().string() + "\n"},
      {environment_with({{"CHILD_TEST_VALUE", "first"}, {"CHILD_TEST_VALUE", "changed"}}),
       "changed|" + std::string(std::getenv("HOME")) + "|" + dir.path().string() + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ChildProcess child({.argv = {"/bin/sh", "-c", script},
                        .environment = c.environment,
                        .directory = dir.path(),
                        .out = Output::into(dir / "out.txt")});
    EXPECT_EQ(child.wait(), 1);  // the test of the descriptor fails
    EXPECT_EQ(read_text(dir / "out.txt"), c.want);
  }
}

// A program that cannot start says why, in its start error and in its exit,
// and counts as ended at once.
TEST(ChildProcess, AProgramThatCannotStartSaysWhy) {
  TempDir dir;
  write_file(dir / "plain.txt", "not a program", 0644);
  ::symlink("elsewhere", (dir / "link").c_str());
  struct Case {
    ChildOptions options;
    std::string error;
  };
  Case cases[] = {
      {{.argv = {(dir / "absent").string()}}, "No such file or directory"},
      {{.argv = {(dir / "plain.txt").string()}}, "Permission denied"},
      {{.argv = {"true"}, .directory = dir / "absent"},
       "cannot enter " + (dir / "absent").string() + ": No such file or directory"},
      {{.argv = {"true"}, .out = Output::into(dir / "link")},
       "cannot open " + (dir / "link").string() + ": Too many levels of symbolic links"},
      {{.argv = {"true"},
        .in_child =
            [] {
              errno = EPERM;
              return false;
            }},
       "its set-up in the child failed: Operation not permitted"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.error);
    const std::string program = c.options.argv.front();
    ChildProcess child(std::move(c.options));
    EXPECT_EQ(child.start_error(), c.error);
    EXPECT_FALSE(child.running());
    EXPECT_FALSE(child.signal(SIGTERM));
    EXPECT_EQ(text_of(child.wait()), program + " did not start: " + c.error);
    EXPECT_EQ(child.wait().status(), -1);
    EXPECT_FALSE(child.wait() == 127);
  }
}

// The test's open descriptors, by number.
std::set<std::string> open_descriptors() {
  std::set<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    fds.insert(entry.path().filename().string());
  return fds;
}

// Whatever way a child went, its pipes, its pidfd and its outputs are all
// closed in the test once it is gone.
TEST(ChildProcess, LeavesNoDescriptorOpenInTheTest) {
  TempDir dir;
  const std::function<void()> uses[] = {
      [&] { EXPECT_EQ(ChildProcess::run({.argv = {"sh", "-c", "echo out; echo err >&2"}}).exit, 0); },
      [&] {
        ChildProcess child({.argv = {"true"}, .out = Output::into(dir / "out.txt"), .err = Output::pipe()});
        EXPECT_EQ(child.wait(), 0);
      },
      [&] {
        ChildProcess child({.argv = {"sleep", "60"}, .out = Output::pipe(), .err = Output::discard()});
        const File out = child.take_pipe(1);
        ChildProcess moved(std::move(child));
        EXPECT_TRUE(moved.running());
      },
      [&] { ChildProcess child({.argv = {(dir / "absent").string()}, .out = Output::pipe(), .err = Output::pipe()}); },
      [&] { ChildProcess child({.argv = {"true"}, .directory = dir / "absent", .err = Output::pipe()}); },
      [&] { ChildProcess child({.argv = {"true"}, .out = Output::pipe(), .err = Output::into(dir / "absent/x")}); },
  };
  for (std::size_t i = 0; i < std::size(uses); ++i) {
    SCOPED_TRACE(i);
    const std::set<std::string> before = open_descriptors();
    uses[i]();
    EXPECT_EQ(open_descriptors(), before);
  }
}

// What runs in the child before its program does.
TEST(ChildProcess, TheSetUpInTheChildHoldsForItsProgram) {
  TempDir dir;
  ChildProcess child({.argv = {"sh", "-c", "ulimit -n"},
                      .out = Output::into(dir / "out.txt"),
                      .in_child = [] {
                        const struct rlimit few {32, 32};
                        return ::setrlimit(RLIMIT_NOFILE, &few) == 0;
                      }});
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(read_text(dir / "out.txt"), "32\n");
}

// A signal ends it; a wait whose bound passes kills it and says so.
TEST(ChildProcess, ASignalEndsItAndAWaitPastItsBoundKillsIt) {
  ChildProcess signalled({.argv = {"sleep", "60"}});
  EXPECT_TRUE(signalled.running());
  EXPECT_FALSE(signalled.ends_within(std::chrono::milliseconds(50)));
  EXPECT_TRUE(signalled.signal(SIGKILL));
  const Exit& killed = signalled.wait();
  EXPECT_TRUE(killed.killed_by(SIGKILL));
  EXPECT_EQ(killed.status(), 128 + SIGKILL);
  EXPECT_EQ(text_of(killed), "killed by signal 9 (Killed)");
  EXPECT_FALSE(signalled.signal(SIGKILL));

  ChildProcess overdue({.argv = {"sleep", "60"}});
  const pid_t pid = overdue.pid();
  const auto started = std::chrono::steady_clock::now();
  const Exit& late = overdue.wait(std::chrono::milliseconds(200));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_FALSE(overdue.running());
  EXPECT_FALSE(late.killed_by(SIGKILL));  // not an end to take for the one the test sent
  EXPECT_EQ(late.status(), 128 + SIGKILL);
  EXPECT_TRUE(text_of(late).starts_with("sleep (pid " + std::to_string(pid) + ") did not end within "))
      << text_of(late);
  EXPECT_TRUE(text_of(late).ends_with(" ms; it was killed")) << text_of(late);
}

}  // namespace
}  // namespace launcher::testing
