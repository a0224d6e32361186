// The launcher's window as it first reaches the screen, before its page has
// painted: it is already in the page's dark background colour, so a start
// shows no light surface.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "lib/run.h"
#include "lib/settings.h"
#include "lib/shell.h"

namespace launcher {
namespace {

using Clock = std::chrono::steady_clock;

template <class Done>
bool iterate_until(Done done, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(ShellFirstFrame, TheWindowIsDarkBeforeThePagePaints) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
  auto settings = build_app_settings();
  ASSERT_TRUE(settings.ok()) << settings.error().message;
  const int width = settings->window.width, height = settings->window.height;
  Shell shell(std::move(settings).value());
  auto client = http::Client::build(http::shared_client_options());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(shell.start(make_setup_hook(std::move(client).value())).ok());

  // Until its load is committed the page cannot have painted anything.
  bool committed = false;
  g_signal_connect(shell.web_view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                     if (e == WEBKIT_LOAD_COMMITTED) *static_cast<bool*>(d) = true;
                   }),
                   &committed);
  bool drawn = false;
  g_signal_connect_after(shell.window(), "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer d) -> gboolean {
                           *static_cast<bool*>(d) = true;
                           return FALSE;
                         }),
                         &drawn);
  ASSERT_TRUE(iterate_until([&] { return drawn; })) << "the window was never drawn";
  // What the window system holds of the window once GTK has drawn it.
  gdk_display_sync(gdk_display_get_default());
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(shell.window()));
  GdkPixbuf* frame = gdk_pixbuf_get_from_window(window, 0, 0, width, height);
  const bool before_page = !committed;
  ASSERT_NE(frame, nullptr);
  ASSERT_TRUE(before_page) << "the page loaded before the window's first frame could be captured";

  // Every pixel is dark: no channel above 0x20 (the page's colour is #131110).
  const int channels = gdk_pixbuf_get_n_channels(frame), stride = gdk_pixbuf_get_rowstride(frame);
  const guchar* pixels = gdk_pixbuf_get_pixels(frame);
  int light = 0, brightest = 0;
  for (int y = 0; y < gdk_pixbuf_get_height(frame); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(frame); ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      const int value = std::max({p[0], p[1], p[2]});
      brightest = std::max(brightest, value);
      if (value > 0x20) ++light;
    }
  }
  if (light) {
    gchar* path = g_build_filename(LAUNCHER_ARTIFACTS, "first-frame.png", nullptr);
    gdk_pixbuf_save(frame, path, "png", nullptr, nullptr);
    g_free(path);
  }
  EXPECT_EQ(light, 0) << "light pixels in the first frame; the brightest channel is " << brightest;
  g_object_unref(frame);

  gtk_widget_destroy(GTK_WIDGET(shell.window()));
  iterate_until([] { return false; }, std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace launcher
