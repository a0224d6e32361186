#include "lib/url_opener.h"

#include <gtk/gtk.h>

#include <string>

namespace launcher {

bool is_openable_url(std::string_view url) {
  std::string text(url);
  gchar* scheme = g_uri_parse_scheme(text.c_str());
  if (!scheme) return false;
  std::string lower(scheme);
  g_free(scheme);
  for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
  return lower == "http" || lower == "https" || lower == "mailto" || lower == "tel";
}

Result<void> open_url(GtkWindow* parent, std::string_view url) {
  std::string text(url);
  if (!is_openable_url(text)) {
    return make_error("Not allowed to open " + text + ": only http, https, mailto and tel addresses open outside the launcher");
  }
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(parent, text.c_str(), GDK_CURRENT_TIME, &error)) {
    std::string cause = error ? error->message : "no handler";
    if (error) g_error_free(error);
    return make_error("Failed to open " + text + ": " + cause);
  }
  return success();
}

}  // namespace launcher
