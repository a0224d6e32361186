/*
 * Keeps the last pointer button press seen on a source widget in a PointerPress attached to the
 * window as object data, so that a later drag request can start a window move from that press.
 * track_pointer_presses must run first: it attaches the record, which the window owns, and
 * connects remember_press, which overwrites the record on each single press. start_window_drag
 * reads the record and fails while no press has been recorded. request_centred and close_window
 * are plain requests on the window.
 */
#include "platform/window.h"

#include <gtk/gtk.h>

namespace launcher::window {

namespace {

// Key of the PointerPress record on the window; the same string links the tracking, the handler
// and the drag.
constexpr const char* kLastPressKey = "launcher-last-pointer-press";

struct PointerPress {
  GdkDevice* device = nullptr;  // owned by the display; outlives the window
  guint button = 0;
  gint x_root = 0;
  gint y_root = 0;
  guint32 time = 0;
};

gboolean remember_press(GtkWidget*, GdkEventButton* event, gpointer window) {
  // Only single presses update the record; GTK's double and triple press events leave it as the
  // first press set it.
  if (event->type == GDK_BUTTON_PRESS) {
    auto* press = static_cast<PointerPress*>(g_object_get_data(G_OBJECT(window), kLastPressKey));
    if (press) {
      press->device = gdk_event_get_device(reinterpret_cast<GdkEvent*>(event));
      press->button = event->button;
      press->x_root = static_cast<gint>(event->x_root);
      press->y_root = static_cast<gint>(event->y_root);
      press->time = event->time;
    }
  }
  return FALSE;  // the page still gets the press
}

}  // namespace

void request_centred(GtkWindow* window) {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
  if (seat && gdk_seat_get_pointer(seat)) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
}

void track_pointer_presses(GtkWindow* window, GtkWidget* source) {
  // The window owns the record: the destroy notify deletes it when the window is finalised or when
  // the key is set again, so a second call replaces the record with an empty one.
  g_object_set_data_full(G_OBJECT(window), kLastPressKey, new PointerPress{},
                         [](gpointer p) { delete static_cast<PointerPress*>(p); });
  // Without this mask the widget need not deliver button presses to the handler.
  gtk_widget_add_events(source, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(source, "button-press-event", G_CALLBACK(remember_press), window);
}

Result<void> close_window(GtkWindow* window) {
  if (!window || !GTK_IS_WINDOW(window)) return make_error("the window is already closed");
  gtk_window_close(window);
  return success();
}

Result<void> start_window_drag(GtkWindow* window) {
  const std::string prefix = "Failed to start window drag: ";
  if (!window || !GTK_IS_WINDOW(window)) return make_error(prefix + "the window is already closed");
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  if (!surface || !gtk_widget_get_mapped(GTK_WIDGET(window))) return make_error(prefix + "the window is not shown");
  auto* press = static_cast<PointerPress*>(g_object_get_data(G_OBJECT(window), kLastPressKey));
  // No record means tracking was never set up; button 0 is the default, meaning no press has
  // arrived since.
  if (!press || press->button == 0) return make_error(prefix + "no pointer button press to start from");
  // The press's own device and time let X11 and Wayland servers match the
  // drag to the grab that the press began.
  if (press->device) {
    gdk_window_begin_move_drag_for_device(surface, press->device, static_cast<gint>(press->button), press->x_root,
                                          press->y_root, press->time);
  } else {
    // Without a recorded device the drag is started for GDK's default pointer.
    gdk_window_begin_move_drag(surface, static_cast<gint>(press->button), press->x_root, press->y_root, press->time);
  }
  return success();
}

}  // namespace launcher::window
