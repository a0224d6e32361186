// The real launcher against desktop services that misbehave: the desktop
// portal's process ending while its folder dialog is open, a keyring prompt
// that nobody answers, a system with no threads to spare. Whatever they do,
// the window stays alive and every command ends with an answer.
//
// The session's harness gives a display, a private bus with an unlocked
// gnome-keyring (its real prompter is started by the bus), the real desktop
// portal with its GTK back end, and the stand-in site on loopback.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "demo_client.h"
#include "eventually.h"
#include "file_fixture.h"
#include "page_driver.h"
#include "screen_capture.h"
#include "session_bus.h"
#include "standin_site.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::command_output;
using testing::LaunchOptions;
using testing::PageDriver;

// Invokes a command from the page and answers {"ok":value} or {"err":text}.
std::string invoke(PageDriver& page, const std::string& call, std::chrono::milliseconds limit = 20s) {
  auto r = page.evaluate("window.__LAUNCHER__.core.invoke(" + call + ").then(v => ({ok: v}), e => ({err: e}))", limit);
  EXPECT_TRUE(r.ok()) << call << ": " << (r.ok() ? "" : r.error().message);
  return r.ok() ? r.value() : "";
}

std::string artifact(const std::string& name) { return std::string(LAUNCHER_ARTIFACTS) + "/" + name + ".png"; }

LaunchOptions real_launcher() {
  LaunchOptions options;
  options.program = LAUNCHER_PROGRAM;
  return options;
}

// The process that owns `name` on the session bus, or 0.
pid_t bus_owner_pid(const std::string& name) {
  const std::string out = command_output(
      "gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus "
      "-m org.freedesktop.DBus.GetConnectionUnixProcessID " +
      name + " 2>/dev/null");
  unsigned pid = 0;
  return std::sscanf(out.c_str(), "(uint32 %u,)", &pid) == 1 ? static_cast<pid_t>(pid) : 0;
}

bool shows_a_window(pid_t pid) {
  return pid > 0 && !command_output("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null").empty();
}

// Whether a zenity runs as a child of `parent`.
bool runs_zenity(pid_t parent) {
  return !command_output("pgrep -P " + std::to_string(parent) + " -x zenity").empty();
}

// The colour near the window's bottom right corner in a fresh screenshot, as
// "r,g,b": a dialog without a window manager opens at the screen's top left,
// over the window's middle.
std::string corner_colour(PageDriver& page, const std::string& name) {
  const fs::path png = artifact(name);
  auto shot = page.screenshot(png);
  if (!shot.ok()) return "no screenshot: " + shot.error().message;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!image) return "unreadable screenshot";
  const int x = gdk_pixbuf_get_width(image) - 10, y = gdk_pixbuf_get_height(image) - 10;
  const guchar* p =
      gdk_pixbuf_get_pixels(image) + y * gdk_pixbuf_get_rowstride(image) + x * gdk_pixbuf_get_n_channels(image);
  const std::string colour = std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
  g_object_unref(image);
  return colour;
}

// Covers the page with one colour and waits until the window shows it: the
// window repaints.
void expect_repaints(PageDriver& page, const std::string& colour, const std::string& name) {
  ASSERT_TRUE(page.evaluate("(() => { let d = document.getElementById('repaint-probe');"
                            " if (!d) { d = document.createElement('div'); d.id = 'repaint-probe';"
                            " d.style.cssText = 'position:fixed;inset:0;z-index:2147483647';"
                            " document.body.appendChild(d); }"
                            " d.style.background = 'rgb(" +
                            colour + ")'; return true; })()")
                  .ok());
  std::string seen;
  EXPECT_TRUE(testing::eventually([&] { return (seen = corner_colour(page, name)) == colour; }, 30s))
      << "the window shows " << seen << ", not " << colour;
}

// The desktop portal's front end ends (killed by its PID) after it has taken
// the launcher's OpenFile request and its GTK back end shows the dialog. No
// answer can come from it any more: pick_folder answers null, without a
// second chooser. While the dialog is open the page answers, the window
// repaints, and close_window ends the launcher. A back end that outlives its
// front end would keep its dialog up, with nobody to take its answer: the
// dialog goes with the answer.
void pick_while_the_portal_dies(bool back_end_gone_first, const std::string& name) {
  auto started = PageDriver::launch(real_launcher());
  ASSERT_TRUE(started.ok()) << started.error().message;
  PageDriver& page = *started.value();
  ASSERT_TRUE(page.evaluate("window.__LAUNCHER__.core.invoke('pick_folder').then(v => { window.picked = {ok: v}; },"
                            " e => { window.picked = {err: e}; }), true")
                  .ok());
  pid_t back_end = 0;
  ASSERT_TRUE(testing::eventually([&] {
    back_end = bus_owner_pid("org.freedesktop.impl.portal.desktop.gtk");
    return shows_a_window(back_end);
  })) << "the portal's dialog was not shown";
  const pid_t front_end = bus_owner_pid("org.freedesktop.portal.Desktop");
  ASSERT_GT(front_end, 0);

  // The chooser waits; the window does not.
  EXPECT_EQ(invoke(page, "'launcher_platform'"), R"({"ok":{"os":"linux"}})");
  expect_repaints(page, "255,0,255", name + "-while-the-dialog-is-open");
  auto open_screen = testing::capture_screen(artifact(name + "-screen-while-the-dialog-is-open"));
  EXPECT_TRUE(open_screen.ok()) << (open_screen.ok() ? "" : open_screen.error().message);

  if (back_end_gone_first) {
    // Stopped first, so that it cannot answer for its back end.
    ::kill(front_end, SIGSTOP);
    ::kill(back_end, SIGKILL);
  }
  ::kill(front_end, SIGKILL);
  ASSERT_TRUE(page.wait_until("window.picked", 60s).ok()) << "pick_folder did not answer";
  EXPECT_EQ(page.evaluate("window.picked").value(), R"({"ok":null})");
  EXPECT_FALSE(runs_zenity(page.pid()));
  if (!back_end_gone_first) {
    EXPECT_TRUE(testing::eventually([&] { return !shows_a_window(back_end); }))
        << "the back end still shows its dialog";
    auto screen = testing::capture_screen(artifact(name + "-screen-after-the-answer"));
    EXPECT_TRUE(screen.ok()) << (screen.ok() ? "" : screen.error().message);
  }
  expect_repaints(page, "0,255,255", name + "-after-the-answer");

  (void)page.evaluate("(window.__LAUNCHER__.core.invoke('close_window'), null)");
  auto status = page.wait_for_exit();
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(status.value(), 0);
  // The back end, left without its front end, goes with the test.
  if (!back_end_gone_first) ::kill(back_end, SIGTERM);
}

TEST(LauncherWithThePortal, AnswersNullWhenTheFrontEndDiesWithItsBackEndRunning) {
  pick_while_the_portal_dies(false, "portal-front-end-killed");
}

TEST(LauncherWithThePortal, AnswersNullWhenTheFrontEndDiesWithoutItsBackEnd) {
  pick_while_the_portal_dies(true, "portal-front-end-and-back-end-killed");
}

// The stand-in site with the demo client, for the commands that need a site.
struct Site {
  std::unique_ptr<standin::StandinSite> site;
  fs::path client;
  std::string key;

  static Site start(const std::string& name) {
    Site s;
    const char* root = std::getenv("LAUNCHER_TEST_ROOT");
    s.client = fs::path(root ? root : fs::temp_directory_path().string()) / name / "client";
    fs::remove_all(s.client);
    fs::create_directories(s.client);
    auto site = standin::StandinSite::start({STANDIN_DATA_DIR, 0, "app://localhost", LAUNCHER_VERSION_TEXT});
    EXPECT_TRUE(site.ok()) << site.error().message;
    if (!site.ok()) return s;
    s.site = std::move(*site);
    auto version = standin::generate_demo_client({STANDIN_DATA_DIR, s.client, std::nullopt, 3, false});
    EXPECT_TRUE(version.ok()) << version.error().message;
    auto build = standin::demo_build(STANDIN_DATA_DIR);
    EXPECT_TRUE(build.ok()) << build.error().message;
    if (build.ok()) s.key = build->key;
    return s;
  }
  std::vector<std::pair<std::string, std::string>> environment() const {
    return {{"VQ_LAUNCHER_AUTH_BASE_URL", site->base_url()},
            {"VQ_LAUNCHER_UPDATE_URL", site->base_url() + "/launcher/linux/version.json"}};
  }
  std::string game_args() const { return "{clientFolder: '" + client.string() + "', clientVersionKey: '" + key + "'}"; }
};

bool unlock_prompt_shown() {
  return !command_output("xdotool search --onlyvisible --name '^Unlock Login Keyring$' 2>/dev/null").empty();
}

// The signed-in session is stored in the keyring's login collection, which
// is then locked; the unlock prompt that the launcher's start opens is never
// answered. The window appears and the page's commands answer while the
// prompt is open; the storage self-check and a sign-in, which need the
// collection too, answer once the bound (5 s here) has passed, with the texts
// of a dismissed prompt. Without the bound the window never appeared.
TEST(LauncherWithALockedKeyring, RunsWhileThePromptIsOpenAndItsSessionCallsAnswerWithinTheBound) {
  Site site = Site::start("locked-keyring");
  ASSERT_TRUE(site.site);
  int status = -1;
  command_output("printf '%s' '{\"cookies\":{\"session\":\"stored\"},\"login_name\":\"demo\"}' | secret-tool store "
                 "--label=session service com.tolvarquenn.launcher.launcher.auth username session-cookies target default",
                 &status);
  ASSERT_EQ(status, 0);
  command_output("gdbus call --session -d org.freedesktop.secrets -o /org/freedesktop/secrets "
                 "-m org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\" >/dev/null",
                 &status);
  ASSERT_EQ(status, 0);

  LaunchOptions options = real_launcher();
  options.environment = site.environment();
  options.environment.push_back({"LAUNCHER_TEST_SECRET_PROMPT_SECONDS", "5"});
  auto started = PageDriver::launch(options);
  ASSERT_TRUE(started.ok()) << started.error().message;
  PageDriver& page = *started.value();
  EXPECT_TRUE(testing::eventually(unlock_prompt_shown)) << "the keyring's prompt was not shown";
  EXPECT_EQ(invoke(page, "'launcher_platform'"), R"({"ok":{"os":"linux"}})");
  auto shot = page.screenshot(artifact("locked-keyring-window-while-prompting"));
  EXPECT_TRUE(shot.ok()) << (shot.ok() ? "" : shot.error().message);

  const std::string dismissed = "Couldn't access platform secure storage: the collection is locked";
  EXPECT_EQ(invoke(page, "'auth_storage_self_check'", 120s),
            R"({"err":"Secure storage self-check failed while writing to the OS keychain: )" + dismissed + R"("})");
  EXPECT_EQ(invoke(page, "'login', {username: 'demo', password: 'tolvar-demo'}", 120s),
            R"({"err":"Failed to store launcher auth credentials in the OS keychain: )" + dismissed + R"("})");
  // The load's warning reaches the page; the sign-in's cookies are kept for
  // the run.
  const std::string session = invoke(page, "'auth_session'", 120s);
  EXPECT_NE(session.find(R"("errorMessage":"Failed to load launcher auth credentials from the OS keychain: )" +
                         dismissed + "\""),
            std::string::npos)
      << session;
  EXPECT_NE(session.find(R"("username":"demo")"), std::string::npos) << session;
  EXPECT_TRUE(unlock_prompt_shown()) << "the prompt is the player's to answer, and stays";

  // The player answers it at last; the keyring is unlocked for what follows.
  command_output("xdotool search --onlyvisible --name '^Unlock Login Keyring$' windowfocus --sync "
                 "type --delay 20 test-password; xdotool key Return");
  EXPECT_TRUE(testing::eventually([] { return !unlock_prompt_shown(); })) << "the prompt stayed";
}

// No thread to spare (a preloaded shim refuses the launcher's own threads as
// a pids limit would): an asynchronous command and a repack answer why, the
// repack without its work ever running later, and the launcher answers the
// next commands; with threads again, the same commands work.
TEST(LauncherWithoutThreads, AnAsyncCommandAndARepackAnswerWhyAndTheLauncherGoesOn) {
  Site site = Site::start("no-threads");
  ASSERT_TRUE(site.site);
  testing::TempDir dir("refused-threads-");
  const fs::path refuse = dir / "refuse";
  LaunchOptions options = real_launcher();
  options.environment = site.environment();
  options.environment.push_back({"LD_PRELOAD", THROWING_CALLS});
  options.environment.push_back({"LAUNCHER_TEST_REFUSE_THREADS", refuse.string()});
  auto started = PageDriver::launch(options);
  ASSERT_TRUE(started.ok()) << started.error().message;
  PageDriver& page = *started.value();
  // The page's start-up calls are done once it asks for a sign-in.
  ASSERT_TRUE(page.wait_until("document.querySelector('input[type=password]')", 60s).ok());

  // Allows `threads` more of the launcher's own threads, then refuses them.
  auto refuse_after = [&](int threads) {
    const fs::path next = dir / "refuse.next";
    testing::write_text(next, std::to_string(threads));
    fs::rename(next, refuse);
  };
  const std::string cause = "Resource temporarily unavailable";
  refuse_after(0);
  EXPECT_EQ(invoke(page, "'check_self_update'"),
            R"({"err":"Failed to start command check_self_update: )" + cause + R"("})");
  // The repack's task starts; the blocking thread its work needs does not.
  refuse_after(1);
  EXPECT_EQ(invoke(page, "'repack_client', " + site.game_args(), 60s),
            R"({"err":"Failed to start a blocking worker thread: )" + cause + R"("})");
  EXPECT_EQ(invoke(page, "'launcher_platform'"), R"({"ok":{"os":"linux"}})");

  fs::remove(refuse);
  const std::string update = invoke(page, "'check_self_update'", 60s);
  EXPECT_NE(update.find(R"("updateAvailable":false)"), std::string::npos) << update;
  // The folder's lock went with the failed repack.
  const std::string repacked = invoke(page, "'repack_client', " + site.game_args(), 120s);
  EXPECT_NE(repacked.find(R"({"ok":{"fileCount":)"), std::string::npos) << repacked;
}

}  // namespace
}  // namespace launcher
