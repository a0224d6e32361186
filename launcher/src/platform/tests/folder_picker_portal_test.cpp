// The folder chooser against the real desktop portal: xdg-desktop-portal with
// its GTK back end, started by the session's private bus, shows its dialog on
// the session's display (an X11 window, or a Wayland one inside weston), and
// the test answers it with xdotool as a player would. Without a portal on the
// bus, the real zenity shows its dialog instead.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "page_driver.h"
#include "platform/folder_picker.h"
#include "session_bus.h"

namespace launcher::folder_picker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using launcher::testing::command_output;
using launcher::testing::shell_quote;

fs::path home() { return std::getenv("HOME"); }

std::string artifact(const std::string& name) {
  return std::string(LAUNCHER_ARTIFACTS) + "/" + name + (launcher::testing::wayland_session() ? "-wayland" : "") +
         ".png";
}

bool screen_shows_a_window(const std::string& shot) {
  const fs::path screen = artifact(shot);
  return launcher::testing::capture_screen(screen).ok() && launcher::testing::find_window_in_capture(screen).ok();
}

// Waits until a dialog is drawn on the screen (under Wayland: in the
// compositor's output) and puts the pointer on it, and keeps a screenshot
// of it. The keyboard follows: an X server without a window manager gives
// it to the window under the pointer, a Wayland compositor to new windows.
bool wait_for_dialog(const std::string& shot) {
  for (int i = 0; i < 300 && !screen_shows_a_window(shot); ++i) std::this_thread::sleep_for(100ms);
  auto dialog = launcher::testing::find_window_in_capture(artifact(shot));
  if (!dialog) return false;
  // Under X11 the window under the pointer also gets the keyboard.
  int status = -1;
  command_output("xdotool mousemove " + std::to_string(dialog->x + dialog->width / 2) + " " +
                     std::to_string(dialog->y + dialog->height / 2) +
                     (launcher::testing::wayland_session() ? "" : " && xdotool getmouselocation --shell | "
                                                                   "sed -n 's/^WINDOW=//p' | xargs -r xdotool "
                                                                   "windowfocus --sync"),
                 &status);
  return status == 0;
}

// Types `path` (under the home folder) into the dialog and confirms. The
// first key, "~", opens the location entry, which takes the rest once it is
// shown.
std::string type_path(const fs::path& path) {
  const std::string under_home = fs::relative(path, home()).string();
  return "xdotool type '~' && sleep 0.5 && xdotool type --delay 50 " + shell_quote("/" + under_home + "/") +
         " && xdotool key Return";
}

// What the player does in the dialog, as xdotool commands.
struct Case {
  const char* name;
  std::string keys;
  std::optional<std::string> expected;
  bool repeat_until_closed = false;
};

void run_cases(const std::string& program, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = std::async(std::launch::async, [] { return pick_folder(); });
    ASSERT_TRUE(wait_for_dialog(program + "-" + c.name)) << "no dialog was shown";
    // The dialog takes keys once it is drawn; a short pause for that.
    std::this_thread::sleep_for(500ms);
    int status = -1;
    const std::string out = command_output(c.keys + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    // A dialog that is still opening may miss a lone key; that one is sent
    // again (a closed dialog takes no key).
    for (int i = 0; i < 10 && c.repeat_until_closed && answer.wait_for(1s) != std::future_status::ready; ++i)
      command_output(c.keys + " 2>&1");
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready) << "the dialog did not close";
    EXPECT_EQ(answer.get(), c.expected);
    // The next case waits for a dialog of its own.
    for (int i = 0; i < 100 && screen_shows_a_window("after-dialog"); ++i) std::this_thread::sleep_for(100ms);
    std::error_code ignored;
    fs::remove(artifact("after-dialog"), ignored);
  }
}

TEST(PickFolderWithThePortal, AnswersTheChosenPathNullOnCancelAndReplacedBytes) {
  const fs::path chosen = home() / "Games" / "Tolvar Quenn";
  fs::create_directories(chosen);
  // The dialog opens in the home folder; the one folder there whose name is
  // not UTF-8 is chosen from the list.
  const std::string raw_name = "caf\xE9";
  const fs::path odd = home() / raw_name;
  std::vector<Case> cases = {
      {"chosen", type_path(chosen),
       chosen.string()},
      {"cancelled", "xdotool key Escape", std::nullopt, true},
  };
  run_cases("xdg-desktop-portal-gtk", cases);
  fs::remove_all(home() / "Games");
  fs::create_directory(odd);
  run_cases("xdg-desktop-portal-gtk",
            {{"not UTF-8", "xdotool key Down && sleep 0.3 && xdotool key Return && sleep 0.5 && xdotool key Return",
              home().string() + "/caf\xEF\xBF\xBD"}});
}

TEST(PickFolderWithRealZenity, AnswersTheChosenPathAndNullOnCancel) {
  const fs::path chosen = home() / "Zenity Games";
  fs::create_directories(chosen);
  run_cases("Zenity",
            {{"chosen", type_path(chosen),
              chosen.string()},
             {"cancelled", "xdotool key Escape", std::nullopt, true}});
}

}  // namespace
}  // namespace launcher::folder_picker
