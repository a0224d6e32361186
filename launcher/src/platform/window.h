#pragma once

// The window requests of the page's commands: closing the window and moving
// it with the pointer. The window has no system title bar, so the page draws
// its own and asks for these.

#include <string_view>

#include "platform/result.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;

namespace launcher::window {

// The operating system the launcher is built for, as the page is told.
inline constexpr std::string_view kOperatingSystem = "linux";

// Asks for `window` to be centred on the screen. GTK centres a window on the
// monitor under the pointer; on a display without a pointer (a Wayland
// compositor without a seat, say) the window system places the window
// itself, as Wayland compositors always do.
void request_centred(GtkWindow* window);

// Remembers the last pointer button press on `source` (the webview) for
// `window`, so that a drag the page asks for starts from that press.
void track_pointer_presses(GtkWindow* window, GtkWidget* source);

// Closes `window` as if the player had closed it through the window manager.
// Nothing vetoes the close.
Result<void> close_window(GtkWindow* window);

// Starts moving `window` with the pointer from its last button press; the
// window follows the pointer until the button is released. Fails with
// "Failed to start window drag: " and the reason.
Result<void> start_window_drag(GtkWindow* window);

}  // namespace launcher::window
