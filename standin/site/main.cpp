// standin-site: the stand-in for the project's site, on loopback.
//
//   standin-site --data DIR [--port N] [--page-origin ORIGIN]
//                [--offer-update VERSION --package ZIP]
//
// Serves until SIGINT or SIGTERM and writes one line per request to standard
// output.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "standin_site.h"

namespace {

int usage() {
  std::cerr << "usage: standin-site --data DIR [--port N] [--page-origin ORIGIN]"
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

  // Stop signals are taken by sigwait below, on this thread only.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto site = launcher::standin::StandinSite::start(options);
  if (!site) {
    std::cerr << "standin-site: " << site.error().message << "\n";
    return 1;
  }
  if (!update_version.empty()) {
    std::ifstream in(package_path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in) {
      std::cerr << "standin-site: cannot read " << package_path << ": " << std::strerror(errno) << "\n";
      return 1;
    }
    (*site)->offer_update(update_version, bytes.str());
  }

  static std::mutex out_mutex;
  (*site)->site().observe_requests([](const launcher::testing::RecordedRequest& r, int status) {
    std::lock_guard lock(out_mutex);
    std::cout << r.method << " " << r.target << " " << status << std::endl;
  });
  std::cout << "stand-in site at " << (*site)->base_url() << " (data " << options.data.string() << ")" << std::endl;

  int signal = 0;
  sigwait(&stop, &signal);
  std::cout << "stand-in site stopped" << std::endl;
  return 0;
}
