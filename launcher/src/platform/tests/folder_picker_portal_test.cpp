// The folder chooser against the real desktop portal: xdg-desktop-portal with
// its GTK back end, started by the session's private bus, shows its dialog on
// the session's display (an X11 window, or a Wayland one inside weston), and
// the test answers it as a player would. Without a portal on the bus, the real
// zenity shows its dialog instead.
//
// The dialog is read and answered through the accessibility bus (AT-SPI):
// the one key a player presses, Ctrl+L for the location entry, goes through
// xdotool once the dialog holds the keyboard; the path is set in the entry
// as a whole and read back before the accept button is pressed. Typed key by
// key, a path met the entry's completion and lost keys on a busy machine.

#include <atspi/atspi.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "page_driver.h"
#include "platform/folder_picker.h"
#include "session_bus.h"

namespace launcher::folder_picker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using launcher::testing::command_output;

fs::path home() { return std::getenv("HOME"); }

std::string artifact(const std::string& name) {
  return std::string(LAUNCHER_ARTIFACTS) + "/" + name + (launcher::testing::wayland_session() ? "-wayland" : "") +
         ".png";
}

// One reference to an accessible object.
struct Node {
  AtspiAccessible* object = nullptr;
  Node() = default;
  explicit Node(AtspiAccessible* o) : object(o) {}
  Node(const Node&) = delete;
  Node(Node&& other) noexcept : object(other.object) { other.object = nullptr; }
  Node& operator=(Node&& other) noexcept {
    std::swap(object, other.object);
    return *this;
  }
  ~Node() {
    if (object) g_object_unref(object);
  }
  explicit operator bool() const { return object != nullptr; }
};

std::string take_string(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

std::string name_of(AtspiAccessible* object) { return take_string(atspi_accessible_get_name(object, nullptr)); }

bool has_state(AtspiAccessible* object, AtspiStateType state) {
  AtspiStateSet* states = atspi_accessible_get_state_set(object);
  const bool has = states && atspi_state_set_contains(states, state);
  if (states) g_object_unref(states);
  return has;
}

// The first object under `root` (depth first, only what is shown) that
// `wanted` accepts.
Node find(AtspiAccessible* root, const std::function<bool(AtspiAccessible*)>& wanted) {
  if (wanted(root)) return Node(static_cast<AtspiAccessible*>(g_object_ref(root)));
  const gint count = atspi_accessible_get_child_count(root, nullptr);
  for (gint i = 0; i < count; ++i) {
    Node child(atspi_accessible_get_child_at_index(root, i, nullptr));
    if (!child || !has_state(child.object, ATSPI_STATE_SHOWING)) continue;
    if (Node found = find(child.object, wanted)) return found;
  }
  return {};
}

auto role_is(AtspiRole role) {
  return [role](AtspiAccessible* o) { return atspi_accessible_get_role(o, nullptr) == role; };
}

auto button_named(const std::string& label) {
  return [label](AtspiAccessible* o) {
    return atspi_accessible_get_role(o, nullptr) == ATSPI_ROLE_PUSH_BUTTON && name_of(o) == label;
  };
}

// The shown file chooser dialog of the program `program`, if there is one.
Node file_chooser_of(const std::string& program) {
  Node desktop(atspi_get_desktop(0));
  const gint apps = atspi_accessible_get_child_count(desktop.object, nullptr);
  for (gint i = 0; i < apps; ++i) {
    Node app(atspi_accessible_get_child_at_index(desktop.object, i, nullptr));
    if (!app || name_of(app.object) != program) continue;
    const gint windows = atspi_accessible_get_child_count(app.object, nullptr);
    for (gint j = 0; j < windows; ++j) {
      Node window(atspi_accessible_get_child_at_index(app.object, j, nullptr));
      if (!window || !has_state(window.object, ATSPI_STATE_SHOWING)) continue;
      if (find(window.object, role_is(ATSPI_ROLE_FILE_CHOOSER))) return window;
    }
  }
  return {};
}

template <class Check>
bool wait_until(Check check, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (check()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return check();
}

// Sets `variables` in the environment of the services `bus` starts.
bool update_activation_environment(GDBusConnection* bus, const std::vector<std::pair<const char*, std::string>>& variables) {
  GVariantBuilder environment;
  g_variant_builder_init(&environment, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [name, value] : variables) g_variant_builder_add(&environment, "{ss}", name, value.c_str());
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "UpdateActivationEnvironment",
      g_variant_new("(a{ss})", &environment), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply) g_variant_unref(reply);
  return reply != nullptr;
}

GDBusConnection* connect_to_bus(const char* address) {
  return g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// The accessibility bus is started on demand, and may take a while on a
// busy machine: waits until it takes a connection, and answers its address.
std::string accessibility_bus_address(GDBusConnection* session) {
  std::string found;
  wait_until(
      [&] {
        GVariant* address = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                        "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (!address) return false;
        const gchar* text = nullptr;
        g_variant_get(address, "(&s)", &text);
        GDBusConnection* a11y = connect_to_bus(text);
        if (a11y) {
          found = text;
          g_object_unref(a11y);
        }
        g_variant_unref(address);
        return a11y != nullptr;
      },
      60s);
  return found;
}

// The registry of the accessibility bus lists the programs and their
// windows; the bus starts it on the first call to it. Left to find the bus
// itself, it reads the bus's address from the X display before it takes its
// name, and a start whose display did not answer held every call to it until
// the bus gave up on the start (after 120 s): the dialog was never found. So
// it gets the address in its environment (as the dialogs' programs do), is
// started before any dialog is opened, and must answer a call before a case
// runs; a start that failed or timed out is tried again. Answers what went
// wrong, or nothing.
std::string start_registry(const std::string& address) {
  GDBusConnection* a11y = connect_to_bus(address.c_str());
  if (!a11y) return "the accessibility bus took no connection";
  std::string failure;
  if (!update_activation_environment(a11y, {{"AT_SPI_BUS_ADDRESS", address}})) {
    failure = "the accessibility bus did not take the registry's environment";
  }
  for (int attempt = 1; failure.empty() && attempt <= 3; ++attempt) {
    GError* error = nullptr;
    GVariant* started = g_dbus_connection_call_sync(
        a11y, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "StartServiceByName",
        g_variant_new("(su)", "org.a11y.atspi.Registry", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 180000,
        nullptr, &error);
    if (started) {
      g_variant_unref(started);
      // Owning its name is not yet answering: the registry opens the display
      // after that.
      GVariant* answer = g_dbus_connection_call_sync(a11y, "org.a11y.atspi.Registry", "/org/a11y/atspi/registry",
                                                     "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                     G_DBUS_CALL_FLAGS_NO_AUTO_START, 60000, nullptr, &error);
      if (answer) {
        g_variant_unref(answer);
        break;
      }
    }
    std::fprintf(stderr, "the registry's start %d of 3 failed: %s\n", attempt, error ? error->message : "?");
    if (attempt == 3) failure = std::string("the registry did not start: ") + (error ? error->message : "?");
    if (error) g_error_free(error);
  }
  g_object_unref(a11y);
  return failure;
}

// The dialog's programs find the accessibility bus: the session's harness
// turns it off for everything it starts, the bus's activated services
// included. Each of them, and the client library of the test, gets the bus's
// address in its environment, rather than finding it through the display.
void open_accessibility_bus() {
  static const std::string failure = []() -> std::string {
    setenv("NO_AT_BRIDGE", "0", 1);
    unsetenv("GTK_A11Y");
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!session) return "no session bus";
    std::string failure;
    if (!update_activation_environment(session, {{"NO_AT_BRIDGE", "0"}, {"GTK_A11Y", ""}})) {
      failure = "the session bus did not take the dialogs' environment";
    }
    const std::string address = failure.empty() ? accessibility_bus_address(session) : "";
    if (failure.empty() && address.empty()) failure = "the accessibility bus did not start";
    if (failure.empty()) {
      setenv("AT_SPI_BUS_ADDRESS", address.c_str(), 1);
      if (!update_activation_environment(session, {{"AT_SPI_BUS_ADDRESS", address}})) {
        failure = "the session bus did not take the accessibility bus's address";
      }
    }
    g_object_unref(session);
    if (failure.empty()) failure = start_registry(address);
    if (!failure.empty()) return failure;
    // The dialog opens in a folder rather than among the recent files, where
    // a typed location is not taken.
    GSettings* chooser = g_settings_new("org.gtk.Settings.FileChooser");
    g_settings_set_string(chooser, "startup-mode", "cwd");
    g_settings_sync();
    g_object_unref(chooser);
    if (atspi_init() < 0) return "the accessibility client library did not start";
    // Each call to a dialog's program or to the registry waits for its
    // answer at most 800 ms by default, which a busy machine overran: the
    // registry's list of programs came back empty, and the dialog was never
    // found. A missing answer still ends the call, later.
    atspi_set_timeout(30000, 60000);
    return {};
  }();
  ASSERT_TRUE(failure.empty()) << "the accessibility bus could not be set up: " << failure;
}

// Gives the dialog the keyboard: under X11 (no window manager) the test
// focuses its window; under Wayland weston gives it to the new window, and
// a click on the dialog's title asks again.
void focus(AtspiAccessible* dialog, const std::string& title) {
  if (launcher::testing::wayland_session()) {
    const fs::path screen = artifact("focus");
    if (launcher::testing::capture_screen(screen).ok()) {
      if (auto shown = launcher::testing::find_window_in_capture(screen)) {
        command_output("xdotool mousemove " + std::to_string(shown->x + shown->width / 2) + " " +
                       std::to_string(shown->y + 20) + " click 1");
      }
    }
    std::error_code ignored;
    fs::remove(screen, ignored);
  } else {
    command_output("xdotool search --onlyvisible --name " + launcher::testing::shell_quote("^" + title + "$") +
                   " windowfocus --sync 2>&1");
  }
  wait_until([&] { return has_state(dialog, ATSPI_STATE_ACTIVE); }, 2s);
}

// The dialog's location entry, opened with Ctrl+L; the key is pressed again
// while the entry is not shown (a dialog that is just opening misses it).
Node location_entry(AtspiAccessible* dialog, const std::string& title) {
  Node entry;
  for (int attempt = 0; attempt < 20 && !entry; ++attempt) {
    if (!has_state(dialog, ATSPI_STATE_ACTIVE)) focus(dialog, title);
    command_output("xdotool key ctrl+l 2>&1");
    wait_until(
        [&] {
          entry = find(dialog, [](AtspiAccessible* o) {
            return atspi_accessible_get_role(o, nullptr) == ATSPI_ROLE_TEXT && has_state(o, ATSPI_STATE_EDITABLE) &&
                   has_state(o, ATSPI_STATE_FOCUSED);
          });
          return bool(entry);
        },
        1s);
  }
  return entry;
}

std::string text_of(AtspiAccessible* entry) {
  AtspiText* text = atspi_accessible_get_text_iface(entry);
  if (!text) return {};
  std::string out = take_string(atspi_text_get_text(text, 0, -1, nullptr));
  g_object_unref(text);
  return out;
}

// Puts `path` in the entry, whole, until the entry reads it back (its
// completion may add to a path while it is set).
bool set_location(AtspiAccessible* entry, const std::string& path) {
  AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(entry);
  if (!editable) return false;
  const bool set = wait_until(
      [&] {
        atspi_editable_text_set_text_contents(editable, path.c_str(), nullptr);
        return wait_until([&] { return text_of(entry) == path; }, 300ms);
      },
      10s);
  g_object_unref(editable);
  return set;
}

// The labels of the dialog's buttons, for a failure's message.
std::string buttons_of(AtspiAccessible* dialog) {
  std::string labels;
  find(dialog, [&](AtspiAccessible* o) {
    if (atspi_accessible_get_role(o, nullptr) == ATSPI_ROLE_PUSH_BUTTON) labels += " \"" + name_of(o) + "\"";
    return false;
  });
  return labels;
}

bool press(AtspiAccessible* dialog, const std::string& label) {
  Node button = find(dialog, button_named(label));
  if (!button) return false;
  AtspiAction* action = atspi_accessible_get_action_iface(button.object);
  const bool done = action && atspi_action_do_action(action, 0, nullptr);
  if (action) g_object_unref(action);
  return done;
}

// What the player does in the shown dialog.
using Answer = std::function<void(AtspiAccessible* dialog, const std::string& title)>;

struct Case {
  const char* name;
  Answer answer;
  std::optional<std::string> expected;
  bool cancel = false;       // the dialog is cancelled rather than accepted
  bool ends_itself = false;  // the answer closes the dialog: no button is pressed
};

// The processes that show a dialog of pick_folder(): the zenity it runs,
// a child of this process, and the portal's GTK back end, by its name on the
// session bus.
std::vector<std::pair<pid_t, std::string>> dialog_programs() {
  std::vector<std::pair<pid_t, std::string>> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "PID (COMMAND) STATE PPID ...": the command may hold spaces and
    // parentheses, the last ")" ends it.
    std::string stat;
    std::getline(std::ifstream(entry.path() / "stat"), stat);
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    pid_t parent = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    if (parent == ::getpid() && stat.substr(open + 1, close - open - 1) == "zenity") {
      found.emplace_back(static_cast<pid_t>(std::stol(name)), "zenity");
    }
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return found;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
      g_variant_new("(s)", "org.freedesktop.impl.portal.desktop.gtk"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, nullptr);
  if (reply) {
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    if (pid > 0) found.emplace_back(static_cast<pid_t>(pid), "xdg-desktop-portal-gtk");
  }
  g_object_unref(bus);
  return found;
}

// A case that fails while its dialog is shown leaves pick_folder() waiting
// for the player, and the answer's future would wait for it on destruction,
// until CTest's limit. So the dialog's program is ended first: the portal then
// answers with an error, upon which the chooser tries zenity, which is ended
// in turn. The case's own failure says what went wrong.
class EndDialogOnFailure {
 public:
  explicit EndDialogOnFailure(std::future<std::optional<std::string>>& answer) : answer_(answer) {}
  EndDialogOnFailure(const EndDialogOnFailure&) = delete;
  EndDialogOnFailure& operator=(const EndDialogOnFailure&) = delete;
  ~EndDialogOnFailure() {
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (answer_.valid() && answer_.wait_for(0s) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > end) {
        // Nothing else would end the test but CTest's limit.
        std::fprintf(stderr, "pick_folder() did not return once its dialogs were ended\n");
        std::_Exit(1);
      }
      for (const auto& [pid, name] : dialog_programs()) {
        std::fprintf(stderr, "ending %s (%d), whose dialog is still open\n", name.c_str(), static_cast<int>(pid));
        ::kill(pid, SIGTERM);
      }
      answer_.wait_for(2s);
    }
  }

 private:
  std::future<std::optional<std::string>>& answer_;
};

void run_cases(const std::string& program, const std::string& accept, const std::vector<Case>& cases) {
  open_accessibility_bus();
  if (::testing::Test::HasFatalFailure()) return;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = std::async(std::launch::async, [] { return pick_folder(); });
    const EndDialogOnFailure end_dialog(answer);
    Node dialog;
    ASSERT_TRUE(wait_until([&] { return bool(dialog = file_chooser_of(program)); }, 30s)) << "no dialog was shown";
    const std::string title = name_of(dialog.object);
    c.answer(dialog.object, title);
    if (::testing::Test::HasFatalFailure()) return;
    if (c.ends_itself) {
      ASSERT_EQ(answer.wait_for(30s), std::future_status::ready) << "no answer once the dialog closed";
      EXPECT_EQ(answer.get(), c.expected);
      for (const auto& [pid, name] : dialog_programs()) EXPECT_NE(name, "zenity") << "a second chooser was opened";
      continue;
    }
    // The answered dialog as the player sees it (under Wayland, in the
    // compositor's output, once it has drawn its first frame).
    const fs::path shot = artifact(program + "-" + c.name);
    ASSERT_TRUE(wait_until(
        [&] {
          return launcher::testing::capture_screen(shot).ok() && launcher::testing::find_window_in_capture(shot).ok();
        },
        30s))
        << "the dialog is not on the screen";
    if (!c.cancel) {
      ASSERT_TRUE(press(dialog.object, accept)) << "no button " << accept << "; the dialog has" << buttons_of(dialog.object);
    } else {
      ASSERT_TRUE(press(dialog.object, "Cancel")) << "no button Cancel; the dialog has" << buttons_of(dialog.object);
    }
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready) << "the dialog did not close";
    EXPECT_EQ(answer.get(), c.expected);
    // The next case waits for a dialog of its own.
    ASSERT_TRUE(wait_until([&] { return !file_chooser_of(program); }, 30s)) << "the dialog stayed";
  }
}

Answer type_location(const fs::path& path) {
  return [path](AtspiAccessible* dialog, const std::string& title) {
    Node entry = location_entry(dialog, title);
    ASSERT_TRUE(entry) << "the location entry did not open";
    ASSERT_TRUE(set_location(entry.object, path.string())) << "the entry reads " << text_of(entry.object);
  };
}

void leave_as_is(AtspiAccessible*, const std::string&) {}

// Escape, as a player closes the dialog from the keyboard; pressed again
// while the dialog stays (one that is just opening misses it).
void press_escape(AtspiAccessible* dialog, const std::string& title) {
  const bool closed = wait_until(
      [&] {
        if (!has_state(dialog, ATSPI_STATE_ACTIVE)) focus(dialog, title);
        command_output("xdotool key Escape 2>&1");
        return wait_until([&] { return !has_state(dialog, ATSPI_STATE_SHOWING); }, 1s);
      },
      30s);
  ASSERT_TRUE(closed) << "the dialog did not close on Escape";
}

// A folder whose name is not UTF-8 cannot be typed into the location entry:
// the test bookmarks it (the session's configuration folder is its own), and
// opens it from the dialog's side bar as a player would, by its label. With
// no row chosen, the accept button answers the folder shown.
void bookmark(const fs::path& folder, const std::string& label) {
  const fs::path bookmarks = fs::path(std::getenv("XDG_CONFIG_HOME")) / "gtk-3.0" / "bookmarks";
  fs::create_directories(bookmarks.parent_path());
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  ASSERT_NE(uri, nullptr);
  const std::string line = take_string(uri) + " " + label + "\n";
  GError* error = nullptr;
  ASSERT_TRUE(g_file_set_contents(bookmarks.c_str(), line.c_str(), -1, &error)) << error->message;
}

// Opens the side bar's row labelled `label` as a player does from the
// keyboard: the row is chosen and holds the focus, and Return opens its
// folder. Then the path bar names the folder's parent (the dialog opens
// elsewhere).
Answer open_bookmark(const fs::path& folder, const std::string& label) {
  return [folder, label](AtspiAccessible* dialog, const std::string& title) {
    Node places = find(dialog, role_is(ATSPI_ROLE_LIST_BOX));
    ASSERT_TRUE(places) << "the dialog has no side bar";
    // The side bar fills in its rows after the dialog shows (on a busy
    // machine, well after).
    Node row;
    gint index = 0;
    const auto find_row = [&] {
      const gint count = atspi_accessible_get_child_count(places.object, nullptr);
      for (index = 0; index < count; ++index) {
        row = Node(atspi_accessible_get_child_at_index(places.object, index, nullptr));
        if (row && find(row.object, [&](AtspiAccessible* o) {
              return atspi_accessible_get_role(o, nullptr) == ATSPI_ROLE_LABEL && name_of(o) == label;
            }))
          return true;
      }
      row = {};
      return false;
    };
    ASSERT_TRUE(wait_until(find_row, 30s)) << "the side bar has no row " << label;
    const std::string parent = folder.parent_path().filename().string();
    const auto shown = [&] {
      return bool(find(dialog, [&](AtspiAccessible* o) {
        return atspi_accessible_get_role(o, nullptr) == ATSPI_ROLE_TOGGLE_BUTTON && name_of(o) == parent;
      }));
    };
    AtspiSelection* selection = atspi_accessible_get_selection_iface(places.object);
    AtspiComponent* component = atspi_accessible_get_component_iface(row.object);
    for (int attempt = 0; attempt < 20 && selection && component && !shown(); ++attempt) {
      if (!has_state(dialog, ATSPI_STATE_ACTIVE)) focus(dialog, title);
      atspi_selection_select_child(selection, index, nullptr);
      atspi_component_grab_focus(component, nullptr);
      const auto ready = [&] {
        return has_state(row.object, ATSPI_STATE_FOCUSED) && has_state(row.object, ATSPI_STATE_SELECTED);
      };
      if (!wait_until(ready, 1s)) continue;
      command_output("xdotool key Return 2>&1");
      wait_until(shown, 1s);
    }
    if (selection) g_object_unref(selection);
    if (component) g_object_unref(component);
    ASSERT_TRUE(shown()) << "the bookmarked folder did not open";
  };
}

// A folder named "café ÿ" in Latin-1 under `parent`, bookmarked and opened
// from the side bar, answered with `expected`.
Case not_utf8(const fs::path& parent, std::optional<std::string> expected) {
  const fs::path odd = parent / "caf\xe9 \xff";
  fs::create_directories(odd);
  bookmark(odd, "Odd Games");
  return {"not-utf8", open_bookmark(odd, "Odd Games"), std::move(expected)};
}

// The portal hands the folder over as a URI: each byte that is not UTF-8
// comes back as U+FFFD.
TEST(PickFolderWithThePortal, AnswersANameThatIsNotUtf8WithReplacementCharacters) {
  const fs::path parent = home() / "Games";
  run_cases("xdg-desktop-portal-gtk", "Select",
            {not_utf8(parent, (parent / "caf\xef\xbf\xbd \xef\xbf\xbd").string())});
}

TEST(PickFolderWithThePortal, AnswersTheChosenPathAndNullOnCancel) {
  const fs::path chosen = home() / "Games" / "Tolvar Quenn";
  fs::create_directories(chosen);
  run_cases("xdg-desktop-portal-gtk", "Select",
            {{"chosen", type_location(chosen), chosen.string()}, {"cancelled", leave_as_is, std::nullopt, true}});
}

// The GTK back end answers Escape with the portal's "ended some other way"
// (2): the player cancelled, and gets no second chooser.
TEST(PickFolderWithThePortal, AnswersNullOnEscapeWithoutASecondChooser) {
  run_cases("xdg-desktop-portal-gtk", "Select", {{"escape", press_escape, std::nullopt, false, true}});
}

TEST(PickFolderWithRealZenity, AnswersTheChosenPathAndNullOnCancel) {
  const fs::path chosen = home() / "Zenity Games";
  fs::create_directories(chosen);
  run_cases("zenity", "OK", {{"chosen", type_location(chosen), chosen.string()}, {"cancelled", leave_as_is, std::nullopt, true}});
}

// zenity cannot print such a name (it prints "(null)" for it), and the
// chooser answers null rather than a folder that is not the one chosen.
TEST(PickFolderWithRealZenity, AnswersNullForANameThatIsNotUtf8) {
  run_cases("zenity", "OK", {not_utf8(home() / "Zenity Games", std::nullopt)});
}

}  // namespace
}  // namespace launcher::folder_picker
