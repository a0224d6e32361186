#include "platform/folder_picker.h"

#include <gio/gio.h>

#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "platform/glib_ptr.h"
#include "platform/utf8.h"

namespace launcher::folder_picker {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
// The portal's back ends (its GTK one, its GNOME one, ...) own names below
// this prefix; each exports the request under the portal's own handle.
constexpr const char* kBackEndPrefix = "org.freedesktop.impl.portal.desktop.";
constexpr const char* kBackEndRequestInterface = "org.freedesktop.impl.portal.Request";
// How long the bus may take to list its names once the portal has gone.
constexpr gint kListNamesMilliseconds = 2000;

std::optional<std::string> path_from_uri(const char* uri) {
  GCharsPtr filename(g_filename_from_uri(uri, nullptr, nullptr));
  if (!filename) return std::nullopt;
  return std::string(filename.get());
}

// The request object path the portal uses for our token, so the signal is
// subscribed before the call and no early answer is missed.
std::string request_path(GDBusConnection* bus, const std::string& token) {
  const gchar* unique = g_dbus_connection_get_unique_name(bus);
  std::string sender = unique ? unique + 1 : "";
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
}

// zenity answers an absolute path followed by one line feed; for a folder
// whose name is not UTF-8 it prints "(null)", which names no folder.
Answer zenity_answer(std::string output) {
  if (!output.empty() && output.back() == '\n') output.pop_back();
  if (output.empty() || output.front() != '/') return std::nullopt;
  return output;
}

// One open chooser. Every call and subscription it starts keeps it alive
// through a reference of its own, so that a late callback (a reply after the
// answer, a signal while unsubscribing) finds it still there.
class Pick : public std::enable_shared_from_this<Pick> {
 public:
  Pick(std::function<void(Answer)> done, std::chrono::milliseconds open_file_bound)
      : done_(std::move(done)), open_file_bound_(open_file_bound) {}

  void start() { g_bus_get(G_BUS_TYPE_SESSION, nullptr, &Pick::on_bus, keep()); }

 private:
  using Ref = std::shared_ptr<Pick>;
  gpointer keep() { return new Ref(shared_from_this()); }
  static Ref take(gpointer box) {
    Ref* ref = static_cast<Ref*>(box);
    Ref out = std::move(*ref);
    delete ref;
    return out;
  }
  static void release(gpointer box) { delete static_cast<Ref*>(box); }
  static Pick& of(gpointer box) { return **static_cast<Ref*>(box); }

  static void on_bus(GObject*, GAsyncResult* result, gpointer box) {
    Ref self = take(box);
    self->bus_.reset(g_bus_get_finish(result, nullptr));
    if (!self->bus_) return self->ask_zenity();
    self->open_file();
  }

  void open_file() {
    static unsigned counter = 0;
    const std::string token = "launcher_folder_" + std::to_string(g_random_int()) + "_" + std::to_string(++counter);
    predicted_path_ = request_path(bus_.get(), token);
    subscribe(predicted_path_);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(TRUE));
    GObjectPtr<GDBusMessage> call(
        g_dbus_message_new_method_call(kPortalName, kPortalPath, "org.freedesktop.portal.FileChooser", "OpenFile"));
    g_dbus_message_set_body(call.get(), g_variant_new("(ssa{sv})", "", "", &options));
    // Sent as a message rather than a plain call: its reply names the
    // portal's own connection, which is watched while the request is open.
    g_dbus_connection_send_message_with_reply(bus_.get(), call.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                              static_cast<gint>(open_file_bound_.count()), nullptr, nullptr,
                                              &Pick::on_open_file, keep());
  }

  static void on_open_file(GObject*, GAsyncResult* result, gpointer box) {
    Ref self = take(box);
    GErrorSlot error;
    GObjectPtr<GDBusMessage> reply(
        g_dbus_connection_send_message_with_reply_finish(self->bus_.get(), result, error.out()));
    if (self->finished_) return;
    const bool refused = !reply || g_dbus_message_get_message_type(reply.get()) == G_DBUS_MESSAGE_TYPE_ERROR;
    GVariant* body = refused ? nullptr : g_dbus_message_get_body(reply.get());
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(o)"))) {
      // No dialog was shown: the portal is missing, refused the call or did
      // not answer in time. A late portal must not show one after zenity's.
      if (!reply) self->close_request(self->predicted_path_);
      self->unsubscribe();
      return self->ask_zenity();
    }
    // The portal may answer on another path than the one predicted (older
    // versions ignore the token); follow the path it returned.
    const gchar* actual = nullptr;
    g_variant_get(body, "(&o)", &actual);
    if (actual && self->predicted_path_ != actual) self->subscribe(actual);
    self->handle_ = actual ? actual : self->predicted_path_;
    // Its connection ends when its process does: then no answer can come.
    const gchar* portal = g_dbus_message_get_sender(reply.get());
    if (portal) {
      self->watch_ = g_bus_watch_name_on_connection(self->bus_.get(), portal, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                                    &Pick::on_portal_gone, self->keep(), &Pick::release);
    }
  }

  void subscribe(const std::string& path) {
    if (subscription_count_ == std::size(subscriptions_)) return;
    // Any sender: the signal comes from the portal's unique name, unknown
    // until it answers; the object path alone names our request.
    subscriptions_[subscription_count_++] = g_dbus_connection_signal_subscribe(
        bus_.get(), nullptr, kRequestInterface, "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &Pick::on_response, keep(), &Pick::release);
  }

  void unsubscribe() {
    for (guint i = 0; i < subscription_count_; ++i) g_dbus_connection_signal_unsubscribe(bus_.get(), subscriptions_[i]);
    subscription_count_ = 0;
    if (watch_) g_bus_unwatch_name(watch_);
    watch_ = 0;
  }

  static void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer box) {
    Pick& self = of(box);
    if (self.finished_ || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    guint32 response = 2;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &response, &results);
    GVariantPtr results_owner(results);
    // 1 is the dialog's Cancel; 2 any other end of a dialog the portal has
    // taken on (Escape, its window closed, its back end gone): cancelled
    // too, never a reason to show the player a second chooser.
    Answer answer;
    const gchar** uris = nullptr;
    if (response == 0 && g_variant_lookup(results, "uris", "^a&s", &uris)) {
      if (uris && uris[0]) answer = path_from_uri(uris[0]);
      g_free(uris);
    }
    self.finish(std::move(answer));
  }

  // The portal's back end outlives it and keeps its dialog up, with nobody
  // left to take its answer: every back end on the bus is asked to close our
  // request (only ours: the handle names our connection), then the answer
  // goes out as cancelled. Nobody waits for the closes; a bus that does not
  // list its names in time only leaves a dialog up.
  static void on_portal_gone(GDBusConnection*, const gchar*, gpointer box) {
    Pick& self = of(box);
    if (self.finished_ || self.closing_back_ends_) return;
    self.closing_back_ends_ = true;
    g_dbus_connection_call(self.bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ListNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                           kListNamesMilliseconds, nullptr, &Pick::on_names, self.keep());
  }

  static void on_names(GObject*, GAsyncResult* result, gpointer box) {
    Ref self = take(box);
    GVariantPtr names(g_dbus_connection_call_finish(self->bus_.get(), result, nullptr));
    if (self->finished_) return;
    if (names) {
      GVariantIter* iter = nullptr;
      const gchar* name = nullptr;
      g_variant_get(names.get(), "(as)", &iter);
      while (g_variant_iter_next(iter, "&s", &name)) {
        if (g_str_has_prefix(name, kBackEndPrefix)) {
          g_dbus_connection_call(self->bus_.get(), name, self->handle_.c_str(), kBackEndRequestInterface, "Close",
                                 nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
        }
      }
      g_variant_iter_free(iter);
    }
    self->finish(std::nullopt);
  }

  // Asks the portal to end a request that is of no use any more (its dialog,
  // if one is shown, closes with it); nobody waits for the answer.
  void close_request(const std::string& path) {
    g_dbus_connection_call(bus_.get(), kPortalName, path.c_str(), kRequestInterface, "Close", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr, nullptr);
  }

  void ask_zenity() {
    const gchar* argv[] = {"zenity", "--file-selection", "--directory", nullptr};
    zenity_.reset(g_subprocess_newv(argv, static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                                        G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                                    nullptr));
    if (!zenity_) return finish(std::nullopt);
    g_subprocess_communicate_async(zenity_.get(), nullptr, nullptr, &Pick::on_zenity_done, keep());
  }

  static void on_zenity_done(GObject*, GAsyncResult* result, gpointer box) {
    Ref self = take(box);
    GBytes* out = nullptr;
    const bool read = g_subprocess_communicate_finish(self->zenity_.get(), result, &out, nullptr, nullptr);
    GBytesPtr out_owner(out);
    const bool chose = read && g_subprocess_get_if_exited(self->zenity_.get()) &&
                       g_subprocess_get_exit_status(self->zenity_.get()) == 0;
    gsize size = 0;
    const char* bytes = out ? static_cast<const char*>(g_bytes_get_data(out, &size)) : nullptr;
    self->finish(chose && bytes ? zenity_answer(std::string(bytes, size)) : std::nullopt);
  }

  void finish(Answer answer) {
    if (finished_) return;
    finished_ = true;
    unsubscribe();
    auto done = std::move(done_);
    // The answer goes out from inside a GLib callback, where an exception
    // must not unwind.
    try {
      done(answer ? Answer(utf8_lossy(*answer)) : std::nullopt);
    } catch (...) {
      std::fprintf(stderr, "The folder chooser's answer could not be delivered\n");
    }
  }

  std::function<void(Answer)> done_;
  std::chrono::milliseconds open_file_bound_;
  bool finished_ = false;
  GObjectPtr<GDBusConnection> bus_;
  std::string predicted_path_;
  std::string handle_;  // the request's path as the portal answered it
  bool closing_back_ends_ = false;
  guint subscriptions_[2] = {0, 0};
  guint subscription_count_ = 0;
  guint watch_ = 0;
  GObjectPtr<GSubprocess> zenity_;
};

}  // namespace

void pick_folder_async(std::function<void(Answer)> done, std::chrono::milliseconds open_file_bound) {
  std::make_shared<Pick>(std::move(done), open_file_bound)->start();
}

Answer pick_folder(std::chrono::milliseconds open_file_bound) {
  GMainContextPtr context(g_main_context_new());
  g_main_context_push_thread_default(context.get());
  bool answered = false;
  Answer answer;
  pick_folder_async(
      [&](Answer a) {
        answer = std::move(a);
        answered = true;
      },
      open_file_bound);
  while (!answered) g_main_context_iteration(context.get(), TRUE);
  // What the chooser let go of (its subscriptions) is released here.
  while (g_main_context_iteration(context.get(), FALSE)) {
  }
  g_main_context_pop_thread_default(context.get());
  return answer;
}

}  // namespace launcher::folder_picker
