// Starts the real launcher program under a private display and talks to it
// through the bridge of its loaded page, as the page itself does.

#include <gtest/gtest.h>

#include <glib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <httplib.h>

#include "bench_figures.h"
#include "child_process.h"
#include "eventually.h"
#include "file_fixture.h"
#include "lib/commands.h"
#include "loopback_port.h"
#include "loopback_server.h"
#include "page_driver.h"
#include "platform/sanitizer.h"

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

// A screenshot's file in the artifacts; the Wayland run keeps its own.
std::string artifact(const std::string& name) {
  return std::string(LAUNCHER_ARTIFACTS) + "/" + name + (testing::wayland_session() ? "-wayland" : "") + ".png";
}

LaunchOptions real_launcher() {
  LaunchOptions options;
  options.program = LAUNCHER_PROGRAM;
  return options;
}

bool is_registered(std::string_view name) {
  auto all = commands::registered_commands();
  return std::any_of(all.begin(), all.end(), [&](const auto& r) { return r.name == name; });
}

TEST(RealLauncher, AnswersThePageThroughTheBridgeAndExitsWithZeroWhenClosed) {
  auto started = PageDriver::launch(real_launcher());
  ASSERT_TRUE(started.ok()) << started.error().message;
  PageDriver& page = *started.value();

  EXPECT_EQ(page.evaluate("location.href").value(), "\"app://localhost/launcher.html\"");
  EXPECT_EQ(page.evaluate("window.isSecureContext").value(), "true");

  // The embedded assets are served with their types; unknown paths are 404.
  EXPECT_EQ(page.evaluate("Promise.all(['/launcher.html', '/nothing/here.js'].map(p => fetch(p).then("
                          "r => [r.status, r.headers.get('content-type')])))")
                .value(),
            R"([[200,"text/html"],[404,"text/plain"]])");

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

  auto shot = page.screenshot(artifact("real-launcher-window"));
  EXPECT_TRUE(shot.ok()) << (shot.ok() ? "" : shot.error().message);

  ASSERT_TRUE(page.evaluate("localStorage.setItem('shell-test', 'kept across runs'), true").ok());

  // close_window answers null (the answer may not arrive: the page goes
  // away with the window), then the process ends with status 0.
  (void)page.evaluate("(window.__LAUNCHER__.core.invoke('close_window'), null)");
  auto status = page.wait_for_exit();
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(status.value(), 0);

  // The page's local storage lives in the application's own data folder
  // and survives the restart.
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(std::getenv("XDG_DATA_HOME")) /
                                            "com.tolvarquenn.launcher"));
  auto again = PageDriver::launch(real_launcher());
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again.value()->evaluate("localStorage.getItem('shell-test')").value(), "\"kept across runs\"");
}

// A command whose body throws (here: the libraries it calls throw
// std::bad_alloc) answers the page with a text naming the command and the
// cause, whichever thread it runs on, and the launcher goes on.
TEST(RealLauncher, ACommandBodyThatThrowsAnswersThePageAndTheLauncherGoesOn) {
  testing::TempDir dir("throwing-calls-");
  const std::filesystem::path armed = dir / "armed";
  const testing::RefusedPort refusing;
  LaunchOptions options = real_launcher();
  options.environment = {{"LD_PRELOAD", THROWING_CALLS},
                         {"LAUNCHER_TEST_THROW_ARMED", armed.string()},
                         {"VQ_LAUNCHER_UPDATE_URL", refusing.url() + "/manifest.json"}};
  auto started = PageDriver::launch(options);
  ASSERT_TRUE(started.ok()) << started.error().message;
  PageDriver& page = *started.value();
  testing::write_text(armed, "");

  EXPECT_EQ(invoke(page, "'check_self_update'"),
            R"({"err":"Command check_self_update failed: std::bad_alloc","type":"string"})");
  EXPECT_EQ(invoke(page, "'auth_storage_self_check'"),
            R"({"err":"Command auth_storage_self_check failed: std::bad_alloc","type":"string"})");
  EXPECT_EQ(invoke(page, "'launcher_platform'"), R"({"ok":{"os":"linux"}})");
  std::filesystem::remove(armed);
  auto refused = invoke(page, "'check_self_update'");
  EXPECT_NE(refused.find("Failed to fetch update manifest: error sending request for url"), std::string::npos)
      << refused;
}

// A field of /proc/PID/status in bytes (VmHWM, VmRSS).
std::uint64_t status_bytes(pid_t pid, std::string_view field) { return testing::status_kib(field, pid) * 1024; }

// Sets the process's peak resident memory back to what it holds now, so that
// the next peak belongs to what follows; answers that starting figure.
std::uint64_t reset_peak_memory(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  return status_bytes(pid, "VmRSS");
}

// A JSON reply read whole that is endless, or just past the bound, fails
// with the request's read-failure text and the next command is answered. The
// launcher's peak memory while the command runs grows by no more than the
// bound and a margin. The peak is set back just before the command, so what
// the page did before (start-up, rendering) does not count.
TEST(RealLauncher, AnEndlessReplyFailsTheRequestWithinBoundedMemory) {
#if defined(LAUNCHER_TSAN) || defined(LAUNCHER_ASAN)
  // A sanitizer's shadow memory grows with every byte the launcher touches,
  // and AddressSanitizer keeps freed memory aside before reusing it.
  GTEST_SKIP() << "the resident memory of a sanitizer build says nothing of the bound";
#endif
  const std::string past(std::size_t{16} << 20 | 1, ' ');
  // The page's own start-up check gets the small reply every time, so that
  // only the command's request meets the large one.
  std::atomic<int> requests{0};
  auto small = [](httplib::Response& res) { res.set_content("{", "application/json"); };
  // Declared after what its handlers use, so that it stops before they go.
  testing::LoopbackServer server;
  httplib::Server& site = server.http();
  site.Get("/small.json", [&](const httplib::Request&, httplib::Response& res) { small(res); });
  site.Get("/past.json", [&](const httplib::Request&, httplib::Response& res) {
    if (requests++ == 0) return small(res);
    res.set_content(past, "application/json");
  });
  site.Get("/endless.json", [&](const httplib::Request&, httplib::Response& res) {
    if (requests++ == 0) return small(res);
    res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
      static const std::string piece = "{\"version\":\"" + std::string(65536, '9');
      return sink.write(piece.data(), piece.size());
    });
  });
  server.listen();
  const std::string base = server.base_url();

  for (const char* path : {"/small.json", "/past.json", "/endless.json"}) {
    requests = 0;
    LaunchOptions options = real_launcher();
    options.environment = {{"VQ_LAUNCHER_UPDATE_URL", base + path}};
    auto started = PageDriver::launch(options);
    ASSERT_TRUE(started.ok()) << started.error().message;
    PageDriver& page = *started.value();
    // The page's own start-up check has failed on the small reply.
    EXPECT_TRUE(page.wait_until("document.body.innerText.includes('Failed to parse update manifest')").ok());
    const std::string cause = std::string_view(path) == "/small.json"
                                  ? "error decoding response body"
                                  : "error reading response body for url (" + base + path + ")";
    const std::uint64_t before = reset_peak_memory(page.pid());
    EXPECT_EQ(invoke(page, "'check_self_update'"),
              "{\"err\":\"Failed to parse update manifest: " + cause + "\",\"type\":\"string\"}");
    EXPECT_EQ(invoke(page, "'launcher_platform'"), R"({"ok":{"os":"linux"}})");
    const std::uint64_t peak = status_bytes(page.pid(), "VmHWM");
    const double grown = (static_cast<double>(peak) - static_cast<double>(before)) / 1048576.0;
    std::printf("%s: peak resident memory %.1f MiB, %+.1f MiB while the command ran\n", path, peak / 1048576.0, grown);
    // While the buffer grows past 8 MiB to the 16 MiB bound its old half is
    // still held, and curl keeps its own receive buffer: the margin is
    // another 24 MiB.
    EXPECT_LT(peak, before + (std::uint64_t{16} << 20) + (std::uint64_t{24} << 20)) << path << ": grew " << grown << " MiB";
  }
}

TEST(RealLauncher, ExitsWith101WhenTheApplicationCannotRun) {
  // No display to open: start-up stops before any window exists.
  const auto ran =
      testing::ChildProcess::run({.argv = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", LAUNCHER_PROGRAM}});
  ASSERT_EQ(ran.exit.failure, "");
  EXPECT_EQ(ran.exit, 101);
  EXPECT_EQ(ran.err.rfind("error while running launcher application: ", 0), 0u) << ran.err;
}

// Runs a command line (arguments split like a shell would) and answers its
// standard output.
std::string run(const std::string& command_line) {
  gchar** words = nullptr;
  EXPECT_TRUE(g_shell_parse_argv(command_line.c_str(), nullptr, &words, nullptr)) << command_line;
  std::vector<std::string> argv;
  for (gchar** word = words; word && *word; ++word) argv.emplace_back(*word);
  g_strfreev(words);
  const auto ran = testing::ChildProcess::run({.argv = std::move(argv)});
  std::cerr << ran.err;
  EXPECT_EQ(ran.exit, 0) << command_line;
  return ran.out;
}

// A stand-in system browser: the default handler of every scheme the opener
// may use, which writes each address it is given to `log`, one a line.
std::filesystem::path install_fake_browser() {
  namespace fs = std::filesystem;
  fs::path data = std::getenv("XDG_DATA_HOME"), config = std::getenv("XDG_CONFIG_HOME");
  fs::path log = data / "opened-urls.txt";
  fs::create_directories(data / "applications");
  fs::create_directories(config);
  fs::path script = data / "fake-browser";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  std::ofstream(data / "applications" / "fake-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=" << script.string() << " %u\n"
      << "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;"
         "x-scheme-handler/ftp;x-scheme-handler/file;\n";
  std::ofstream list(config / "mimeapps.list");
  list << "[Default Applications]\n";
  for (const char* scheme : {"http", "https", "mailto", "tel", "ftp", "file"})
    list << "x-scheme-handler/" << scheme << "=fake-browser.desktop\n";
  return log;
}

using testing::read_text;

TEST(RealLauncher, WindowIsCentredAndMovesWithThePointerFromTheLastPress) {
  if (testing::wayland_session()) GTEST_SKIP() << "a Wayland compositor places the window itself";
  auto started = PageDriver::launch(real_launcher());
  ASSERT_TRUE(started.ok()) << started.error().message;
  PageDriver& page = *started.value();

  // The harness's screen is 1600 x 1000; there is no window manager.
  testing::ScreenRect before = page.window_rect().value();
  EXPECT_EQ(before.width, 1224);
  EXPECT_EQ(before.height, 731);
  EXPECT_EQ(before.x, (1600 - 1224) / 2);
  EXPECT_NEAR(before.y, (1000 - 731) / 2, 1);
  EXPECT_EQ(page.evaluate("[innerWidth, innerHeight]").value(), "[1224,731]");

  // A handle that asks for the drag on a press, as the page's top bar does.
  ASSERT_TRUE(page.evaluate(R"((() => {
      const handle = document.createElement('div');
      handle.style.cssText = 'position:fixed;left:0;top:0;width:60px;height:60px;z-index:2147483647';
      document.body.appendChild(handle);
      handle.addEventListener('mousedown', (e) => {
        e.preventDefault();
        window.__LAUNCHER__.core.invoke('start_window_drag').then(v => { window.dragAnswer = {ok: v}; },
                                                                  e => { window.dragAnswer = {err: e}; });
      });
      return true; })())")
                  .ok());
  run("xdotool mousemove " + std::to_string(before.x + 20) + " " + std::to_string(before.y + 20));
  run("xdotool mousedown 1");
  ASSERT_TRUE(page.wait_until("window.dragAnswer").ok());
  EXPECT_EQ(page.evaluate("window.dragAnswer").value(), R"({"ok":null})");
  for (int step = 1; step <= 10; ++step) {
    run("xdotool mousemove " + std::to_string(before.x + 20 + step * 15) + " " +
        std::to_string(before.y + 20 + step * 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  run("xdotool mouseup 1");
  // The window follows the pointer's last place once the X server has
  // passed the motions on; on a busy machine that may take a while.
  testing::ScreenRect after = page.window_rect().value();
  testing::eventually(
      [&] {
        after = page.window_rect().value();
        return after.x - before.x == 150 && after.y - before.y == 100;
      },
      std::chrono::seconds(20));
  EXPECT_EQ(after.x - before.x, 150);
  EXPECT_EQ(after.y - before.y, 100);
}

// The launcher started with its standard error going to `log`.
LaunchOptions real_launcher_logging_to(const std::filesystem::path& log) {
  LaunchOptions options = real_launcher();
  options.program = "/bin/sh";
  options.arguments = {"-c", "exec \"$0\" 2>\"$1\"", LAUNCHER_PROGRAM, log.string()};
  return options;
}

std::filesystem::path session_file(const std::string& name) {
  const char* root = std::getenv("LAUNCHER_TEST_ROOT");
  return std::filesystem::path(root ? root : std::filesystem::temp_directory_path().string()) / name;
}

TEST(RealLauncher, WindowCarriesItsTitleFixedSizeAndNoDecorations) {
  const bool wayland = testing::wayland_session();
  const std::filesystem::path log = session_file("window-properties.log");
  LaunchOptions options = real_launcher_logging_to(log);
  // Under Wayland the client's requests to the compositor are what it says
  // about its window: the client library logs each of them.
  if (wayland) options.environment.push_back({"WAYLAND_DEBUG", "client"});
  auto started = PageDriver::launch(options);
  ASSERT_TRUE(started.ok()) << started.error().message;
  PageDriver& page = *started.value();

  // The window on the screen is the page alone: no title bar, no frame.
  auto rect = page.window_rect();
  ASSERT_TRUE(rect.ok()) << rect.error().message;
  EXPECT_EQ(rect->width, 1224);
  EXPECT_EQ(rect->height, 731);
  EXPECT_EQ(page.evaluate("[innerWidth, innerHeight]").value(), "[1224,731]");

  if (wayland) {
    const std::string requests = read_text(log);
    EXPECT_NE(requests.find(".set_title(\"Launcher\")"), std::string::npos);
    // Not resizable: the smallest and the largest size are the same.
    EXPECT_NE(requests.find(".set_min_size(1224, 731)"), std::string::npos);
    EXPECT_NE(requests.find(".set_max_size(1224, 731)"), std::string::npos);
    EXPECT_NE(requests.find(".set_window_geometry(0, 0, 1224, 731)"), std::string::npos);
    // No decoration drawn by the client nor asked of the compositor.
    EXPECT_EQ(requests.find("decoration"), std::string::npos);
  } else {
    std::string id = run("xdotool search --onlyvisible --pid " + std::to_string(page.pid()));
    id = id.substr(0, id.find('\n'));
    const std::string props = run("xprop -id " + id + " _NET_WM_NAME WM_NORMAL_HINTS _MOTIF_WM_HINTS");
    EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \"Launcher\""), std::string::npos) << props;
    EXPECT_NE(props.find("program specified minimum size: 1224 by 731"), std::string::npos) << props;
    EXPECT_NE(props.find("program specified maximum size: 1224 by 731"), std::string::npos) << props;
    // Motif hints with only the decorations flag set, and no decorations.
    EXPECT_NE(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0,"), std::string::npos) << props;
  }
  auto shot = page.screenshot(artifact("real-launcher-window-properties"));
  EXPECT_TRUE(shot.ok()) << (shot.ok() ? "" : shot.error().message);
}

// Records in the page every start_window_drag the bridge sends and its
// answer, and every mouse press with what it landed on.
constexpr const char* kRecordDrags = R"((() => {
  const channel = window.webkit.messageHandlers.launcher;
  const post = channel.postMessage;
  window.drags = [];
  channel.postMessage = function (message) {
    const sent = post.call(this, message);
    if (JSON.parse(message).command === 'start_window_drag') {
      const drag = {answered: false};
      window.drags.push(drag);
      sent.then(() => { drag.answered = true; }, (e) => { drag.answered = true; drag.error = String(e); });
    }
    return sent;
  };
  window.presses = [];
  window.moves = 0;
  window.addEventListener('mousemove', () => { window.moves++; }, true);
  window.addEventListener('mousedown', (e) => { window.presses.push(e.target.closest('a, button') ? 'control' : 'bar'); }, true);
  // A press on a link that moves would start dragging the link itself;
  // that is not what is watched here.
  window.addEventListener('dragstart', (e) => e.preventDefault(), true);
  // Without its site the launcher reports errors in modals, whose backdrop
  // covers the top bar; they stay out of the way.
  const style = document.createElement('style');
  style.textContent = '.modal-backdrop { display: none !important; }';
  document.head.appendChild(style);
  return true;
})())";

TEST(RealLauncher, PressOnTheTopBarMovesTheWindowAndOneOnItsLinksOrButtonsDoesNot) {
  auto started = PageDriver::launch(real_launcher());
  ASSERT_TRUE(started.ok()) << started.error().message;
  PageDriver& page = *started.value();
  ASSERT_TRUE(page.wait_until("document.querySelector('header.topbar a')").ok());
  ASSERT_TRUE(page.evaluate(kRecordDrags).ok());
  auto place = page.window_rect();
  ASSERT_TRUE(place.ok()) << place.error().message;

  // Page points of the top bar: its empty middle, a link and a button.
  auto point = [&](const char* selector) {
    auto r = page.evaluate(std::string("(() => { const b = document.querySelector(\"") + selector +
                           "\").getBoundingClientRect(); return [Math.round(b.x + b.width / 2), "
                           "Math.round(b.y + b.height / 2)]; })()");
    EXPECT_TRUE(r.ok()) << selector;
    int x = 0, y = 0;
    if (r.ok()) std::sscanf(r->c_str(), "[%d,%d]", &x, &y);
    return std::pair{x, y};
  };
  const auto bar = point("header.topbar");
  struct Case {
    const char* name;
    std::pair<int, int> at;
    bool moves;
  } cases[] = {
      {"a link", point("header.topbar nav a"), false},
      {"a button", point("header.topbar button"), false},
      {"the bar between them", bar, true},
  };
  // Towards the middle of the screen, so the window stays on it.
  const int dx = place->x + place->width / 2 < 800 ? 150 : -150;
  const int dy = place->y + place->height / 2 < 500 ? 100 : -100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = page.window_rect();
    ASSERT_TRUE(before.ok()) << before.error().message;
    const int x = before->x + c.at.first, y = before->y + c.at.second;
    // Under Wayland the window's place is seen only in the compositor's
    // output: the captures before and after the drag are kept.
    const bool keep_screens = c.moves && testing::wayland_session();
    if (keep_screens) {
      ASSERT_TRUE(testing::capture_screen(artifact("real-launcher-top-bar-drag-screen-before")).ok());
    }
    // The press comes once the page has seen the pointer over it: a
    // compositor sends a surface its pointer's presses only after the
    // pointer has entered it.
    const std::string moves = page.evaluate("window.moves").value();
    run("xdotool mousemove " + std::to_string(x + 1) + " " + std::to_string(y) + " mousemove " + std::to_string(x) +
        " " + std::to_string(y));
    ASSERT_TRUE(page.wait_until("window.moves > " + moves).ok());
    const std::string presses = page.evaluate("window.presses.length").value();
    run("xdotool mousedown 1");
    ASSERT_TRUE(page.wait_until("window.presses.length > " + presses).ok());
    EXPECT_EQ(page.evaluate("window.presses.at(-1)").value(), c.moves ? "\"bar\"" : "\"control\"");
    // The press's own handlers have run by now; a drag they asked for has
    // been sent. Its answer comes before the pointer moves.
    if (c.moves) {
      ASSERT_TRUE(page.wait_until("window.drags.length === 1 && window.drags[0].answered").ok());
      EXPECT_EQ(page.evaluate("window.drags[0].error ?? null").value(), "null");
    } else {
      EXPECT_EQ(page.evaluate("window.drags.length").value(), "0");
    }
    for (int step = 1; step <= 10; ++step) {
      run("xdotool mousemove " + std::to_string(x + step * dx / 10) + " " + std::to_string(y + step * dy / 10));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run("xdotool mouseup 1");
    const int want_x = before->x + (c.moves ? dx : 0), want_y = before->y + (c.moves ? dy : 0);
    auto after = page.window_rect();
    testing::eventually(
        [&] {
          after = page.window_rect();
          return !after.ok() || (after->x == want_x && after->y == want_y);
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(after.ok()) << after.error().message;
    EXPECT_EQ(after->x - before->x, want_x - before->x);
    EXPECT_EQ(after->y - before->y, want_y - before->y);
    EXPECT_EQ(after->width, 1224);
    EXPECT_EQ(after->height, 731);
    if (keep_screens) {
      ASSERT_TRUE(testing::capture_screen(artifact("real-launcher-top-bar-drag-screen-after")).ok());
      auto first = testing::find_window_in_capture(artifact("real-launcher-top-bar-drag-screen-before"));
      auto second = testing::find_window_in_capture(artifact("real-launcher-top-bar-drag-screen-after"));
      ASSERT_TRUE(first.ok() && second.ok());
      EXPECT_EQ(second->x - first->x, dx);
      EXPECT_EQ(second->y - first->y, dy);
    }
  }
  auto shot = page.screenshot(artifact("real-launcher-after-top-bar-drag"));
  EXPECT_TRUE(shot.ok()) << (shot.ok() ? "" : shot.error().message);
}

// A weston without any seat (no pointer, no keyboard), on a socket of its own
// in the session's runtime folder; it ends with the object.
class SeatlessCompositor {
 public:
  SeatlessCompositor()
      : weston_({.argv = {"weston", "--backend=headless-backend.so", "--socket=wayland-seatless", "--width=1600",
                          "--height=1000", "--no-config"},
                 .out = testing::Output::discard(),
                 .err = testing::Output::discard()}) {
    if (!weston_.start_error().empty()) {
      error_ = "cannot start weston: " + weston_.start_error();
      return;
    }
    const std::string runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
    const std::filesystem::path socket = std::filesystem::path(runtime) / "wayland-seatless";
    testing::eventually([&] { return !weston_.running() || std::filesystem::exists(socket); });
    if (!weston_.running()) error_ = "weston ended before it opened its socket";
    else if (!std::filesystem::exists(socket)) error_ = "weston opened no socket";
  }
  ~SeatlessCompositor() {
    if (weston_.signal(SIGTERM)) weston_.wait();
  }
  const std::string& error() const { return error_; }

 private:
  testing::ChildProcess weston_;
  std::string error_;
};

TEST(RealLauncher, RunsUnderACompositorWithoutASeatWithoutAskingForAPointer) {
  if (!testing::wayland_session()) GTEST_SKIP() << "runs in the Wayland session";
  SeatlessCompositor compositor;
  ASSERT_EQ(compositor.error(), "");
  const std::filesystem::path log = session_file("seatless.log");
  LaunchOptions options = real_launcher_logging_to(log);
  options.environment.push_back({"WAYLAND_DISPLAY", "wayland-seatless"});
  auto started = PageDriver::launch(options);
  ASSERT_TRUE(started.ok()) << started.error().message;
  PageDriver& page = *started.value();
  EXPECT_EQ(invoke(page, "'launcher_platform'"), R"({"ok":{"os":"linux"}})");
  // No press can come without a pointer; the drag says so.
  EXPECT_EQ(invoke(page, "'start_window_drag'"),
            R"({"err":"Failed to start window drag: no pointer button press to start from","type":"string"})");
  (void)page.evaluate("(window.__LAUNCHER__.core.invoke('close_window'), null)");
  auto status = page.wait_for_exit();
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(status.value(), 0);

  // GTK and WebKit look up the keyboard's keymap when they start, which
  // logs a critical on a display without a seat; nothing else may.
  const std::string keymap = "gdk_seat_get_keyboard: assertion 'GDK_IS_SEAT (seat)' failed";
  std::string others;
  std::istringstream lines(read_text(log));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("CRITICAL") != std::string::npos && line.find(keymap) == std::string::npos) others += line + "\n";
  }
  EXPECT_EQ(others, "");
}

TEST(RealLauncher, OpensOnlyTheListedLinkClicksInTheSystemBrowser) {
  std::filesystem::path log = install_fake_browser();
  auto started = PageDriver::launch(real_launcher());
  ASSERT_TRUE(started.ok()) << started.error().message;
  PageDriver& page = *started.value();

  // Each case clicks a link of its own; the page keeps whether the click was
  // cancelled, then cancels it itself so the webview never navigates.
  struct Case {
    const char* name;
    const char* href;
    const char* target;
    const char* click;  // MouseEvent options
    bool opens;
  } cases[] = {
      {"ctrl-click on https", "https://site.test/ctrl", "", "{ctrlKey: true}", true},
      {"plain click without _blank", "https://site.test/plain", "", "{}", false},
      {"plain click on _blank", "https://site.test/blank", "_blank", "{}", true},
      {"shift-click on http", "http://site.test/shift", "", "{shiftKey: true}", true},
      {"mailto on _blank", "mailto:support@site.test", "_blank", "{}", true},
      {"tel on _blank", "tel:+123456", "_blank", "{}", true},
      {"ftp on _blank", "ftp://site.test/file", "_blank", "{}", false},
      {"file on _blank", "file:///etc/hostname", "_blank", "{}", false},
      {"ctrl with alt", "https://site.test/alt", "", "{ctrlKey: true, altKey: true}", false},
      {"_blank with meta", "https://site.test/meta", "_blank", "{metaKey: true}", false},
      {"middle button", "https://site.test/middle", "_blank", "{button: 1}", false},
      {"cancelled by the page", "https://site.test/cancelled", "_blank", "{cancelledFirst: true}", false},
  };
  ASSERT_TRUE(page.evaluate(R"((() => {
      window.addEventListener('click', (e) => { window.lastCancelled = e.defaultPrevented; e.preventDefault(); });
      window.clickLink = (href, target, options) => {
        const a = document.createElement('a');
        if (href) a.href = href;
        if (target) a.target = target;
        const inner = document.createElement('span');
        a.appendChild(inner);
        document.body.appendChild(a);
        if (options.cancelledFirst) a.addEventListener('click', (e) => e.preventDefault());
        inner.dispatchEvent(new MouseEvent('click', Object.assign({bubbles: true, cancelable: true}, options)));
        a.remove();
        return window.lastCancelled;
      };
      return true; })())")
                  .ok());
  std::string expected_log;
  for (const Case& c : cases) {
    auto cancelled = page.evaluate(std::string("clickLink(") + "'" + c.href + "', '" + c.target + "', " + c.click + ")");
    ASSERT_TRUE(cancelled.ok()) << c.name;
    // The opener cancels exactly the clicks it hands to the system (the
    // page's own cancel shows as well).
    bool page_cancels = std::string(c.click).find("cancelledFirst") != std::string::npos;
    EXPECT_EQ(cancelled.value(), c.opens || page_cancels ? "true" : "false") << c.name;
    if (c.opens) expected_log += std::string(c.href) + "\n";
  }
  // A link without an address is left alone.
  EXPECT_EQ(page.evaluate("clickLink('', '_blank', {})").value(), "false");

  // Handlers start asynchronously, each in a process of its own, so their
  // lines come in any order; wait for every expected one, then a little
  // longer for any that should not have come.
  const auto sorted_lines = [](const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  testing::eventually([&] { return sorted_lines(read_text(log)) == sorted_lines(expected_log); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(sorted_lines(read_text(log)), sorted_lines(expected_log));

  // A plain click on a site link navigates the webview itself; the site's
  // page gets no bridge, and the message channel refuses it.
  testing::LoopbackServer site([](httplib::Server& s) {
    s.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><title>site</title><p>site</p>", "text/html");
    });
  });
  std::string url = site.url("/");
  // The page may be gone before this evaluation's answer comes back.
  (void)page.evaluate("setTimeout(() => { location.href = '" + url + "'; }, 0), true");
  ASSERT_TRUE(page.wait_until("location.href === '" + url + "' && document.readyState === 'complete'").ok());
  EXPECT_EQ(page.evaluate("typeof window.__LAUNCHER__").value(), "\"undefined\"");
  EXPECT_EQ(page.evaluate("window.webkit.messageHandlers.launcher.postMessage(JSON.stringify("
                          "{kind: 'invoke', command: 'launcher_platform', args: '{}'})).then(v => v, e => e.message)")
                .value(),
            "\"launcher commands are only available to the launcher's own page\"");
}

}  // namespace
}  // namespace launcher
