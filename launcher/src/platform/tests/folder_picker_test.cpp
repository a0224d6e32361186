// The folder chooser against stand-ins on a private session bus: a fake
// desktop portal that answers as each case needs, and a stand-in `zenity`
// script on PATH.

#include "platform/folder_picker.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "file_fixture.h"
#include "scoped_env.h"

namespace launcher::folder_picker {
namespace {

namespace fs = std::filesystem;

using launcher::testing::read_text;

// A folder on PATH holding only what the case puts there.
class StandInPath {
 public:
  StandInPath() : dir_(fs::path(::testing::TempDir()) / ("path-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_.set(dir_.string());
  }
  ~StandInPath() {
    path_.restore();
    fs::remove_all(dir_);
  }
  // A `zenity` that records its arguments, prints `output` and exits with
  // `status`.
  void zenity(const std::string& output, int status) {
    fs::path script = dir_ / "zenity";
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" > '" << calls().string() << "'\nprintf '" << output
                          << "'\nexit " << status << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  fs::path calls() const { return dir_ / "zenity-calls"; }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
  launcher::testing::ScopedEnv path_{"PATH"};
};

// A fake org.freedesktop.portal.Desktop on the session bus, served on a
// thread of its own. It answers OpenFile with the configured response, or
// refuses the call, or takes it and then leaves the bus without a response,
// as a portal process that ends does, or never answers the call at all.
class FakePortal {
 public:
  enum class Then { respond, refuse, leave, never_reply };
  struct Answer {
    guint32 response = 0;
    std::optional<std::string> uri;
    Then then = Then::respond;
  };

  explicit FakePortal(Answer answer) : answer_(std::move(answer)) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    ready_cv_.wait(lock, [this] { return ready_; });
  }
  ~FakePortal() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  bool asked_for_directory() {
    std::lock_guard lock(mutex_);
    return asked_for_directory_;
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The request paths asked to close.
  std::vector<std::string> closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    static const char* xml =
        "<node><interface name='org.freedesktop.portal.FileChooser'>"
        "<method name='OpenFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
        "</interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakePortal::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", info->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned) g_variant_unref(owned);
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    ready_cv_.notify_all();
    g_main_loop_run(loop_);
    if (held_) g_dbus_method_invocation_return_dbus_error(held_, "org.freedesktop.DBus.Error.Failed", "gone");
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_dbus_node_info_unref(info);
    if (request_info_) g_dbus_node_info_unref(request_info_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    GVariant* options = g_variant_get_child_value(parameters, 2);
    gboolean directory = FALSE;
    const gchar* token = "t";
    g_variant_lookup(options, "directory", "b", &directory);
    g_variant_lookup(options, "handle_token", "&s", &token);
    std::string name = sender + 1;
    for (char& c : name) {
      if (c == '.') c = '_';
    }
    std::string handle = "/org/freedesktop/portal/desktop/request/" + name + "/" + token;
    {
      std::lock_guard lock(self->mutex_);
      self->asked_for_directory_ = directory;
      ++self->calls_;
    }
    if (self->answer_.then == Then::never_reply) {
      // The call is kept unanswered; the request exists, and takes a Close.
      self->held_ = invocation;
      static const char* request_xml =
          "<node><interface name='org.freedesktop.portal.Request'><method name='Close'/></interface></node>";
      self->request_info_ = g_dbus_node_info_new_for_xml(request_xml, nullptr);
      static const GDBusInterfaceVTable request_vtable = {&FakePortal::on_request_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus, handle.c_str(), self->request_info_->interfaces[0], &request_vtable, self,
                                        nullptr, nullptr);
      g_variant_unref(options);
      return;
    }
    if (self->answer_.then == Then::refuse) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.Failed", "no back end");
      g_variant_unref(options);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
    if (self->answer_.then == Then::leave) {
      // The reply goes out first; then the connection ends, as with the
      // portal's process.
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_variant_unref(options);
      return;
    }
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (self->answer_.uri) {
      const gchar* uris[] = {self->answer_.uri->c_str(), nullptr};
      g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, 1));
    }
    g_dbus_connection_emit_signal(bus, sender, handle.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", self->answer_.response, &results), nullptr);
    g_variant_unref(options);
  }

  static void on_request_call(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                              GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    {
      std::lock_guard lock(self->mutex_);
      self->closed_.push_back(path);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  Answer answer_;
  GDBusMethodInvocation* held_ = nullptr;  // never answered; the bus drops it when the portal leaves
  GDBusNodeInfo* request_info_ = nullptr;
  std::vector<std::string> closed_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  bool asked_for_directory_ = false;
  int calls_ = 0;
};

TEST(PickFolderWithZenity, AnswersThePathNullOrReplacedBytes) {
  struct Case {
    const char* name;
    const char* output;  // printf format
    int status;
    std::optional<std::string> expected;
  } cases[] = {
      {"chosen", "/home/p/Games/Tolvar Quenn\\n", 0, "/home/p/Games/Tolvar Quenn"},
      {"cancelled", "", 1, std::nullopt},
      {"failed", "/ignored\\n", 5, std::nullopt},
      {"chosen but nothing printed", "", 0, std::nullopt},
      {"chosen but no path printed", "(null)\\n", 0, std::nullopt},
      {"not UTF-8", "/g/caf\\351 \\377\\376x\\n", 0, "/g/caf\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBDx"},
      {"UTF-8 kept", "/g/\\303\\251t\\303\\251\\n", 0, "/g/\xC3\xA9t\xC3\xA9"},
  };
  for (const Case& c : cases) {
    StandInPath path;
    path.zenity(c.output, c.status);
    EXPECT_EQ(pick_folder(), c.expected) << c.name;
    EXPECT_EQ(read_text(path.calls()), "--file-selection --directory\n") << c.name;
  }
}

TEST(PickFolderWithZenity, NullWhenNeitherPortalNorZenityIsThere) {
  StandInPath path;  // empty: no zenity anywhere on PATH
  EXPECT_EQ(pick_folder(), std::nullopt);
}

TEST(PickFolderWithPortal, AsksForADirectoryAndNeverFallsBackOnAnAnswer) {
  struct Case {
    const char* name;
    FakePortal::Answer answer;
    std::optional<std::string> expected;
    bool zenity_called;
  } cases[] = {
      {"chosen", {0, "file:///home/p/My%20Games"}, "/home/p/My Games", false},
      {"not UTF-8", {0, "file:///g/caf%E9"}, "/g/caf\xEF\xBF\xBD", false},
      {"cancelled", {1, std::nullopt}, std::nullopt, false},
      // Ended some other way (Escape, the dialog's window closed): cancelled
      // too, with no second chooser.
      {"other end", {2, std::nullopt}, std::nullopt, false},
      // The portal took the request, then its process ended: no response
      // will ever come.
      {"portal gone", {0, std::nullopt, FakePortal::Then::leave}, std::nullopt, false},
      // The portal is there but showed no dialog: zenity is asked.
      {"call refused", {0, std::nullopt, FakePortal::Then::refuse}, "/from/zenity", true},
  };
  for (const Case& c : cases) {
    StandInPath path;
    path.zenity("/from/zenity\\n", 0);
    FakePortal portal(c.answer);
    EXPECT_EQ(pick_folder(), c.expected) << c.name;
    EXPECT_EQ(portal.calls(), 1) << c.name;
    EXPECT_TRUE(portal.asked_for_directory()) << c.name;
    EXPECT_EQ(fs::exists(path.calls()), c.zenity_called) << c.name;
  }
}

// A portal that takes the OpenFile call and never answers it has shown no
// dialog: once the call's bound has passed, the request is closed (a late
// dialog must not follow zenity's) and zenity is asked.
TEST(PickFolderWithPortal, AnOpenFileCallThatIsNeverAnsweredEndsAtItsBoundWithZenity) {
  StandInPath path;
  path.zenity("/from/zenity\\n", 0);
  FakePortal portal({0, std::nullopt, FakePortal::Then::never_reply});
  EXPECT_EQ(pick_folder(std::chrono::milliseconds(300)), "/from/zenity");
  EXPECT_EQ(portal.calls(), 1);
  EXPECT_TRUE(fs::exists(path.calls()));
  EXPECT_TRUE(launcher::testing::eventually([&] { return portal.closed().size() == 1; })) << "the request was not closed";
}

}  // namespace
}  // namespace launcher::folder_picker
