// launcher-idle-bench: what the launcher costs while the player only looks at
// it. For each page state, the CPU share (of one core) of the program's whole
// process tree over a fixed interval and its PSS at the end, beside WebKit's
// own MiniBrowser showing the same page in the same state:
//
//   login     the login modal of a first start, the caret in Username
//   main      signed in, the main screen, through four slide changes
//   settings  the settings modal over the main screen
//
// MiniBrowser runs twice, with its defaults and with WebKit's compositing
// turned off (WEBKIT_DISABLE_COMPOSITING_MODE=1), the way WebKit paints the
// page on a machine without a GPU. All of it is measured under three desktop
// settings in turn (--desktop picks some): GTK's defaults, the caret's
// blinking turned off (gtk-cursor-blink=false, a usual accessibility
// setting) and animations turned off (gtk-enable-animations=false), each
// given to the programs in a GTK settings file of their own, the session's
// with that one change. A program that prints figures, not a test:
// the CPU time is the programs' own, but a busy machine still moves it, so
// run it more than once. Needs a display, a keyring and the stand-in site's
// fixed port; run it through the test harness:
//
//   BUILD/tests/harness/desktop-session --display --keyring --private-network
//       -- BUILD/tests/e2e/launcher-idle-bench [--seconds S] [--settle S] [--runs N]
//          [--desktop defaults,blink-off,animations-off]

#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "demo_client.h"
#include "loopback_server.h"
#include "page_driver.h"
#include "platform/file_ops.h"
#include "player_page.h"
#include "standin_site.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using launcher::Result;
using launcher::standin::StandinSite;
using launcher::testing::LaunchOptions;
using launcher::testing::PageDriver;
using launcher::testing::player::click_button;
using launcher::testing::player::file_text;
using launcher::testing::player::type_into;

const fs::path kData = STANDIN_DATA_DIR;

// ---- process tree figures -------------------------------------------------

struct ProcStat {
  pid_t ppid = 0;
  double cpu_seconds = 0;  // utime + stime
};

std::optional<ProcStat> read_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  std::string field;
  for (std::size_t i = close + 2; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += text[i];
    }
  }
  // Fields from the state on: state(3) ppid(4) ... utime(14) stime(15).
  if (fields.size() < 13) return std::nullopt;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return ProcStat{static_cast<pid_t>(std::atoi(fields[1].c_str())),
                  (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / tick};
}

// The process and all its descendants.
std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::atoi(name.c_str());
    if (auto stat = read_stat(pid)) children[stat->ppid].push_back(pid);
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (pid_t child : children[tree[i]]) tree.push_back(child);
  return tree;
}

double tree_pss_mib(const std::vector<pid_t>& tree) {
  double kib = 0;
  for (pid_t pid : tree) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("Pss:", 0) == 0) kib += std::atof(line.c_str() + 4);
  }
  return kib / 1024;
}

struct Figure {
  double cpu_percent = -1;
  double pss_mib = -1;
  std::map<std::string, double> cpu_by_program;  // the share of each program of the tree
};

std::string program_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// CPU share of the tree over `interval` (processes that start meanwhile, a
// WebKit helper say, count from their start) and its PSS at the end.
Figure measure_tree(pid_t root, std::chrono::seconds interval) {
  const auto before_tree = process_tree(root);
  std::map<pid_t, double> before;
  for (pid_t pid : before_tree)
    if (auto stat = read_stat(pid)) before[pid] = stat->cpu_seconds;
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(interval);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto after_tree = process_tree(root);
  Figure out{0, tree_pss_mib(after_tree), {}};
  for (pid_t pid : after_tree)
    if (auto stat = read_stat(pid)) {
      const double share = 100 * (stat->cpu_seconds - (before.count(pid) ? before[pid] : 0)) / elapsed;
      out.cpu_percent += share;
      out.cpu_by_program[program_name(pid)] += share;
    }
  return out;
}

// ---- the page, acted on as a player would ---------------------------------

// The page at rest: fonts and images in, no fade running.
const char* kSettled =
    "document.fonts.status === 'loaded' && [...document.images].every(i => i.complete) && "
    "!document.getAnimations().length";

Result<void> step(PageDriver& page, const std::string& what, const std::string& expression,
                  std::chrono::milliseconds timeout = 60s) {
  auto r = page.wait_until(expression, timeout);
  if (!r) {
    auto seen = page.evaluate(
        "[document.querySelector('.status-line')?.textContent, document.querySelector('header')?.textContent, "
        "...[...document.querySelectorAll('footer button')].map(b => b.textContent + (b.disabled ? ' (disabled)' : '')), "
        "...[...document.querySelectorAll('[role=dialog], [role=alertdialog]')].map(d => d.textContent)].join(' | ')");
    return r.error().prefixed(what + ": ").prefixed("(page shows: " + (seen ? *seen : std::string("?")) + ") ");
  }
  return launcher::success();
}

// Runs a shell command; true when it exits with status 0.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Puts the pointer in the window's bottom-right corner (on no control), so
// that without a window manager the window has the keyboard focus and the
// caret blinks; sizes MiniBrowser's window so that its page has the
// launcher's 1224 x 731.
Result<void> face_the_window(PageDriver& page, bool size_page) {
  if (size_page) {
    auto inner = page.evaluate("window.innerHeight");
    auto rect = page.window_rect();
    if (!inner || !rect) return launcher::make_error("cannot size the browser window");
    const int height = rect->height + 731 - std::atoi(inner->c_str());
    run("id=$(xdotool search --onlyvisible --pid " + std::to_string(page.pid()) +
        " | head -n1); xdotool windowsize $id 1224 " + std::to_string(height));
    if (auto r = step(page, "window size", "window.innerWidth === 1224 && window.innerHeight === 731", 10s); !r)
      return r;
  }
  auto rect = page.window_rect();
  if (!rect) return rect.error();
  run("xdotool mousemove " + std::to_string(rect->x + rect->width - 4) + " " +
      std::to_string(rect->y + rect->height - 4));
  return step(page, "window focus", "document.hasFocus()", 10s);
}

struct StateFigures {
  Figure login, main, settings;
};

// A state is measured once the page is at rest and a further `settle` has
// passed: what a change of state sets going in the background (the
// JavaScript engine's collections and compilations, caches being written)
// is not the cost of the state itself.
Figure measure_at_rest(pid_t pid, std::chrono::seconds settle, std::chrono::seconds interval) {
  std::this_thread::sleep_for(settle);
  return measure_tree(pid, interval);
}

// Leads the page through the three states and measures each.
Result<StateFigures> measure_states(PageDriver& page, bool size_page, std::chrono::seconds settle,
                                    std::chrono::seconds interval) {
  StateFigures out;
  if (auto r = face_the_window(page, size_page); !r) return r.error();
  if (auto r = step(page, "login modal", "document.activeElement?.id === 'login-username'"); !r) return r.error();
  if (auto r = step(page, "page at rest", kSettled); !r) return r.error();
  out.login = measure_at_rest(page.pid(), settle, interval);

  if (!page.evaluate(type_into("login-username", "demo")) || !page.evaluate(type_into("login-password", "tolvar-demo")) ||
      !page.evaluate(click_button("Login")))
    return launcher::make_error("cannot fill in the login modal");
  if (auto r = step(page, "signed in",
                    "!document.getElementById('login-modal-form') && "
                    "[...document.querySelectorAll('button')].some(b => b.textContent.trim() === 'Start Game' && "
                    "!b.disabled) && !document.querySelector('.modal-backdrop')",
                    120s);
      !r)
    return r.error();
  if (auto r = step(page, "main screen at rest", kSettled); !r) return r.error();
  out.main = measure_at_rest(page.pid(), settle, interval);

  if (!page.evaluate(click_button("Config"))) return launcher::make_error("cannot open the settings");
  if (auto r = step(page, "settings modal", "document.activeElement?.closest('.settings-modal') != null"); !r)
    return r.error();
  if (auto r = step(page, "settings at rest", kSettled); !r) return r.error();
  out.settings = measure_at_rest(page.pid(), settle, interval);
  return out;
}

// ---- MiniBrowser's page: the built page with a bridge of its own ----------

// Answers the page's commands the way the launcher does for a first start
// followed by a sign-in: no session until `login`, then the demo account
// with a key and an up-to-date client.
const char* kBrowserBridge = R"((() => {
  let signedIn = false;
  const user = { username: 'demo', email: 'demo@example.invalid', playpoints: 0, provider: 'local' };
  const answers = {
    check_self_update: () => ({ currentVersion: '0.1.9', latestVersion: '0.1.9', updateAvailable: false,
                                downloadUrl: null, notes: null, manifestUrl: '' }),
    auth_storage_self_check: () => null,
    launcher_platform: () => ({ os: 'linux' }),
    auth_session: () => ({ user: signedIn ? user : null, logoutUrl: '', registrationType: 'open',
                           errorMessage: null, sessionExpired: false }),
    login: () => { signedIn = true; return { displayName: 'demo' }; },
    fetch_one_time_key: () => ({ oneTimeKey: 'bench-key', createdAt: '', expiresAt: '' }),
    check_game_patches: () => ({ clientKey: '', clientLabel: '', currentVersion: 5, targetVersion: 5,
                                 fileCount: 0, patchAvailable: false }),
  };
  window.__LAUNCHER__ = {
    core: { invoke: async (cmd) => (answers[cmd] ? answers[cmd]() : null) },
    event: { listen: async () => () => {} },
    opener: { openUrl: async () => {} },
  };
})();)";

// Serves the built page on the site's origin, so the page's own requests for
// the news and the client list reach the same server; their replies are the
// stand-in site's, fetched once.
class BrowserPageServer {
 public:
  BrowserPageServer(const fs::path& dist, std::string news, std::string clients) {
    std::string page = file_text(dist / "launcher.html");
    page.replace(page.find("<head>"), 6, "<head><script src=\"/bench-bridge.js\"></script>");
    server_.Get("/launcher.html", [page](const httplib::Request&, httplib::Response& res) {
      res.set_content(page, "text/html");
    });
    server_.Get("/bench-bridge.js", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kBrowserBridge, "text/javascript");
    });
    server_.Get("/api/news", [news](const httplib::Request&, httplib::Response& res) {
      res.set_content(news, "application/json");
    });
    server_.Get("/api/launcher/clients", [clients](const httplib::Request&, httplib::Response& res) {
      res.set_content(clients, "application/json");
    });
    // The page's own files. (A mount point would be looked at before the
    // handlers above and serve the page without its bridge.)
    server_.Get(".*", [dist](const httplib::Request& req, httplib::Response& res) {
      const fs::path file = (dist / req.path.substr(1)).lexically_normal();
      static const std::map<std::string, std::string> types = {
          {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},
          {".webp", "image/webp"}, {".woff2", "font/woff2"}, {".json", "application/json"}};
      const auto known = types.find(file.extension().string());
      const std::string type = known == types.end() ? "application/octet-stream" : known->second;
      if (req.path.find("..") != std::string::npos || !fs::is_regular_file(file)) res.status = 404;
      else res.set_content(file_text(file), type);
    });
  }
  bool listen(int port) {
    try {
      loopback_.listen(port);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

 private:
  launcher::testing::LoopbackServer loopback_;
  httplib::Server& server_ = loopback_.http();
};

// ---- the desktop's settings -------------------------------------------------

// One desktop setting under test: the GTK settings (settings.ini keys and
// the GSettings keys that say the same under Wayland) that differ from GTK's
// defaults.
struct DesktopSetting {
  std::string name;
  std::vector<std::pair<std::string, std::string>> gtk, gsettings;
};

const std::vector<DesktopSetting> kDesktopSettings = {
    {"defaults", {}, {}},
    {"blink-off", {{"gtk-cursor-blink", "false"}}, {{"cursor-blink", "false"}}},
    {"animations-off", {{"gtk-enable-animations", "false"}}, {{"enable-animations", "false"}}},
};

// `text` (an ini file) without the lines that set one of `keys`, and with
// `keys` set under `section`.
std::string with_keys(const std::string& text, const std::string& section,
                      const std::vector<std::pair<std::string, std::string>>& keys,
                      const std::vector<std::string>& cleared) {
  std::istringstream in(text);
  std::string out, line;
  while (std::getline(in, line)) {
    bool drop = false;
    for (const auto& key : cleared) drop = drop || line.rfind(key + "=", 0) == 0;
    if (!drop) out += line + "\n";
    if (line == section)
      for (const auto& [key, value] : keys) out += key + "=" + value + "\n";
  }
  return out;
}

// A copy of the session's configuration folder with the setting's GTK
// settings, for XDG_CONFIG_HOME: GTK's defaults for caret blinking and
// animations but where the setting says otherwise (the session pins
// animations off).
Result<fs::path> desktop_config(const DesktopSetting& setting, const fs::path& root) {
  const char* home = std::getenv("XDG_CONFIG_HOME");
  if (!home) return launcher::make_error("no XDG_CONFIG_HOME: run the bench in the test harness's session");
  const fs::path config = root / setting.name;
  std::error_code ec;
  fs::remove_all(config, ec);
  fs::create_directories(config, ec);
  fs::copy(home, config, fs::copy_options::recursive, ec);
  if (ec) return launcher::make_error("cannot copy " + std::string(home) + ": " + launcher::os_error_text(ec));
  const std::vector<std::string> gtk_keys = {"gtk-cursor-blink", "gtk-enable-animations"};
  const std::vector<std::string> gsettings_keys = {"cursor-blink", "enable-animations"};
  for (const auto& [file, section, keys, cleared] :
       {std::tuple{config / "gtk-3.0" / "settings.ini", std::string("[Settings]"), setting.gtk, gtk_keys},
        std::tuple{config / "glib-2.0" / "settings" / "keyfile", std::string("[org/gnome/desktop/interface]"),
                   setting.gsettings, gsettings_keys}}) {
    if (!fs::exists(file)) continue;
    const std::string text = with_keys(file_text(file), section, keys, cleared);
    std::ofstream(file, std::ios::trunc) << text;
  }
  return config;
}

void print_row(const char* state, const Figure& own, const Figure& browser, const Figure& painted) {
  std::printf("%-9s %9.1f %9.0f   %9.1f %9.0f   %9.1f %9.0f\n", state, own.cpu_percent, own.pss_mib,
              browser.cpu_percent, browser.pss_mib, painted.cpu_percent, painted.pss_mib);
  // Where the launcher's share goes: its window's process, WebKit's web and network processes.
  if (!own.cpu_by_program.empty()) {
    std::printf("%-9s", "");
    for (const auto& [program, share] : own.cpu_by_program) std::printf(" %s %.1f", program.c_str(), share);
    std::printf("\n");
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30, settle_seconds = 10, runs = 1;
  std::string subjects = "launcher,minibrowser,painted";
  std::string desktops = "defaults,blink-off,animations-off";
  fs::path launcher = BENCH_LAUNCHER, dist = BENCH_DIST, minibrowser = BENCH_MINIBROWSER;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
    else if (arg == "--settle") settle_seconds = std::max(0, std::atoi(argv[i + 1]));
    else if (arg == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (arg == "--subjects") subjects = argv[i + 1];
    else if (arg == "--desktop") desktops = argv[i + 1];
    else if (arg == "--launcher") launcher = argv[i + 1];
    else if (arg == "--dist") dist = argv[i + 1];
    else if (arg == "--minibrowser") minibrowser = argv[i + 1];
    else {
      std::cerr << "usage: launcher-idle-bench [--seconds S] [--settle S] [--runs N] [--launcher PATH] [--dist DIR] "
                   "[--minibrowser PATH] [--subjects launcher,minibrowser,painted] "
                   "[--desktop defaults,blink-off,animations-off]\n";
      return 2;
    }
  }
  const auto interval = std::chrono::seconds(seconds);
  const auto settle = std::chrono::seconds(settle_seconds);
  const char* root_env = std::getenv("LAUNCHER_TEST_ROOT");
  const fs::path root = fs::path(root_env ? root_env : fs::temp_directory_path().string()) / "idle-bench";
  int failures = 0;

  std::printf("CPU %% of one core over %d s (from %d s after the state is at rest) and PSS (MiB) of the process tree\n",
              seconds, settle_seconds);
  std::printf("%-9s %9s %9s   %9s %9s   %9s %9s\n", "state", "launcher", "PSS", "MiniBr.", "PSS", "MB paint",
              "PSS");
  std::vector<DesktopSetting> chosen;
  for (const auto& setting : kDesktopSettings)
    if (("," + desktops + ",").find("," + setting.name + ",") != std::string::npos) chosen.push_back(setting);
  if (chosen.empty()) {
    std::cerr << "--desktop names none of defaults, blink-off, animations-off\n";
    return 2;
  }
  const fs::path configs = root.string() + "-desktop";
  for (int n = 0; n < runs * static_cast<int>(chosen.size()); ++n) {
    const DesktopSetting& desktop = chosen[n % chosen.size()];
    StateFigures own, browser, painted;
    auto config = desktop_config(desktop, configs);
    if (!config) {
      std::cerr << config.error().message << "\n";
      return 1;
    }
    const std::pair<std::string, std::string> config_env{"XDG_CONFIG_HOME", config->string()};
    std::string news, clients;
    {
      // A fresh installation: the demo client in the launcher's folder, no
      // session in the keyring (signed out at the end of each run).
      fs::remove_all(root);
      fs::create_directories(root / "install");
      fs::copy_file(launcher, root / "install" / "launcher");
      auto site = StandinSite::start({kData, BENCH_SITE_PORT, "app://localhost", BENCH_VERSION_TEXT});
      if (!site) {
        std::cerr << "stand-in site: " << site.error().message << "\n";
        return 1;
      }
      if (auto v = launcher::standin::generate_demo_client({kData, root / "install", std::nullopt, 3, false}); !v) {
        std::cerr << "demo client: " << v.error().message << "\n";
        return 1;
      }
      httplib::Client fetch("127.0.0.1", BENCH_SITE_PORT);
      auto n = fetch.Get("/api/news?page=1&page_size=3");
      auto c = fetch.Get("/api/launcher/clients");
      news = n ? n->body : "";
      clients = c ? c->body : "";

      if (subjects.find("launcher") != std::string::npos) {
        LaunchOptions options;
        options.program = root / "install" / "launcher";
        // The launcher chooses how WebKit draws by itself.
        options.environment = {{"WEBKIT_DISABLE_COMPOSITING_MODE", "0"}, config_env};
        auto page = PageDriver::launch(options);
        auto figures = page ? measure_states(**page, false, settle, interval) : Result<StateFigures>(page.error());
        if (figures) own = *figures;
        else {
          std::cerr << "launcher: " << figures.error().message << "\n";
          ++failures;
        }
        if (page) (void)(*page)->evaluate("window.__LAUNCHER__.core.invoke('logout').then(() => true, () => true)");
      }
    }
    for (bool paint_only : {false, true}) {
      if (subjects.find(paint_only ? "painted" : "minibrowser") == std::string::npos) continue;
      BrowserPageServer server(dist, news, clients);
      if (!server.listen(BENCH_SITE_PORT)) {
        std::cerr << "cannot serve the page on port " << BENCH_SITE_PORT << "\n";
        return 1;
      }
      LaunchOptions options;
      options.program = minibrowser;
      const std::string origin = "http://127.0.0.1:" + std::to_string(BENCH_SITE_PORT) + "/";
      options.arguments = {origin + "launcher.html"};
      options.page_prefix = origin;
      options.environment = {{"WEBKIT_DISABLE_COMPOSITING_MODE", paint_only ? "1" : "0"}, config_env};
      auto page = PageDriver::launch(options);
      auto figures = page ? measure_states(**page, true, settle, interval) : Result<StateFigures>(page.error());
      if (figures) (paint_only ? painted : browser) = *figures;
      else {
        std::cerr << "MiniBrowser: " << figures.error().message << "\n";
        ++failures;
      }
    }
    std::printf("desktop: %s\n", desktop.name.c_str());
    print_row("login", own.login, browser.login, painted.login);
    print_row("main", own.main, browser.main, painted.main);
    print_row("settings", own.settings, browser.settings, painted.settings);
  }
  std::printf("goal: at most 5.0 %% of one core in every state, and no state above MiniBrowser's\n");
  fs::remove_all(root);
  fs::remove_all(configs);
  return failures ? 1 : 0;
}
