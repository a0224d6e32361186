/*
 * Checks a URL's scheme against a fixed allow-list and hands only accepted URLs to the desktop's
 * default handler for the parent window; a refused scheme or a handler failure both come back as
 * error results.
 */
#include "lib/url_opener.h"

#include <gtk/gtk.h>

#include <string>

#include "platform/ascii.h"
#include "platform/glib_ptr.h"

namespace launcher {

bool is_openable_url(std::string_view url) {
  std::string text(url);
  GCharsPtr scheme(g_uri_parse_scheme(text.c_str()));
  // A string without a scheme, such as "page.html", is refused.
  if (!scheme) return false;
  const std::string lower = ascii_lower(scheme.get());
  return lower == "http" || lower == "https" || lower == "mailto" || lower == "tel";
}

Result<void> open_url(GtkWindow* parent, std::string_view url) {
  std::string text(url);
  if (!is_openable_url(text)) {
    return make_error("Not allowed to open " + text + ": only http, https, mailto and tel addresses open outside the launcher");
  }
  GErrorSlot error;
  if (!gtk_show_uri_on_window(parent, text.c_str(), GDK_CURRENT_TIME, error.out())) {
    return make_error("Failed to open " + text + ": " + error.message_or("no handler"));
  }
  return success();
}

}  // namespace launcher
