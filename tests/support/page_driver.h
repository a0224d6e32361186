#pragma once

// Drives the page of the real launcher program from outside, the way a test
// or a script needs it: start the program, wait until its page has loaded,
// evaluate script in the page and get the value back as JSON, take a
// screenshot of the window, wait for the program to exit.
//
// It goes through WebKit's own remote inspector: the program is started with
// WEBKIT_INSPECTOR_HTTP_SERVER naming a loopback port that the driver holds
// for it (loopback_port.h, its lend use), which WebKit reads by itself; the
// driver connects to the page's inspector socket. The launcher has no code of
// its own for this. When WebKit cannot listen on the port all the same (a
// process that named the port took it first), the driver starts the program
// again on another.
//
// Its parts, one idea a file: the driven program's life (driven_program.h)
// with its standard error (error_tail.h), the inspector's client
// (inspector_client.h) and the screen captures (screen_capture.h); this
// class puts them together.
//
// The program's standard error passes through to the driver's own; when the
// program ends while the driver waits on it, the wait fails at once with its
// exit status and the last lines it wrote there.
//
// The program runs with WEBKIT_DISABLE_COMPOSITING_MODE=1 unless the
// environment given or inherited says otherwise: composited pages do not
// reach the X window under Xvfb, so screenshots would show an empty frame.
// Likewise it runs with http_proxy/https_proxy pointing at a loopback port
// that refuses connections (loopback itself exempt through no_proxy), so the
// page's requests to a compiled-in public site origin never leave the machine.
//
// Needs a display (run under tests/harness/desktop-session.sh --display) and,
// for screenshots, ImageMagick's `import` and `xdotool`.
//
// Under the harness's Wayland session (--wayland: WAYLAND_DISPLAY is set) the
// program runs as a Wayland client: GDK_BACKEND=wayland, and DISPLAY removed
// from its environment so that nothing of it falls back to X11 unseen. The
// driver itself keeps DISPLAY, the Xvfb screen that shows the compositor's
// output: screenshots and the window's place come from there.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "screen_capture.h"

namespace launcher::testing {

struct LaunchOptions {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  // Added to (or replacing in) the driver's own environment.
  std::vector<std::pair<std::string, std::string>> environment;
  // The page to wait for: the first inspectable page whose address starts
  // with this, within `timeout` (a launcher built with a sanitizer took 30 s
  // and more to show it on a busy machine).
  std::string page_prefix = "app://localhost/";
  std::chrono::milliseconds timeout{120000};
  // The inspector's port for the first start; by default one held for it.
  // When WebKit cannot listen on it (another process has it), the program is
  // started again on another port held for it, a few times.
  std::optional<int> inspector_port;
};

class PageDriver {
 public:
  // Starts the program and connects to its page once the page has loaded.
  static Result<std::unique_ptr<PageDriver>> launch(const LaunchOptions& options);

  ~PageDriver();  // ends the program if it still runs
  PageDriver(const PageDriver&) = delete;
  PageDriver& operator=(const PageDriver&) = delete;

  // Evaluates `expression` in the page; a promise is awaited. Answers the
  // value as JSON text (undefined as null). A thrown error or a rejected
  // promise fails with its text.
  Result<std::string> evaluate(std::string_view expression,
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

  // Evaluates `expression` until it is truthy.
  Result<void> wait_until(std::string_view expression,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

  // Saves a PNG of the program's window.
  Result<void> screenshot(const std::filesystem::path& png);

  // Where the program's window is on the screen. Under X11 the window system
  // says; a Wayland client cannot learn its place, so under Wayland it is
  // found in a capture of the compositor's output.
  Result<ScreenRect> window_rect();

  // Waits for the program to end; answers its exit status (128 + signal when
  // a signal ended it).
  Result<int> wait_for_exit(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

  pid_t pid() const;
  // The port the program's inspector listens on.
  int inspector_port() const;

 private:
  struct Impl;
  PageDriver();
  std::unique_ptr<Impl> impl_;
};

}  // namespace launcher::testing
