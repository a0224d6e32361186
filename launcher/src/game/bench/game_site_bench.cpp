// Figures of the site side of the game, printed in one run:
//  1. sha256_file_hex of a 512 MiB file, over `sha256sum` of the same file;
//  2. download, verification and staging of a 64 MiB patch file (zstd) from a
//     loopback server, over `curl -s URL | zstd -d | sha256sum` of the same file;
//  3. the peak memory of that download over the compressed plus decoded size;
//  4. the peak memory of reading a patch list of 100,000 files (about 40 MB of
//     JSON) from a loopback server, over the list's size.
// The server runs in a child process so that its memory is not counted.
//
//   game_site_bench [scratch folder]   (default: $TMPDIR or /tmp)

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bench_figures.h"
#include "game/patch_download.h"
#include "game_site.h"
#include "raw_capture.h"
#include "platform/file_ops.h"
#include "platform/http.h"
#include "platform/sha256.h"
#include "state/launcher_state.h"

namespace fs = std::filesystem;
using launcher::File;
using launcher::testing::FakeGameSite;
using launcher::testing::status_kib;

namespace {

constexpr std::size_t kMiB = 1 << 20;
constexpr int kRuns = 5;

double seconds_of(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median_seconds(const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) times.push_back(seconds_of(work));
  return launcher::testing::median(times);
}

void run_shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::cerr << "failed: " << command << "\n";
    std::exit(1);
  }
}

// Game data as it tends to be: stretches that compress well between
// stretches that do not.
std::string patch_content(std::size_t size) {
  std::string out;
  out.reserve(size);
  std::uint32_t seed = 1;
  while (out.size() < size) {
    std::size_t stretch = std::min<std::size_t>(256 * 1024, size - out.size());
    if (seed % 2) out += FakeGameSite::noise(stretch, seed);
    else
      for (std::size_t i = 0; out.size() < size && i < stretch; ++i) out += static_cast<char>("texture map "[i % 12]);
    ++seed;
  }
  return out;
}

// Runs `serve` in a child process of its own, so that none of its memory is
// the parent's. `serve` starts a server and hands its answer (lines of text)
// to the function it is given, which sends them to the parent and then waits,
// the server running, until the parent ends the child. Answers the child's
// pid and the lines.
using Answer = std::function<void(const std::string&)>;
std::pair<pid_t, std::vector<std::string>> start_child(const std::function<void(const Answer&)>& serve) {
  int ready[2];
  if (::pipe(ready) != 0) std::exit(1);
  File read_end(ready[0]), write_end(ready[1]);
  pid_t pid = ::fork();
  if (pid == 0) {
    read_end = File();
    serve([&](const std::string& text) {
      if (::write(write_end.fd(), text.data(), text.size()) < 0) ::_exit(1);
      write_end = File();
      ::pause();  // until the parent ends it
      ::_exit(0);
    });
    ::_exit(1);
  }
  write_end = File();
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(read_end.fd(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  return {pid, lines};
}

std::string reply_of(const std::string& type, const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

struct Server {
  pid_t pid;
  launcher::LauncherPatchFile file;
};

// A loopback server of one patch file, which also makes the file. The server
// writes the whole reply at the speed of the system, so that the figures are
// the clients'.
Server start_server(std::size_t size) {
  auto [pid, lines] = start_child([size](const Answer& answer) {
    std::string content = patch_content(size);
    std::string stream = FakeGameSite::zstd_compress(content, 1);
    launcher::testing::RawHttpCapture server(reply_of("application/zstd", stream));
    std::string line = server.base_url() + "/patch.zst\n" + std::to_string(content.size()) + "\n" +
                       FakeGameSite::sha256_hex(content) + "\n" + std::to_string(stream.size()) + "\n" +
                       FakeGameSite::sha256_hex(stream) + "\n";
    content.clear();
    content.shrink_to_fit();
    answer(line);
  });
  if (lines.size() != 5) std::exit(1);
  launcher::LauncherPatchFile file{"data.bench", "Data/bench.pak", "bench", lines[0], "zstd",
                                   std::stoull(lines[1]), lines[2], std::stoull(lines[3]), lines[4]};
  return Server{pid, std::move(file)};
}

// A loopback server of a patch list of `count` files; answers its pid, its
// address and the size of the list.
std::tuple<pid_t, std::string, std::size_t> start_list_server(std::size_t count) {
  auto [pid, lines] = start_child([count](const Answer& answer) {
    std::string body =
        R"({"status":200,"message":"ok","data":{"serverSlug":"live","currentVersion":0,"targetVersion":9,"files":[)";
    for (std::size_t i = 0; i < count; ++i) {
      const std::string n = std::to_string(i), region = std::to_string(i % 40);
      if (i) body += ',';
      body += R"({"fileKey":"patch-)" + n + R"(.bin","originalPath":"Data/Region)" + region +
              "/Textures/terrain_tile_" + n + R"(.dds","targetEntry":"data/region)" + region +
              "/textures/terrain_tile_" + n + R"(.dds","url":"http://127.0.0.1:40123/patch-files/)" + n +
              R"(.zst","compression":"zstd","size":)" + std::to_string(i * 37) + R"(,"sha256":")" +
              FakeGameSite::sha256_hex(n) + R"(","compressedSize":)" + std::to_string(i * 11 + 13) +
              R"(,"compressedSha256":")" + FakeGameSite::sha256_hex(n + "z") + R"("})";
    }
    body += "]}}";
    launcher::testing::RawHttpCapture server(reply_of("application/json", body));
    answer(server.base_url() + "\n" + std::to_string(body.size()) + "\n");
  });
  if (lines.size() != 2) std::exit(1);
  return {pid, lines[0], std::stoull(lines[1])};
}

}  // namespace

int main(int argc, char** argv) {
  fs::path scratch = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  fs::path dir = scratch / ("game-site-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("TMPDIR", dir.c_str(), 1);

  // 1. The streamed file digest.
  {
    fs::path big = dir / "big.bin";
    {
      std::string block = FakeGameSite::noise(4 * kMiB, 9);
      std::ofstream out(big, std::ios::binary);
      for (int i = 0; i < 128; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    std::string ours_digest;
    run_shell("sha256sum " + big.string() + " > /dev/null");  // warm the page cache
    double theirs = median_seconds([&] { run_shell("sha256sum " + big.string() + " > /dev/null"); });
    double ours = median_seconds([&] { ours_digest = launcher::sha256_file_hex(big, "file").value(); });
    std::printf("sha256_file_hex, 512 MiB file:      %.3f s   sha256sum: %.3f s   ratio %.3fx (target <= 1.05x)\n",
                ours, theirs, ours / theirs);
    fs::remove(big);
  }

  // 2. and 3. The patch download.
  Server server = start_server(64 * kMiB);
  const launcher::LauncherPatchFile& file = server.file;
  auto client = launcher::http::Client::build(launcher::http::shared_client_options());
  launcher::LauncherState state(client.value(), "http://127.0.0.1:1", launcher::PersistedCookies{}, std::nullopt);
  std::vector<launcher::LauncherPatchFile> files{file};
  fs::path client_folder = dir / "client";

  double theirs = median_seconds(
      [&] { run_shell("curl -s '" + file.url + "' | zstd -d -q | sha256sum > /dev/null"); });

  // The peak is taken over the first run, from the resident size before it.
  std::ofstream("/proc/self/clear_refs") << "5";
  std::uint64_t before_kib = status_kib("VmRSS");
  bool first = true;
  std::uint64_t peak_kib = 0;
  double ours = median_seconds([&] {
    auto downloaded =
        launcher::game::download_patch_files_from_list(state, client_folder, files, nullptr, 1);
    if (!downloaded) {
      std::cerr << downloaded.error().message << "\n";
      std::exit(1);
    }
    if (first) peak_kib = status_kib("VmHWM");
    first = false;
  });
  std::printf("download, verify, stage 64 MiB:     %.3f s   curl | zstd -d | sha256sum: %.3f s   ratio %.3fx "
              "(target <= 1.0x)\n",
              ours, theirs, ours / theirs);
  double needed = static_cast<double>(file.compressed_size + file.size);
  double peak = static_cast<double>(peak_kib - before_kib) * 1024.0;
  std::printf("peak memory of the download:        %.1f MiB over %.1f MiB compressed + %.1f MiB decoded   "
              "ratio %.3fx (target <= 1.1x)\n",
              peak / kMiB, static_cast<double>(file.compressed_size) / kMiB, static_cast<double>(file.size) / kMiB,
              peak / needed);

  ::kill(server.pid, SIGTERM);
  ::waitpid(server.pid, nullptr, 0);

  // 4. The patch list, read and parsed whole; the peak from the resident
  // size before it.
  {
    auto [list_pid, url, list_size] = start_list_server(100000);
    launcher::LauncherState list_state(client.value(), url, launcher::PersistedCookies{}, std::nullopt);
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t before = status_kib("VmRSS");
    auto list = launcher::game::fetch_launcher_patch_list(list_state, "live", 0);
    const std::uint64_t list_peak = status_kib("VmHWM");
    if (!list) {
      std::cerr << list.error().message << "\n";
      std::exit(1);
    }
    std::printf("patch list of %zu files (%.1f MB):  peak memory %.1f MiB, over the list's size %.2fx "
                "(target <= 3x)\n",
                list->files.size(), list_size / 1e6, (list_peak - before) / 1024.0,
                (list_peak - before) * 1024.0 / static_cast<double>(list_size));
    ::kill(list_pid, SIGTERM);
    ::waitpid(list_pid, nullptr, 0);
  }
  fs::remove_all(dir);
  return 0;
}
