#include "platform/folder_picker.h"

#include <gio/gio.h>

#include <memory>
#include <string>
#include <variant>

#include "platform/glib_ptr.h"
#include "platform/utf8.h"

namespace launcher::folder_picker {

namespace {

struct Cancelled {};
struct Unavailable {};
using Outcome = std::variant<std::string, Cancelled, Unavailable>;

std::optional<std::string> path_from_uri(const char* uri) {
  GCharsPtr filename(g_filename_from_uri(uri, nullptr, nullptr));
  if (!filename) return std::nullopt;
  return std::string(filename.get());
}

// The portal's answer to one request.
struct PortalWait {
  GMainContext* context = nullptr;
  bool answered = false;
  guint32 response = 2;
  std::optional<std::string> path;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
  auto* wait = static_cast<PortalWait*>(data);
  guint32 response = 2;
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &response, &results);
  GVariantPtr results_owner(results);
  wait->response = response;
  if (response == 0) {
    const gchar** uris = nullptr;
    if (g_variant_lookup(results, "uris", "^a&s", &uris)) {
      if (uris && uris[0]) wait->path = path_from_uri(uris[0]);
      g_free(uris);
    }
  }
  wait->answered = true;
  g_main_context_wakeup(wait->context);
}

// The request object path the portal uses for our token, so the signal is
// subscribed before the call and no early answer is missed.
std::string request_path(GDBusConnection* bus, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(bus) ? g_dbus_connection_get_unique_name(bus) + 1 : "";
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
}

Outcome pick_with_portal() {
  GErrorSlot error;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!bus) return Unavailable{};

  static unsigned counter = 0;
  std::string token = "launcher_folder_" + std::to_string(g_random_int()) + "_" + std::to_string(++counter);

  // The answer arrives as a signal; it is dispatched on a context of our own
  // while the main loop stands still.
  GMainContextPtr context_owner(g_main_context_new());
  GMainContext* context = context_owner.get();
  g_main_context_push_thread_default(context);
  PortalWait wait;
  wait.context = context;
  // Any sender: the signal carries the portal's unique name, not the
  // well-known one; the object path alone identifies our request.
  guint subscription = g_dbus_connection_signal_subscribe(
      bus.get(), nullptr, "org.freedesktop.portal.Request", "Response", request_path(bus.get(), token).c_str(),
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, &wait, nullptr);

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(TRUE));
  GVariantPtr handle(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.FileChooser", "OpenFile", g_variant_new("(ssa{sv})", "", "", &options),
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, error.out()));

  Outcome outcome = Unavailable{};
  if (handle) {
    // The portal may answer on another path than the one predicted (older
    // versions ignore the token); follow the path it returned.
    const gchar* actual = nullptr;
    g_variant_get(handle.get(), "(&o)", &actual);
    guint second = 0;
    if (actual && request_path(bus.get(), token) != actual) {
      second = g_dbus_connection_signal_subscribe(bus.get(), nullptr,
                                                  "org.freedesktop.portal.Request", "Response", actual, nullptr,
                                                  G_DBUS_SIGNAL_FLAGS_NONE, on_response, &wait, nullptr);
    }
    while (!wait.answered && !g_dbus_connection_is_closed(bus.get())) g_main_context_iteration(context, TRUE);
    if (second) g_dbus_connection_signal_unsubscribe(bus.get(), second);
    if (!wait.answered) outcome = Unavailable{};
    else if (wait.response == 0 && wait.path) outcome = *wait.path;
    else if (wait.response == 1 || wait.response == 0) outcome = Cancelled{};
    else outcome = Unavailable{};
  }
  g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  return outcome;
}

Outcome pick_with_zenity() {
  const gchar* argv[] = {"zenity", "--file-selection", "--directory", nullptr};
  gchar* out = nullptr;
  gint status = 0;
  GErrorSlot error;
  gboolean ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                              static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                              nullptr, &out, nullptr, &status, error.out());
  GCharsPtr out_owner(out);
  std::string output = out ? out : "";
  if (!ran) return Unavailable{};
  if (!g_spawn_check_wait_status(status, nullptr)) return Cancelled{};
  // zenity ends its answer with one line feed.
  if (!output.empty() && output.back() == '\n') output.pop_back();
  // zenity answers an absolute path; for a folder whose name is not UTF-8 it
  // prints "(null)", which names no folder.
  if (output.empty() || output.front() != '/') return Cancelled{};
  return output;
}

}  // namespace

std::optional<std::string> pick_folder() {
  Outcome outcome = pick_with_portal();
  if (std::holds_alternative<Unavailable>(outcome)) outcome = pick_with_zenity();
  if (auto* path = std::get_if<std::string>(&outcome)) return utf8_lossy(*path);
  return std::nullopt;
}

}  // namespace launcher::folder_picker
