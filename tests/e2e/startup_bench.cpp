// launcher-startup-bench: start-up time of the launcher, from process start
// to the page's first paint, beside WebKitGTK's own MiniBrowser loading the
// same built page from loopback. Prints the figure of every run, the medians
// and their ratio. Several launchers (--launcher given more than once: two
// builds, say) are started in turn within each run, so that they are held
// side by side on the same machine at the same time. Needs a display; run it
// through the test harness:
//
//   BUILD/tests/harness/desktop-session --display --keyring
//       -- BUILD/tests/e2e/launcher-startup-bench [--runs N] [--launcher PATH]... [--dist DIR]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "loopback_server.h"
#include "page_driver.h"

namespace {

using launcher::testing::LaunchOptions;
using launcher::testing::median;
using launcher::testing::PageDriver;

// Milliseconds since the Unix epoch of the first paint (contentful when the
// engine reports one), as the page's clock tells it.
const char* kFirstPaint = R"((() => {
  const entries = performance.getEntriesByType('paint');
  const paint = entries.find(e => e.name === 'first-contentful-paint') ?? entries.find(e => e.name === 'first-paint');
  return paint ? performance.timeOrigin + paint.startTime : null;
})())";

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One start: milliseconds from just before the process starts to its page's
// first paint, or NaN.
double measure(const LaunchOptions& options) {
  const double start = now_ms();
  auto page = PageDriver::launch(options);
  if (!page) {
    std::cerr << "  start failed: " << page.error().message << "\n";
    return NAN;
  }
  if (!(*page)->wait_until(std::string(kFirstPaint) + " !== null", std::chrono::seconds(20))) {
    std::cerr << "  no paint entry in the page\n";
    return NAN;
  }
  auto painted = (*page)->evaluate(kFirstPaint);
  return painted ? std::stod(*painted) - start : NAN;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  std::vector<std::filesystem::path> launchers;
  std::filesystem::path dist = BENCH_DIST, minibrowser = BENCH_MINIBROWSER;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (arg == "--launcher") launchers.emplace_back(argv[i + 1]);
    else if (arg == "--dist") dist = argv[i + 1];
    else if (arg == "--minibrowser") minibrowser = argv[i + 1];
    else {
      std::cerr << "usage: launcher-startup-bench [--runs N] [--launcher PATH]... [--dist DIR] [--minibrowser PATH]\n";
      return 2;
    }
  }

  // The built page, served as it stands.
  launcher::testing::LoopbackServer server;
  if (!server.http().set_mount_point("/", dist.string())) {
    std::cerr << "no built page in " << dist << "\n";
    return 1;
  }
  server.listen();
  const std::string origin = server.url("/");

  if (launchers.empty()) launchers.emplace_back(BENCH_LAUNCHER);
  LaunchOptions reference;
  reference.program = minibrowser;
  reference.arguments = {origin + "launcher.html"};
  reference.page_prefix = origin;

  for (std::size_t l = 0; l < launchers.size(); ++l) std::printf("launcher %zu: %s\n", l + 1, launchers[l].c_str());
  std::printf("%-5s", "run");
  for (std::size_t l = 0; l < launchers.size(); ++l) std::printf(" %11s %zu", "launcher ms", l + 1);
  std::printf(" %14s\n", "MiniBrowser ms");
  std::vector<std::vector<double>> own_ms(launchers.size());
  std::vector<double> reference_ms;
  for (int run = 1; run <= runs; ++run) {
    // Alternated, so that a warm cache favours none.
    std::printf("%-5d", run);
    for (std::size_t l = 0; l < launchers.size(); ++l) {
      LaunchOptions own;
      own.program = launchers[l];
      own_ms[l].push_back(measure(own));
      std::printf(" %13.1f", own_ms[l].back());
    }
    reference_ms.push_back(measure(reference));
    std::printf(" %14.1f\n", reference_ms.back());
    std::fflush(stdout);
  }
  const double b = median(reference_ms);
  bool failed = std::isnan(b);
  for (std::size_t l = 0; l < launchers.size(); ++l) {
    const double a = median(own_ms[l]);
    failed = failed || std::isnan(a);
    std::printf("median launcher %zu %.1f ms, MiniBrowser %.1f ms, ratio %.2f (goal at most 1.00)\n", l + 1, a, b, a / b);
  }
  server.stop();
  return failed ? 1 : 0;
}
