// The page driver's own failures against the real launcher: an inspector
// port that another process holds, and a program that ends while the driver
// waits on it.

#include "page_driver.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "eventually.h"
#include "file_fixture.h"
#include "loopback_port.h"

namespace launcher::testing {
namespace {

using namespace std::chrono_literals;

LaunchOptions launcher_options() {
  LaunchOptions options;
  options.program = LAUNCHER_PROGRAM;
  // A time limit far beyond what any step here takes: a wait that missed the
  // program's end would fail with another text, long after.
  options.timeout = 120s;
  return options;
}

TEST(PageDriverPorts, ATakenInspectorPortIsLeftForAnother) {
  const LoopbackPort taken(LoopbackPort::Use::listen);
  LaunchOptions options = launcher_options();
  options.inspector_port = taken.port();
  auto started = PageDriver::launch(options);
  ASSERT_TRUE(started.ok()) << started.error().message;
  PageDriver& page = **started;
  EXPECT_NE(page.inspector_port(), taken.port());
  auto sum = page.evaluate("1 + 1");
  ASSERT_TRUE(sum.ok()) << sum.error().message;
  EXPECT_EQ(*sum, "2");
}

TEST(PageDriverEnds, AProgramThatEndsBeforeItsPageFailsTheLaunchAtOnce) {
  LaunchOptions options = launcher_options();
  options.program = "/bin/sh";
  options.arguments = {"-c", "echo 'first words' >&2; echo 'last words' >&2; exit 3"};
  auto started = PageDriver::launch(options);
  ASSERT_FALSE(started.ok());
  const std::string& text = started.error().message;
  EXPECT_NE(text.find("the launcher exited with status 3 before its page loaded"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  first words\n  last words"), std::string::npos) << text;
}

TEST(PageDriverEnds, WhatTheProgramStartedKeepsItsStandardErrorAfterTheDriverIsGone) {
  // A child of the program (a game client, say) that writes to standard
  // error only once the driver is gone, then says it is still alive.
  TempDir dir("page-driver-test-");
  const std::string gone = (dir / "driver-gone").string(), alive = (dir / "alive").string();
  LaunchOptions options = launcher_options();
  options.program = "/bin/sh";
  options.arguments = {"-c",
                       "(while [ ! -e \"$1\" ]; do sleep 0.05; done; echo 'written late' >&2; touch \"$2\") & exit 0",
                       "sh", gone, alive};
  // The program ends at once, so the launch fails and its driver is gone.
  ASSERT_FALSE(PageDriver::launch(options).ok());
  write_text(dir / "driver-gone", "");
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(alive); })) << "the child died writing to standard error";
}

TEST(PageDriverEnds, WaitsOnAProgramThatHasEndedFailAtOnceWithItsStatus) {
  auto started = PageDriver::launch(launcher_options());
  ASSERT_TRUE(started.ok()) << started.error().message;
  PageDriver& page = **started;
  ASSERT_EQ(::kill(page.pid(), SIGKILL), 0);

  auto waited = page.wait_until("false", 120s);
  ASSERT_FALSE(waited.ok());
  EXPECT_NE(waited.error().message.find("the launcher exited with status 137"), std::string::npos)
      << waited.error().message;
  auto evaluated = page.evaluate("1", 120s);
  ASSERT_FALSE(evaluated.ok());
  EXPECT_NE(evaluated.error().message.find("the launcher exited with status 137"), std::string::npos)
      << evaluated.error().message;
  auto status = page.wait_for_exit();
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(*status, 137);
}

}  // namespace
}  // namespace launcher::testing
