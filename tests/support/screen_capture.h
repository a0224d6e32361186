#pragma once

// Screen captures under the harness's display, for the page driver and for
// tests that look at the screen themselves. They use ImageMagick's `import`
// and `convert` and `xdotool`.
//
// Under the harness's Wayland session (--wayland: WAYLAND_DISPLAY is set)
// DISPLAY is the Xvfb screen that shows the compositor's output: captures
// and a window's place come from there.

#include <sys/types.h>

#include <filesystem>

#include "platform/result.h"

namespace launcher::testing {

// True under the harness's Wayland session.
bool wayland_session();

struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Saves a PNG of the whole screen of DISPLAY; under Wayland, of the
// compositor's output on it.
Result<void> capture_screen(const std::filesystem::path& png);

// The place of the one window of a screen capture: the bounding box of the
// rows and columns that differ from the background (the colour of most of
// the capture's corners) in many pixels, so a pointer drawn on the
// background does not count.
Result<ScreenRect> find_window_in_capture(const std::filesystem::path& png);

// Saves a PNG of the window of process `pid` (under X11 found by the process
// id GTK records on it; under Wayland, the window found in a capture of the
// compositor's output).
Result<void> capture_window(pid_t pid, const std::filesystem::path& png);

// Where the window of process `pid` is on the screen. Under X11 the window
// system says; a Wayland client cannot learn its place, so under Wayland it is
// found in a capture of the compositor's output.
Result<ScreenRect> find_window(pid_t pid);

}  // namespace launcher::testing
