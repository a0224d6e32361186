// Starts the real launcher program under a private display and talks to it
// through the bridge of its loaded page, as the page itself does.

#include <gtest/gtest.h>

#include <algorithm>

#include "lib/commands.h"
#include "page_driver.h"

namespace launcher {
namespace {

using testing::LaunchOptions;
using testing::PageDriver;

// Invokes a command from the page and answers {"ok":value} or {"err":text,
// "type":typeof text}.
std::string invoke(PageDriver& page, const std::string& call) {
  auto r = page.evaluate("window.__LAUNCHER__.core.invoke(" + call +
                         ").then(v => ({ok: v}), e => ({err: e, type: typeof e}))");
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? r.value() : "";
}

bool is_registered(std::string_view name) {
  auto all = commands::registered_commands();
  return std::any_of(all.begin(), all.end(), [&](const auto& r) { return r.name == name; });
}

TEST(RealLauncher, AnswersThePageThroughTheBridgeAndExitsWithZeroWhenClosed) {
  LaunchOptions options;
  options.program = LAUNCHER_PROGRAM;
  auto started = PageDriver::launch(options);
  ASSERT_TRUE(started.ok()) << started.error().message;
  PageDriver& page = *started.value();

  EXPECT_EQ(page.evaluate("location.href").value(), "\"app://localhost/launcher.html\"");
  EXPECT_EQ(page.evaluate("window.isSecureContext").value(), "true");

  EXPECT_EQ(invoke(page, "'launcher_platform'"), R"({"ok":{"os":"linux"}})");
  EXPECT_EQ(invoke(page, "'launcher_platform', {}"), R"({"ok":{"os":"linux"}})");
  EXPECT_EQ(invoke(page, "'Login', {username: 'a', password: 'b'}"),
            R"({"err":"Command Login not found","type":"string"})");
  if (is_registered("login")) {
    EXPECT_EQ(invoke(page, "'login', {username: 'player'}"),
              R"({"err":"invalid args `password` for command `login`: command login missing required key password",)"
              R"("type":"string"})");
  } else {
    EXPECT_EQ(invoke(page, "'login', {username: 'player'}"), R"({"err":"Command login not found","type":"string"})");
  }
  // A drag needs a pointer press first; without one the shell says so.
  EXPECT_EQ(invoke(page, "'start_window_drag'"),
            R"({"err":"Failed to start window drag: no pointer button press to start from","type":"string"})");

  // Nothing but http, https, mailto and tel is handed to the system.
  auto refused = page.evaluate(
      "window.__LAUNCHER__.opener.openUrl('file:///etc/passwd').then(() => 'opened', e => e)");
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused.value(),
            "\"Not allowed to open file:///etc/passwd: only http, https, mailto and tel addresses open outside the "
            "launcher\"");

  auto shot = page.screenshot(LAUNCHER_ARTIFACTS "/real-launcher-window.png");
  EXPECT_TRUE(shot.ok()) << (shot.ok() ? "" : shot.error().message);

  // close_window answers null (the answer may not arrive: the page goes
  // away with the window), then the process ends with status 0.
  (void)page.evaluate("(window.__LAUNCHER__.core.invoke('close_window'), null)");
  auto status = page.wait_for_exit();
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(status.value(), 0);
}

}  // namespace
}  // namespace launcher
