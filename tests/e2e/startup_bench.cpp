// launcher-startup-bench: start-up time of the launcher, from process start
// to the page's first paint, beside WebKitGTK's own MiniBrowser loading the
// same built page from loopback. Prints the figure of every run, the medians
// and their ratio. Needs a display; run it through the test harness:
//
//   tests/harness/desktop-session.sh --display --keyring -- \
//       BUILD/tests/e2e/launcher-startup-bench [--runs N] [--launcher PATH] [--dist DIR]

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
  std::filesystem::path launcher = BENCH_LAUNCHER, dist = BENCH_DIST, minibrowser = BENCH_MINIBROWSER;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (arg == "--launcher") launcher = argv[i + 1];
    else if (arg == "--dist") dist = argv[i + 1];
    else if (arg == "--minibrowser") minibrowser = argv[i + 1];
    else {
      std::cerr << "usage: launcher-startup-bench [--runs N] [--launcher PATH] [--dist DIR] [--minibrowser PATH]\n";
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

  LaunchOptions own;
  own.program = launcher;
  LaunchOptions reference;
  reference.program = minibrowser;
  reference.arguments = {origin + "launcher.html"};
  reference.page_prefix = origin;

  std::vector<double> own_ms, reference_ms;
  std::printf("%-5s %14s %14s\n", "run", "launcher ms", "MiniBrowser ms");
  for (int run = 1; run <= runs; ++run) {
    // Alternated, so that a warm cache favours neither.
    own_ms.push_back(measure(own));
    reference_ms.push_back(measure(reference));
    std::printf("%-5d %14.1f %14.1f\n", run, own_ms.back(), reference_ms.back());
  }
  const double a = median(own_ms), b = median(reference_ms);
  std::printf("median launcher %.1f ms, MiniBrowser %.1f ms, ratio %.2f (target at most 1.30)\n", a, b, a / b);
  server.stop();
  return std::isnan(a) || std::isnan(b) ? 1 : 0;
}
