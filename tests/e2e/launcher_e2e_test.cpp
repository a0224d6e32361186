// The launcher's whole job on a fresh machine, acted out on its page as a
// player would: first start, sign-in with the patch run, a start with the
// restored session, Start Game, the self-update through the real updater, and
// sign-out. The steps run in order on one installation and one keyring; a
// screenshot of each lands in the test artifacts.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "demo_client.h"
#include "e2e_installation.h"
#include "game/local_manifest.h"
#include "page_driver.h"
#include "player_page.h"
#include "standin_site.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using launcher::Result;
using launcher::standin::StandinSite;
using launcher::testing::LaunchOptions;
using launcher::testing::PageDriver;
using namespace launcher::testing::player;

const fs::path kData = STANDIN_DATA_DIR;
const std::string kPatched = "Patch applied and client data repacked. Launcher ready.";
const std::string kReady = "Launcher ready. Sign in completed.";
const char* kSecretService = "com.tolvarquenn.launcher.launcher.auth";
const char* kSecretUser = "session-cookies";

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command line; answers its standard output and exit status.
std::pair<std::string, int> shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {"", -1};
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = ::pclose(pipe);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Holds the page still for a screenshot that is compared with its reference:
// true once the first support slide shows with no fade running, the fonts
// and images are loaded (the backdrop from its filtered pixels), the images
// decoded and painted (a loaded image may still be decoding, and on a busy
// machine the window then shows its place empty) and the pointer rests on no
// control; in that same turn it ends the page's timers (the slide rotation is
// the only one left while the page waits for the player) and turns
// transitions, animations and the caret off.
const std::string kHoldStill = R"((() => {
  if (document.querySelector('.featured-content.shown .featured-title')?.textContent !== 'Support the Project') return false;
  if (document.getAnimations().length || document.fonts.status !== 'loaded') return false;
  if (![...document.images].every((i) => i.complete && i.naturalWidth > 0)) return false;
  if (!document.querySelector('.backdrop-image.prefiltered')) return false;
  if (document.querySelector('button:hover, a:hover, .news-row:hover')) return false;
  if (!window.__imagesPainted) {
    window.__imagesPainted = Promise.all([...document.images].map((i) => i.decode())).then(
      () => new Promise((painted) => requestAnimationFrame(() => requestAnimationFrame(() => painted(true)))),
      () => false);
    window.__imagesPainted.then((ok) => { window.__imagesPainted = ok ? 'painted' : undefined; });
  }
  if (window.__imagesPainted !== 'painted') return false;
  for (let id = setTimeout(() => {}, 0); id > 0; id--) clearTimeout(id);
  const style = document.createElement('style');
  style.textContent = '*, *::before, *::after { transition: none !important; animation: none !important; caret-color: transparent !important; }';
  document.head.append(style);
  return true;
})())";

// Records every overall figure and status line the progress panel shows, and
// the stages of the patch progress events in the order they come.
const std::string kTracePanel = R"((() => {
  const trace = window.__panelTrace = {percent: [], status: [], stages: []};
  const record = () => {
    const p = document.querySelector('.percent-figure')?.textContent ?? '';
    const s = document.querySelector('.status-line')?.textContent ?? '';
    if (p !== trace.percent.at(-1)) trace.percent.push(p);
    if (s !== trace.status.at(-1)) trace.status.push(s);
  };
  new MutationObserver(record).observe(document.body, {subtree: true, childList: true, characterData: true});
  record();
  window.__LAUNCHER__.event.listen('game-patch-progress', (e) => {
    const stage = String(e.payload?.stage);
    if (stage !== trace.stages.at(-1)) trace.stages.push(stage);
  });
  return true;
})())";

class LauncherEndToEnd : public ::testing::Test {
 protected:
  struct World : launcher::testing::e2e::SuiteState {
    std::unique_ptr<PageDriver> page;  // the launcher left running for the next step
  };
  static World* w;

  static void SetUpTestSuite() {
    w = new World;
    // The Wayland run keeps its screenshots apart.
    w->artifacts = std::string(E2E_ARTIFACTS) + (launcher::testing::wayland_session() ? "-wayland" : "");
    launcher::testing::e2e::make_installation_or_fail(*w, "e2e", kData);
  }

  static void TearDownTestSuite() {
    delete w;
    w = nullptr;
  }

  void SetUp() override {
    if (w->failed) GTEST_SKIP() << "an earlier step failed";
  }
  void TearDown() override {
    if (HasFatalFailure()) w->failed = true;
  }

  static Result<std::unique_ptr<PageDriver>> start_launcher() {
    LaunchOptions options;
    options.program = w->install / "launcher";
    options.environment = {{"TMPDIR", w->tmp.string()}};
    return PageDriver::launch(options);
  }

  // Starts the launcher and waits for its page; fails the step otherwise.
  static PageDriver* start() {
    auto started = start_launcher();
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message);
    if (!started.ok()) return nullptr;
    w->page = std::move(*started);
    return w->page.get();
  }

  static void screenshot(PageDriver& page, const std::string& name) {
    auto r = page.screenshot(w->artifacts / (name + ".png"));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  }

  // Holds the page still, takes the screenshot and compares it with the
  // reference image webkit/{reference}. A Wayland session draws the window
  // through another compositor path, so only the X11 window is compared.
  // The window may show the page's last paint a moment late, and on a busy
  // machine an image's paint can trail it by seconds: a shot that differs is
  // taken again until one matches or the time is up, and the last difference
  // is the failure.
  static void look(PageDriver& page, const std::string& name, const std::string& reference) {
    wait_page(page, kHoldStill);
    if (launcher::testing::wayland_session()) return screenshot(page, name);
    const fs::path shot = w->artifacts / (name + ".png");
    std::string failure;
    const bool matched = wait_for([&] {
      auto taken = page.screenshot(shot);
      if (!taken.ok()) return failure = taken.error().message, false;
      auto [out, status] = shell(std::string(E2E_NODE) + " " + quoted(E2E_REFERENCE_IMAGES) + " webkit " +
                                 quoted(reference) + " " + quoted(shot.string()) + " " + quoted(w->artifacts.string()) +
                                 " 2>&1");
      failure = out;
      return status == 0;
    }, 60s);
    EXPECT_TRUE(matched) << failure;
  }

  static void close_and_expect_zero(PageDriver& page) {
    // The page goes away with the window, so its answer may never come.
    (void)page.evaluate("(setTimeout(() => document.querySelector('button.window-close').click(), 0), true)");
    auto status = page.wait_for_exit();
    ASSERT_TRUE(status.ok()) << status.error().message;
    EXPECT_EQ(*status, 0);
    w->page.reset();
  }

  static std::size_t requests_with_prefix(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& r : w->site->site().requests())
      if (r.path.rfind(prefix, 0) == 0) ++n;
    return n;
  }

  static std::pair<std::string, int> secret_lookup() {
    return shell(std::string("secret-tool lookup service ") + kSecretService + " username " + kSecretUser +
                 " target default 2>/dev/null");
  }
};

LauncherEndToEnd::World* LauncherEndToEnd::w = nullptr;

TEST_F(LauncherEndToEnd, Step1_FirstStartPassesTheUpdateGateAndAsksForALogin) {
  PageDriver* page = start();
  ASSERT_TRUE(page);
  wait_page(*page, kLoginOpen);
  EXPECT_EQ(w->site->site().requests_to("/launcher/linux/version.json").size(), 1u);
  EXPECT_EQ(eval(*page, kStatus), "\"Login required before starting.\"");

  // The first three news of the site, and the first support slide with its image.
  wait_page(*page, "[...document.querySelectorAll('.news-title')].map(t => t.textContent).join('|') === " +
                       js_string("The Winter Festival opens in Quenn Harbour|Patch notes: new effects and a winter "
                                 "event script|Server maintenance on Tuesday"));
  wait_page(*page, "(() => { const i = document.querySelector('.featured-content.shown img'); "
                   "return !!i && i.complete && i.naturalWidth > 0 && i.src.endsWith('/images/progress.webp'); })()");
  EXPECT_NE(eval(*page, "document.querySelector('.featured-content.shown .featured-title')?.textContent ?? ''"), "\"\"");
  wait_page(*page, "document.activeElement?.id === 'login-username'");
  look(*page, "step1-first-start", "signed-out");
}

TEST_F(LauncherEndToEnd, Step2_SignInPatchesTheDemoClientInTheLaunchersFolder) {
  ASSERT_TRUE(w->page);
  PageDriver& page = *w->page;
  EXPECT_EQ(eval(page, kTracePanel), "true");
  EXPECT_EQ(eval(page, type_into("login-username", "demo")), "true");
  EXPECT_EQ(eval(page, type_into("login-password", "tolvar-demo")), "true");
  screenshot(page, "step2-login-filled");
  EXPECT_EQ(eval(page, click_button("Login")), "true");

  // The status line reads the patch result once the run is through; the
  // sign-in then ends with its own text over it.
  wait_page(page, "window.__panelTrace.status.includes(" + js_string(kPatched) + ")", 60s);
  wait_page(page, "!" + kLoginOpen + " && " + kAccountName + " === 'demo'");
  wait_page(page, "[...document.querySelectorAll('button')].some(b => b.textContent.trim() === 'Start Game' && "
                  "!b.disabled)");
  std::this_thread::sleep_for(1s);  // a late progress event would show by now
  EXPECT_EQ(eval(page, kStatus), js_string(kReady))
      << "status lines seen: " << eval(page, "window.__panelTrace.status");
  screenshot(page, "step2-patched");

  // The work went through its three stages in order, and the overall figure
  // climbed through the download band (below 50) and on to 100 without going
  // back. (How often the panel redraws while the short application and repack
  // stages run is the webview's affair, so their bands are not required to
  // show.)
  EXPECT_EQ(eval(page, "window.__panelTrace.stages.join(' ')"),
            "\"downloading downloaded downloading downloaded downloading downloaded downloading downloaded "
            "downloading downloaded downloading downloaded applying applied repacking repacked\"");
  std::vector<int> figures;
  const std::string shown = eval(page, "window.__panelTrace.percent.filter(p => p !== '').join(' ')");
  std::istringstream numbers(shown.substr(1, shown.size() - 2));
  for (int n; numbers >> n;) figures.push_back(n);
  SCOPED_TRACE("figures shown: " + shown);
  ASSERT_FALSE(figures.empty());
  EXPECT_EQ(figures.back(), 100);
  auto patching = std::find_if(figures.begin(), figures.end(), [](int f) { return f > 0 && f < 100; });
  ASSERT_NE(patching, figures.end()) << "the panel showed no figure while patching";
  EXPECT_LT(*patching, 50) << "the first figure shown is not in the download band";
  EXPECT_TRUE(std::is_sorted(patching, figures.end())) << "the figure went back";

  // Six files due from version 2 to 5, each fetched once.
  EXPECT_EQ(requests_with_prefix("/patch-files/"), 6u);
  close_and_expect_zero(page);

  // Every entry holds its newest patch source or its original bytes, and
  // the folder keeps nothing of the work.
  auto read = launcher::standin::read_client_entries(w->install);
  ASSERT_TRUE(read.ok()) << read.error().message;
  auto expected = launcher::standin::expected_entries(kData);
  ASSERT_TRUE(expected.ok()) << expected.error().message;
  EXPECT_EQ(read->size(), expected->size());
  for (const auto& [name, bytes] : *expected) {
    auto it = read->find(name);
    ASSERT_NE(it, read->end()) << name << " is missing from the index";
    EXPECT_TRUE(it->second == bytes) << name << " does not read back with its expected bytes";
  }
  const std::regex leftover(R"(.*(\.bak|\.tmp|\.repacked)$)");
  for (const auto& entry : fs::directory_iterator(w->install))
    EXPECT_FALSE(std::regex_match(entry.path().filename().string(), leftover)) << "left behind: " << entry.path();
  auto local = launcher::game::read_local_patch_manifest(w->install, "tq-live");
  ASSERT_TRUE(local.ok()) << local.error().message;
  EXPECT_EQ(local->patch_version, 5u);
  EXPECT_EQ(local->applied_patches, (std::vector<std::uint32_t>{1, 2, 5}));
}

TEST_F(LauncherEndToEnd, Step3_ASecondStartRestoresTheSessionAndFindsNoPatch) {
  ASSERT_EQ(secret_lookup().second, 0) << "no session in the secret store";
  w->site->site().set_next_one_time_key("e2e-key-step3", "2026-01-01T00:00:00Z", "2026-01-01T00:05:00Z");
  const std::size_t logins = w->site->site().requests_to("/api/auth/login").size();
  const std::size_t files = requests_with_prefix("/patch-files/");
  PageDriver* page = start();
  ASSERT_TRUE(page);
  wait_page(*page, kAccountName + " === 'demo' && " + kStatus + " === " + js_string(kReady));
  EXPECT_EQ(eval(*page, kLoginOpen), "false");
  EXPECT_EQ(eval(*page, "document.querySelector('.launch-button')?.textContent"), "\"Start Game\"");
  EXPECT_EQ(w->site->site().requests_to("/api/auth/login").size(), logins);
  EXPECT_EQ(requests_with_prefix("/patch-files/"), files);
  auto lists = w->site->site().requests_to("/api/launcher/patches");
  ASSERT_FALSE(lists.empty());
  EXPECT_NE(lists.back().target.find("version=5"), std::string::npos) << lists.back().target;
  wait_page(*page, "!document.querySelector('.launch-button').disabled");
  look(*page, "step3-session-restored", "signed-in");
}

TEST_F(LauncherEndToEnd, Step4_StartGameStartsTheClientWithTheAccountAndAFreshKey) {
  ASSERT_TRUE(w->page);
  PageDriver& page = *w->page;
  fs::remove(w->install / "SFrame.run.txt");
  screenshot(page, "step4-before-start-game");
  ASSERT_EQ(eval(page, "[...document.querySelectorAll('button')].some(b => b.textContent.trim() === 'Start Game' && "
                      "!b.disabled)"),
            "true");
  (void)page.evaluate("(setTimeout(() => " + click_button("Start Game") + ", 0), true)");
  auto status = page.wait_for_exit();
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(*status, 0);
  w->page.reset();

  const fs::path record = w->install / "SFrame.run.txt";
  ASSERT_TRUE(wait_for([&] { return file_text(record).find("/password:") != std::string::npos; }, 60s))
      << "the client did not record its start";
  std::istringstream lines(file_text(record));
  std::string line;
  std::vector<std::string> arguments;
  std::string folder;
  while (std::getline(lines, line)) {
    if (line.rfind("argument: ", 0) == 0) arguments.push_back(line.substr(10));
    if (line.rfind("working folder: ", 0) == 0) folder = line.substr(16);
  }
  EXPECT_EQ(folder, fs::canonical(w->install).string());
  EXPECT_EQ(arguments, (std::vector<std::string>{"/lang:en", "/realm:standin", "/account:demo",
                                                 "/password:e2e-key-step3"}));
  std::cout << "the client recorded:\n" << file_text(record);
}

TEST_F(LauncherEndToEnd, Step5_SelfUpdateInstallsThePackageThroughTheUpdater) {
  // The package: the same programs and a marker, offered as a newer version.
  const fs::path content = w->root / "package";
  fs::create_directories(content);
  for (const char* program : {E2E_LAUNCHER, E2E_UPDATER})
    fs::copy_file(program, content / fs::path(program).filename(), fs::copy_options::overwrite_existing);
  std::ofstream(content / "update-marker.txt") << "installed by the 0.2.0 update\n";
  const fs::path zip = w->root / "update.zip";
  ASSERT_EQ(shell("cd " + quoted(content.string()) + " && zip -q -X " + quoted(zip.string()) +
                  " launcher updater update-marker.txt")
                .second,
            0);
  w->site->offer_update("0.2.0", file_text(zip));
  w->site->hold_package(true);

  PageDriver* page = start();
  ASSERT_TRUE(page);
  wait_page(*page, kStatus + " === 'Launcher update required. Downloading mandatory update.'");
  screenshot(*page, "step5-update-required");
  const std::size_t manifests = w->site->site().requests_to("/launcher/linux/version.json").size();
  w->site->hold_package(false);
  auto status = page->wait_for_exit(60s);
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(*status, 0);
  w->page.reset();

  const fs::path log = w->install / "updater.log";
  ASSERT_TRUE(wait_for([&] { return file_text(log).find("Update install completed successfully.") != std::string::npos; },
                       60s))
      << file_text(log);
  const std::string install = w->install.string(), restart = (w->install / "launcher").string();
  const std::string package_pattern = std::regex_replace(w->tmp.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                                      R"(/launcher-updates/0\.2\.0-[0-9]+-portable-update\.zip)";
  const std::regex expected_log("Updater started\\. package=(" + package_pattern + ") install_dir=" + install +
                                " restart=" + restart + "\nExtracting package \\1\nCopying package contents into " +
                                install + "\nRestarting launcher directly: " + restart +
                                "\nUpdate install completed successfully\\.\n");
  std::smatch match;
  const std::string log_text = file_text(log);
  ASSERT_TRUE(std::regex_match(log_text, match, expected_log)) << log_text;
  EXPECT_FALSE(fs::exists(match[1].str())) << "the package was kept after a successful install";
  EXPECT_EQ(file_text(w->install / "update-marker.txt"), "installed by the 0.2.0 update\n");
  EXPECT_EQ(w->site->update_downloads(), 1u);

  // The new launcher comes up and passes the gate (the manifest names its
  // version again); then it is ended here.
  EXPECT_TRUE(wait_for([&] { return w->site->site().requests_to("/launcher/linux/version.json").size() > manifests; },
                       60s))
      << "the restarted launcher never asked for the manifest";
  std::vector<pid_t> restarted;
  const fs::path program = fs::canonical(w->install / "launcher");
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    if (!ec && exe == program) restarted.push_back(std::stoi(entry.path().filename().string()));
  }
  ASSERT_EQ(restarted.size(), 1u) << "the restarted launcher is not running";
  EXPECT_TRUE(wait_for([&] { return !w->site->site().requests_to("/api/auth/session").empty() &&
                                    w->site->site().requests().back().path != "/downloads/launcher-update.zip"; },
                       60s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(shell("import -window root " + quoted((w->artifacts / "step5-restarted-after-update.png").string())).second,
            0);
  ::kill(restarted.front(), SIGTERM);
  EXPECT_TRUE(wait_for([&] { return !fs::exists("/proc/" + std::to_string(restarted.front()) + "/exe"); }, 60s));
}

TEST_F(LauncherEndToEnd, Step6_LogOutRemovesTheStoredSessionAndTheNextStartAsksForALogin) {
  ASSERT_EQ(secret_lookup().second, 0) << "no session in the secret store before the sign-out";
  PageDriver* page = start();
  ASSERT_TRUE(page);
  wait_page(*page, kAccountName + " === 'demo' && " + kStatus + " === " + js_string(kReady));
  EXPECT_EQ(eval(*page, click_button("Logout")), "true");
  wait_page(*page, "!!document.getElementById('logout-confirm-title')");
  screenshot(*page, "step6-confirm-logout");
  EXPECT_EQ(eval(*page, click_button("Log Out")), "true");
  wait_page(*page, kAccountName + " === null && [...document.querySelectorAll('.topbar button')]"
                                  ".some(b => b.textContent.trim() === 'Login')");
  auto [secret, found] = secret_lookup();
  EXPECT_NE(found, 0) << "the secret store still holds: " << secret;
  EXPECT_EQ(secret, "");
  screenshot(*page, "step6-logged-out");
  close_and_expect_zero(*page);

  page = start();
  ASSERT_TRUE(page);
  wait_page(*page, kLoginOpen);
  EXPECT_EQ(eval(*page, kAccountName), "null");
  EXPECT_EQ(eval(*page, kStatus), "\"Login required before starting.\"");
  screenshot(*page, "step6-next-start-asks-for-login");
  close_and_expect_zero(*page);
}

}  // namespace
