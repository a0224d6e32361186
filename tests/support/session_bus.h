#pragma once

// Helpers for tests that need the desktop's session bus in a particular state
// which the running test program cannot reach: the test program is run again,
// filtered to some of its tests, inside a private D-Bus session.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace launcher::testing {

// Set in the environment of such a child run.
inline constexpr const char* kChildRunVariable = "LAUNCHER_TEST_CHILD_RUN";

inline bool in_child_run() { return std::getenv(kChildRunVariable) != nullptr; }

struct ChildRun {
  int exit_status = -1;
  std::string output;  // standard output and standard error together
};

// Private bus kinds: `bare` activates no services at all, so nothing provides
// org.freedesktop.secrets; `keyring` runs its own unlocked gnome-keyring, which
// the child may lock without disturbing the parent's; `activated` is a plain
// session bus that starts gnome-keyring on first use, without any unlocked
// collection; `none` runs the child with no session bus at all and no display
// to autolaunch one through.
// `keyring_refusing_delete` is `keyring` on a bus whose policy refuses every
// deletion of a secret-store item, so that only deleting fails.
enum class ChildBus { bare, keyring, activated, none, keyring_refusing_delete };

inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

inline ChildRun run_self_in_private_bus(const std::string& gtest_filter, ChildBus bus) {
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("launcher-bus-" + std::to_string(::getpid()) + "-" + gtest_filter.substr(0, 20));
  std::filesystem::create_directories(dir / "run");
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  const std::filesystem::path config = dir / "bus.conf";
  std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
)" << (bus == ChildBus::keyring_refusing_delete
           ? "  <standard_session_servicedirs/>\n"
             "  <policy context=\"mandatory\">\n"
             "    <deny send_interface=\"org.freedesktop.Secret.Item\" send_member=\"Delete\"/>\n"
             "  </policy>\n"
           : "")
                      << "</busconfig>\n";
  std::string inner = "exec " + shell_quote(exe.string()) + " " + shell_quote("--gtest_filter=" + gtest_filter);
  if (bus == ChildBus::keyring || bus == ChildBus::keyring_refusing_delete)
    inner = "echo -n test-password | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null; " +
            inner;
  std::string command = "env ";
  if (bus == ChildBus::none) command += "-u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY ";
  // A keyring started on demand finds no keyring files in a fresh home; a
  // keyring of the child's own keeps its files there too, apart from the
  // parent's keyring.
  if (bus == ChildBus::activated || bus == ChildBus::keyring || bus == ChildBus::keyring_refusing_delete) {
    std::filesystem::create_directories(dir / "home");
    command += "HOME=" + shell_quote((dir / "home").string()) + " XDG_DATA_HOME=" +
               shell_quote((dir / "home" / ".local" / "share").string()) + " ";
  }
  command += std::string(kChildRunVariable) + "=1 XDG_RUNTIME_DIR=" + shell_quote((dir / "run").string()) + " ";
  if (bus != ChildBus::none) {
    command += "dbus-run-session ";
    if (bus == ChildBus::bare || bus == ChildBus::keyring_refusing_delete)
      command += "--config-file=" + shell_quote(config.string()) + " ";
    command += "-- ";
  }
  command += "bash -c " + shell_quote(inner) + " 2>&1";

  ChildRun result;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return result;
}

// Runs the child and expects it to pass exactly `tests` tests.
inline void expect_child_run_passes(const std::string& gtest_filter, ChildBus bus, int tests) {
  const ChildRun run = run_self_in_private_bus(gtest_filter, bus);
  EXPECT_EQ(run.exit_status, 0) << run.output;
  const std::string passed = "[  PASSED  ] " + std::to_string(tests) + (tests == 1 ? " test." : " tests.");
  EXPECT_NE(run.output.find(passed), std::string::npos) << run.output;
}

// Runs a shell command and answers its standard output.
inline std::string command_output(const std::string& command, int* exit_status = nullptr) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    const int status = ::pclose(pipe);
    if (exit_status) *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return out;
}

}  // namespace launcher::testing
