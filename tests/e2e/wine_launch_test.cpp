// Start Game through real Wine, as on a player's machine: the launcher built
// for the stand-in site, its page in its window, a private keyring, the
// stand-in site on loopback and the demo client, whose SFrame.exe is here a
// real 64-bit Windows program that records how it was started. The launcher
// starts SFrame.exe as a program; the host runs it through Wine because Wine
// is registered for Windows programs in binfmt_misc.
//
// Where the machine cannot run Windows programs that way (no Windows client
// was built, Wine is not installed, binfmt_misc cannot be mounted or Wine not
// registered in it), every test says why and is skipped, and the program ends
// with the status that CTest counts as skipped.
//
// Wine writes its prefix (HOME/.wine unless WINEPREFIX names one) and its
// server's folder (in TMPDIR), and leaves its server running for a few
// seconds: all of it stays in the test's private session, whose reaper ends
// what is left.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_installation.h"
#include "eventually.h"
#include "page_driver.h"
#include "platform/file_ops.h"
#include "player_page.h"
#include "standin_site.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace launcher::testing::player;
using launcher::standin::StandinSite;
using launcher::testing::LaunchOptions;
using launcher::testing::PageDriver;

// The exit status CTest counts as skipped (SKIP_RETURN_CODE).
constexpr int kSkippedStatus = 77;
const fs::path kBinfmt = "/proc/sys/fs/binfmt_misc";
const fs::path kWineFormat = "/usr/share/binfmts/wine";
const std::string kReady = "Launcher ready. Sign in completed.";
// A first start in a new prefix makes the prefix (about 8 s on an idle
// machine, several times that on a busy one).
constexpr auto kClientStart = 600s;

std::string first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The values of a "key value" file (binfmt_misc's entries, binfmt-support's
// formats), by key.
std::map<std::string, std::string> key_values(const fs::path& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto blank = line.find(' ');
    if (blank != std::string::npos) out[line.substr(0, blank)] = line.substr(blank + 1);
  }
  return out;
}

// True when an enabled binfmt_misc entry hands programs that start with "MZ"
// (Windows executables) to Wine.
bool windows_programs_registered() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kBinfmt, ec)) {
    const std::string name = entry.path().filename().string();
    if (name == "register" || name == "status") continue;
    auto values = key_values(entry.path());
    if (first_line(entry.path()) == "enabled" && values["magic"] == "4d5a" &&
        (values.count("offset") == 0 || values["offset"] == "0") &&
        fs::path(values["interpreter"]).filename().string().rfind("wine", 0) == 0)
      return true;
  }
  return false;
}

// Registers Wine for Windows programs as binfmt-support would from
// wine-binfmt's format file (name:type:offset:magic:mask:interpreter:flags);
// answers why it could not.
std::optional<std::string> register_wine() {
  if (!fs::exists(kWineFormat)) return "Wine is not registered, and wine-binfmt is not installed (no " + kWineFormat.string() + ")";
  auto format = key_values(kWineFormat);
  if (format["magic"].empty() || format["interpreter"].empty())
    return kWineFormat.string() + " names no magic or no interpreter";
  if (::access(format["interpreter"].c_str(), X_OK) != 0) return "Wine is not installed (no " + format["interpreter"] + ")";
  std::string flags;
  if (format["credentials"] == "yes") flags += 'C';
  if (format["preserve"] == "yes") flags += 'P';
  if (format["fix_binary"] == "yes") flags += 'F';
  const std::string line = ":" + kWineFormat.filename().string() + ":M:" + format["offset"] + ":" + format["magic"] +
                           ":" + format["mask"] + ":" + format["interpreter"] + ":" + flags;
  std::ofstream out(kBinfmt / "register");
  out << line << std::flush;
  // A test beside this one may have registered it first.
  if (!out) {
    const launcher::Error cause = launcher::errno_error();
    if (!windows_programs_registered())
      return "Wine cannot be registered in binfmt_misc (writing " + line + " to " + (kBinfmt / "register").string() +
             " failed: " + cause.message + ")";
  }
  return std::nullopt;
}

// Why Windows programs cannot be started here; nothing when they can, after
// mounting binfmt_misc and registering Wine where that was needed.
std::optional<std::string> why_windows_programs_cannot_run() {
  if (std::string(WINE_CLIENT_PROGRAM).empty())
    return "the Windows stand-in client was not built (x86_64-w64-mingw32-gcc was not found when the build was "
           "configured)";
  if (!fs::exists(kBinfmt / "status")) {
    if (::geteuid() != 0) return "binfmt_misc is not mounted, and mounting it needs root";
    if (::mount("binfmt_misc", kBinfmt.c_str(), "binfmt_misc", 0, nullptr) != 0) {
      const launcher::Error cause = launcher::errno_error("binfmt_misc cannot be mounted: ");
      if (!fs::exists(kBinfmt / "status")) return cause.message;
    }
  }
  if (first_line(kBinfmt / "status") != "enabled") return "binfmt_misc is disabled on this machine";
  if (windows_programs_registered()) return std::nullopt;
  if (fs::exists(kBinfmt / "wine")) return "Wine's entry in binfmt_misc is disabled (update-binfmts --enable wine)";
  if (::geteuid() != 0) return "Wine is not registered in binfmt_misc, and registering it needs root";
  if (auto failed = register_wine()) return failed;
  if (!windows_programs_registered()) return "Wine's entry was written but binfmt_misc does not show it enabled";
  return std::nullopt;
}

// How the Windows client recorded its start.
struct ClientRecord {
  std::string command_line;
  std::string working_folder;
  std::string wine_prefix;
  std::vector<std::string> arguments;
};

ClientRecord parse_record(const std::string& text) {
  ClientRecord record;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    auto value = [&](std::string_view label) -> std::optional<std::string> {
      if (line.rfind(label, 0) != 0) return std::nullopt;
      return line.substr(label.size());
    };
    if (auto v = value("command line: ")) record.command_line = *v;
    else if (auto v = value("working folder: ")) record.working_folder = *v;
    else if (auto v = value("WINEPREFIX: ")) record.wine_prefix = *v;
    else if (auto v = value("argument: ")) record.arguments.push_back(*v);
  }
  return record;
}

class WineLaunch : public ::testing::Test {
 public:
  static std::optional<std::string>& cannot_run() {
    static std::optional<std::string> reason;
    return reason;
  }

 protected:
  using World = launcher::testing::e2e::SuiteState;
  static World* w;

  static void SetUpTestSuite() {
    w = new World;
    cannot_run() = why_windows_programs_cannot_run();
    if (cannot_run()) {
      std::cerr << "Windows programs cannot be started through Wine here: " << *cannot_run() << "\n";
      return;
    }
    // The stand-in site's data with the Windows program as the client build's
    // executable: the site accepts its digest and the demo client carries it.
    const fs::path data = launcher::testing::e2e::session_folder("wine-site-data");
    fs::remove_all(data);
    fs::copy(STANDIN_DATA_DIR, data, fs::copy_options::recursive);
    fs::copy_file(WINE_CLIENT_PROGRAM, data / "SFrame.exe", fs::copy_options::overwrite_existing);
    w->artifacts = E2E_ARTIFACTS;
    launcher::testing::e2e::make_installation_or_fail(*w, "wine-e2e", data);
  }

  static void TearDownTestSuite() {
    delete w;
    w = nullptr;
  }

  void SetUp() override {
    if (cannot_run()) GTEST_SKIP() << "Windows programs cannot be started through Wine here: " << *cannot_run();
    if (w->failed) GTEST_SKIP() << "the set-up failed";
    fs::remove(record_path());
  }

  static fs::path record_path() { return w->install / "SFrame.run.txt"; }

  // Starts the launcher, signs in as the demo player where no session is
  // kept, and waits until Start Game can be pressed. `environment` is added
  // to the launcher's own.
  static std::unique_ptr<PageDriver> ready_launcher(const std::string& one_time_key,
                                                    std::vector<std::pair<std::string, std::string>> environment = {}) {
    w->site->site().set_next_one_time_key(one_time_key, "2026-01-01T00:00:00Z", "2026-01-01T00:05:00Z");
    LaunchOptions options;
    options.program = w->install / "launcher";
    // The page may take long to come up on a busy machine.
    options.timeout = 120s;
    options.environment = {{"TMPDIR", w->tmp.string()}};
    for (auto& variable : environment) options.environment.push_back(std::move(variable));
    auto started = PageDriver::launch(options);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message);
    if (!started.ok()) return nullptr;
    PageDriver& page = **started;
    wait_page(page, kLoginOpen + " || " + kAccountName + " === 'demo'");
    if (eval(page, kLoginOpen) == "true") {
      EXPECT_EQ(eval(page, type_into("login-username", "demo")), "true");
      EXPECT_EQ(eval(page, type_into("login-password", "tolvar-demo")), "true");
      EXPECT_EQ(eval(page, click_button("Login")), "true");
    }
    wait_page(page, kAccountName + " === 'demo' && " + kStatus + " === " + js_string(kReady), 120s);
    wait_page(page, button_enabled("Start Game"), 120s);
    return std::move(*started);
  }

  // Writes `prefix` into the settings' Wine prefix field and saves it.
  static void set_wine_prefix(PageDriver& page, const std::string& prefix) {
    EXPECT_EQ(eval(page, click_button("Config")), "true");
    wait_page(page, "!!document.getElementById('wine-prefix')");
    EXPECT_EQ(eval(page, type_into("wine-prefix", prefix)), "true");
    EXPECT_EQ(eval(page, click_button("Save")), "true");
    wait_page(page, "!document.getElementById('wine-prefix') && " + button_enabled("Start Game"), 120s);
  }

  // Presses Start Game; the launcher closes with status 0 once the client
  // runs.
  static void start_game(std::unique_ptr<PageDriver> page) {
    // The page goes away with the window, so its answer may never come.
    (void)page->evaluate("(setTimeout(() => " + click_button("Start Game") + ", 0), true)");
    auto status = page->wait_for_exit(120s);
    ASSERT_TRUE(status.ok()) << status.error().message;
    EXPECT_EQ(*status, 0);
  }

  // What the client recorded, once it has; fails the test when it never did.
  static ClientRecord client_record() {
    const bool recorded = launcher::testing::eventually([] { return fs::exists(record_path()); }, kClientStart);
    EXPECT_TRUE(recorded) << "the Windows client did not record its start within "
                          << std::chrono::duration_cast<std::chrono::seconds>(kClientStart).count() << " s";
    const std::string text = file_text(record_path());
    std::cout << "the Windows client recorded:\n" << text;
    return parse_record(text);
  }

  // The arguments the client must see: the site's, then the account and the
  // one-time key.
  static std::vector<std::string> expected_arguments(const std::vector<std::string>& site_args, const std::string& key) {
    std::vector<std::string> out = site_args;
    out.push_back("/account:demo");
    out.push_back("/password:" + key);
    return out;
  }

  static void expect_client_folder_and_arguments(const ClientRecord& record, const std::vector<std::string>& site_args,
                                                 const std::string& key) {
    EXPECT_EQ(record.working_folder, fs::canonical(w->install).string());
    EXPECT_EQ(record.arguments, expected_arguments(site_args, key));
    // The command line Wine made from them names the program first: the
    // client folder's SFrame.exe, on the drive Wine maps to the host's root.
    std::string program = "\"Z:" + (fs::canonical(w->install) / "SFrame.exe").string() + "\" ";
    std::replace(program.begin(), program.end(), '/', '\\');
    EXPECT_TRUE(record.command_line.starts_with(program)) << record.command_line;
    const std::string tail = " /account:demo /password:" + key;
    EXPECT_TRUE(record.command_line.ends_with(tail)) << record.command_line;
  }
};

WineLaunch::World* WineLaunch::w = nullptr;

TEST_F(WineLaunch, StartGameRunsTheWindowsClientInTheWinePrefixGiven) {
  // The site's arguments pass through Wine's command line each as one
  // argument, blanks and quotes included.
  const std::vector<std::string> site_args{"/lang:en", "/realm:standin", "/motd:Welcome to \"Quenn\" harbour"};
  w->site->site().set_client_args(site_args);
  const fs::path prefix = w->root / "prefixes" / "tolvar-quenn";
  fs::create_directories(prefix.parent_path());
  // Wine's own rules for a prefix: an absolute path whose parent folder
  // exists and belongs to the player; Wine makes the prefix itself.
  struct stat parent;
  ASSERT_TRUE(prefix.is_absolute());
  ASSERT_EQ(::stat(prefix.parent_path().c_str(), &parent), 0);
  ASSERT_EQ(parent.st_uid, ::getuid());
  ASSERT_FALSE(fs::exists(prefix));

  auto page = ready_launcher("wine-key-prefix");
  ASSERT_TRUE(page);
  set_wine_prefix(*page, "  " + prefix.string() + "  ");
  (void)page->screenshot(w->artifacts / "wine-before-start-game.png");
  start_game(std::move(page));

  const ClientRecord record = client_record();
  expect_client_folder_and_arguments(record, site_args, "wine-key-prefix");
  EXPECT_EQ(record.wine_prefix, prefix.string());
  // Wine made the prefix there, and none in the player's home.
  struct stat made;
  ASSERT_EQ(::stat(prefix.c_str(), &made), 0);
  EXPECT_EQ(made.st_uid, ::getuid());
  EXPECT_TRUE(fs::is_directory(prefix / "drive_c"));
  EXPECT_FALSE(fs::exists(fs::path(std::getenv("HOME")) / ".wine"));
}

TEST_F(WineLaunch, APrefixWineWouldRefuseIsReportedAndTheLauncherStaysOpen) {
  auto page = ready_launcher("wine-key-refused");
  ASSERT_TRUE(page);
  const fs::path missing = w->root / "no-such-folder" / "prefix";
  int shown = 0;
  for (const auto& [prefix, error] :
       std::vector<std::pair<std::string, std::string>>{
           {"games/prefix", "Wine prefix games/prefix is not an absolute path."},
           {missing.string(), "Wine prefix " + missing.string() + " cannot be created: its parent folder " +
                                  missing.parent_path().string() + " does not exist."}}) {
    set_wine_prefix(*page, prefix);
    EXPECT_EQ(eval(*page, click_button("Start Game")), "true");
    // The status line and the error dialog give the reason.
    wait_page(*page, kStatus + " === " + js_string(error));
    ASSERT_FALSE(HasFailure()) << "no answer for the prefix " << prefix;
    EXPECT_NE(eval(*page, "document.body.innerText").find(error), std::string::npos);
    (void)page->screenshot(w->artifacts / ("wine-refused-prefix-" + std::to_string(++shown) + ".png"));
    EXPECT_EQ(eval(*page, click_button("OK")), "true");
  }
  EXPECT_FALSE(fs::exists(record_path())) << "the client was started";
  EXPECT_FALSE(fs::exists(missing.parent_path()));
  (void)page->evaluate("(setTimeout(() => document.querySelector('button.window-close').click(), 0), true)");
  auto status = page->wait_for_exit();
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(*status, 0);
}

TEST_F(WineLaunch, StartGameWithoutAPrefixLeavesWineItsDefaultEvenWhenTheLauncherHasOne) {
  const std::vector<std::string> site_args{"/lang:en", "/realm:standin"};
  w->site->site().set_client_args(site_args);
  // The launcher's own WINEPREFIX is not the client's.
  const fs::path inherited = w->root / "inherited-prefix";
  auto page = ready_launcher("wine-key-default", {{"WINEPREFIX", inherited.string()}});
  ASSERT_TRUE(page);
  set_wine_prefix(*page, "");
  start_game(std::move(page));

  const ClientRecord record = client_record();
  expect_client_folder_and_arguments(record, site_args, "wine-key-default");
  EXPECT_EQ(record.wine_prefix, "(not set)");
  // Wine took its default prefix in the player's home.
  EXPECT_TRUE(fs::is_directory(fs::path(std::getenv("HOME")) / ".wine" / "drive_c"));
  EXPECT_FALSE(fs::exists(inherited));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  return status == 0 && WineLaunch::cannot_run() ? kSkippedStatus : status;
}
