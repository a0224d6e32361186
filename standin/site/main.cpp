// standin-site: the stand-in for the project's site, on loopback.
//
//   standin-site --data DIR [--port N] [--state FILE] [--page-origin ORIGIN]
//                [--offer-update VERSION --package ZIP]
//
// Serves until SIGINT or SIGTERM. Writes to standard output the line
// "stand-in site at URL ..." once it serves, "patch data ready: ..." once it
// answers the patch list too, and one line per request once its reply has
// been sent: method, target, status and the body's bytes sent ("cut short"
// after them when the body did not go out whole). A port another program
// holds, or a fault in the data, ends it at once with status 1 and the
// reason on standard error. With --state, its sessions are kept in FILE
// across starts.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/file_ops.h"
#include "standin_site.h"

namespace {

int usage() {
  std::cerr << "usage: standin-site --data DIR [--port N] [--state FILE] [--page-origin ORIGIN]"
               " [--offer-update VERSION --package ZIP]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  launcher::standin::SiteOptions options;
  options.current_version = STANDIN_LAUNCHER_VERSION;
  std::string update_version, package_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--data") {
      options.data = value;
    } else if (arg == "--port") {
      try {
        options.port = std::stoi(value);
      } catch (const std::exception&) {
        return usage();
      }
      if (options.port <= 0 || options.port > 65535) return usage();
    } else if (arg == "--state") {
      options.state_file = value;
    } else if (arg == "--page-origin") {
      options.page_origin = value;
    } else if (arg == "--offer-update") {
      update_version = value;
    } else if (arg == "--package") {
      package_path = value;
    } else {
      return usage();
    }
  }
  if (options.data.empty() || update_version.empty() != package_path.empty()) return usage();

  // Stop signals are taken by sigwait below, on this thread only; SIGUSR1
  // says that the patch data's load has ended.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Requests are logged from the start; the log lines come whole.
  static std::mutex out_mutex;
  const auto say = [](const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::cout << line << std::endl;
  };
  options.on_request = [say](const launcher::testing::RecordedRequest& r, const launcher::testing::FakeSite::SentReply& sent) {
    say(r.method + " " + r.target + " " + std::to_string(sent.status) + " " + std::to_string(sent.body_bytes) +
        " bytes" + (sent.complete ? "" : " cut short"));
  };
  options.on_ready = [](const launcher::Result<std::size_t>&) { ::kill(::getpid(), SIGUSR1); };
  auto site = launcher::standin::StandinSite::open(options);
  if (!site) {
    std::cerr << "standin-site: " << site.error().message << "\n";
    return 1;
  }
  if (!update_version.empty()) {
    std::ifstream in(package_path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in) {
      const std::string cause = launcher::os_error_text(errno);
      std::cerr << "standin-site: cannot read " << package_path << ": " << cause << "\n";
      return 1;
    }
    (*site)->offer_update(update_version, bytes.str());
  }
  say("stand-in site at " + (*site)->base_url() + " (data " + options.data.string() + "), loading its patch data");

  for (;;) {
    int signal = 0;
    sigwait(&signals, &signal);
    if (signal != SIGUSR1) break;
    auto ready = (*site)->wait_ready();  // the load has ended: at once
    if (!ready) {
      std::cerr << "standin-site: " << ready.error().message << "\n";
      return 1;
    }
    say("patch data ready: " + std::to_string(*ready) + " patch files");
  }
  say("stand-in site stopped");
  return 0;
}
