// Repack and patch application figures on a client folder of 8 packs
// (256 MiB after a patch, half of it unreferenced), all measured in one run:
//  - patch application time (started with nothing left to write back) over
//    the time `cp` and `sync` take for the staged bytes;
//  - repack time over the time `cp` takes for the same referenced bytes;
//  - repack with one worker per pack over repack with one, beside the
//    machine's own memory-copy gain from the same number of threads;
//  - peak memory of the patch application (in a child process) over the
//    bytes staged, for this patch and for one that rewrites a 100 MiB entry
//    in place;
//  - patch application of 2000 entries of 100 bytes in place over the same
//    bytes appended.
// Repack makes its packs durable (each is flushed to stable storage before it
// is renamed in); the figures are given with that flush and, through a
// file-operations layer that skips it, for the work in the page cache alone.
//
// Each repack figure is the best of three rounds.
//
// Usage: game_data_bench [folder for the scratch files, default /tmp]

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "game/client_folder_names.h"
#include "game/data_index.h"
#include "platform/file_ops.h"
#include "game/patch_apply.h"
#include "game/patch_download.h"
#include "game/repack.h"
#include "models/patch.h"
#include "platform/sha256.h"
#include "qdfile.h"

namespace fs = std::filesystem;
using namespace launcher;
using namespace launcher::game;
using launcher::testing::median;
using launcher::testing::status_kib;

namespace {

constexpr int entries_per_pack = 16;
constexpr std::size_t entry_size = 1 << 20;  // 8 x 16 x 1 MiB = 128 MiB referenced

// A file-operations layer whose flush to stable storage does nothing.
class NoSyncOps : public FileOps {
 public:
  int sync(int) override { return 0; }
};

std::string fill(std::uint64_t seed, std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < size; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(&bytes[i], &x, std::min<std::size_t>(8, size - i));
  }
  return bytes;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> entry_names() {
  std::vector<std::string> names;
  int per_pack[pack_count + 1] = {};
  for (int i = 0; static_cast<int>(names.size()) < pack_count * entries_per_pack; ++i) {
    auto name = "bench/entry" + std::to_string(i) + ".bin";
    int pack = qdfile::get_file_no(name);
    if (per_pack[pack] < entries_per_pack) {
      ++per_pack[pack];
      names.push_back(name);
    }
  }
  return names;
}

void build_client(const fs::path& folder, const std::vector<std::string>& names) {
  fs::create_directories(folder);
  std::string packs[pack_count + 1];
  std::vector<qdfile::IndexFile> records;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto& pack = packs[qdfile::get_file_no(names[i])];
    records.push_back({names[i], static_cast<std::uint32_t>(pack.size()), static_cast<std::uint32_t>(entry_size),
                       static_cast<std::uint8_t>(names[i].size())});
    pack += fill(i, entry_size);
  }
  for (int n = 1; n <= pack_count; ++n) write_file(folder / pack_file_name(n), packs[n]);
  auto temp = write_data_index_temp(folder, records);
  if (!temp) throw std::runtime_error(temp.error().message);
  fs::rename(*temp, folder / data_index_name);
}

// A client of one entry of `size` bytes and a patch that rewrites it in
// place (same length, new bytes).
std::vector<LauncherPatchFile> build_in_place_client(const fs::path& folder, std::size_t size,
                                                     std::uint64_t& staged_bytes) {
  fs::create_directories(folder);
  const std::string name = "bench/big.bin";
  write_file(folder / pack_file_name(qdfile::get_file_no(name)), fill(7, size));
  auto temp = write_data_index_temp(
      folder, {{name, 0, static_cast<std::uint32_t>(size), static_cast<std::uint8_t>(name.size())}});
  if (!temp) throw std::runtime_error(temp.error().message);
  fs::rename(*temp, folder / data_index_name);
  const auto dir = game_patch_stage_dir(folder, 1);
  fs::create_directories(dir);
  const std::string bytes = fill(8, size);
  LauncherPatchFile file;
  file.file_key = "big";
  file.original_path = name;
  file.target_entry = name;
  file.size = bytes.size();
  file.sha256 = sha256_bytes_hex(bytes);
  write_file(dir / file.file_key, bytes);
  staged_bytes = bytes.size();
  return {file};
}

// Every entry gets new content one byte longer, so that all of it is
// appended and the old bytes stay unreferenced.
std::vector<LauncherPatchFile> stage_patch(const fs::path& folder, const std::vector<std::string>& names,
                                           std::uint64_t& staged_bytes) {
  const auto dir = game_patch_stage_dir(folder, 1);
  fs::create_directories(dir);
  std::vector<LauncherPatchFile> files;
  staged_bytes = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string bytes = fill(1000 + i, entry_size + 1);
    LauncherPatchFile file;
    file.file_key = "f" + std::to_string(i);
    file.original_path = names[i];
    file.target_entry = names[i];
    file.size = bytes.size();
    file.sha256 = sha256_bytes_hex(bytes);
    write_file(dir / file.file_key, bytes);
    staged_bytes += bytes.size();
    files.push_back(std::move(file));
  }
  return files;
}

// A client of `count` entries of `old_size` bytes over all packs, and a
// patch that gives every entry `new_size` new bytes: written in place when
// the sizes agree, appended otherwise.
std::vector<LauncherPatchFile> build_small_entries_client(const fs::path& folder, std::size_t count,
                                                          std::size_t old_size, std::size_t new_size) {
  fs::create_directories(folder);
  std::string packs[pack_count + 1];
  std::vector<qdfile::IndexFile> records;
  const auto dir = game_patch_stage_dir(folder, 1);
  fs::create_directories(dir);
  std::vector<LauncherPatchFile> files;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = "bench/small" + std::to_string(i) + ".bin";
    auto& pack = packs[qdfile::get_file_no(name)];
    records.push_back({name, static_cast<std::uint32_t>(pack.size()), static_cast<std::uint32_t>(old_size),
                       static_cast<std::uint8_t>(name.size())});
    pack += fill(i, old_size);
    const std::string bytes = fill(100000 + i, new_size);
    LauncherPatchFile file;
    file.file_key = "s" + std::to_string(i);
    file.original_path = name;
    file.target_entry = name;
    file.size = bytes.size();
    file.sha256 = sha256_bytes_hex(bytes);
    write_file(dir / file.file_key, bytes);
    files.push_back(std::move(file));
  }
  for (int n = 1; n <= pack_count; ++n) write_file(folder / pack_file_name(n), packs[n]);
  auto temp = write_data_index_temp(folder, records);
  if (!temp) throw std::runtime_error(temp.error().message);
  fs::rename(*temp, folder / data_index_name);
  return files;
}

// The child: applies the patch staged for `folder` and prints its resident
// memory before and its peak after.
int apply_child(const fs::path& folder, const fs::path& list_path) {
  std::ifstream in(list_path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto files = json::read<std::vector<LauncherPatchFile>>(text);
  if (!files) {
    std::cerr << files.error().message << "\n";
    return 2;
  }
  const std::uint64_t before = status_kib("VmRSS");
  auto applied =
      apply_patch_files_from_list(folder, "bench", LocalPatchManifest::clean("bench"), 1, *files, nullptr);
  if (!applied) {
    std::cerr << applied.error().message << "\n";
    return 1;
  }
  std::cout << before << " " << status_kib("VmHWM") << "\n";
  return 0;
}

double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run_or_die(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Memory copy bandwidth with `threads` threads, in GB/s: the bound of any
// copy between page-cache pages, so the bound of repack's parallel gain. Each
// thread copies 16 MiB (one pack's referenced bytes) eight times.
double copy_bandwidth(unsigned threads) {
  const std::size_t size = 16 << 20;
  std::vector<std::string> from(threads, std::string(size, 'a')), to(threads, std::string(size, 'b'));
  const double seconds = seconds_of([&] {
    std::vector<std::jthread> workers;
    for (unsigned i = 0; i < threads; ++i)
      workers.emplace_back([&, i] {
        for (int k = 0; k < 8; ++k) std::memcpy(to[i].data(), from[i].data(), size);
      });
  });
  return threads * 8.0 * size / seconds / 1e9;
}

// Every timed run starts with nothing left to write back from earlier ones.
double time_repack(const fs::path& folder, std::size_t workers) {
  run_or_die("sync");
  return seconds_of([&] {
    auto status = repack_client_data_files(nullptr, folder, workers);
    if (!status) throw std::runtime_error(status.error().message);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--apply") return apply_child(argv[2], argv[3]);
  const fs::path scratch = argc > 1 ? argv[1] : "/tmp";
  std::string pattern = (scratch / "gamedata-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = pattern;
  setenv("TMPDIR", (root / "tmp").c_str(), 1);
  int status = 0;
  try {
    const auto names = entry_names();
    const fs::path a = root / "client";
    build_client(a, names);
    std::uint64_t staged = 0;
    const auto files = stage_patch(a, names, staged);
    write_file(root / "list.json", json::write(files));

    // Patch application in a child of its own, for a clean peak, started
    // with nothing of the folder's own writing left to write back; then the
    // same bytes through cp and sync. Five rounds on fresh copies of the
    // folder, the figures the medians (the machine may be busy).
    const auto self = fs::read_symlink("/proc/self/exe").string();
    const std::string child = self + " --apply " + a.string() + " " + (root / "list.json").string() + " > " +
                              (root / "apply.out").string();
    const auto pristine = (root / "pristine").string();
    run_or_die("cp -a " + a.string() + " " + pristine);
    const auto staged_copy = (root / "staged-copy").string();
    std::vector<double> apply_times, cp_staged_times, apply_ratios;
    long rss_before = 0, rss_peak = 0;
    for (int round = 0; round < 5; ++round) {
      if (round > 0) run_or_die("rm -rf " + a.string() + " && cp -a " + pristine + " " + a.string());
      run_or_die("sync");
      apply_times.push_back(seconds_of([&] { run_or_die(child); }));
      if (round == 0) std::ifstream(root / "apply.out") >> rss_before >> rss_peak;
      run_or_die("rm -rf " + staged_copy + " && mkdir " + staged_copy + " && sync");
      cp_staged_times.push_back(seconds_of(
          [&] { run_or_die("cp " + game_patch_stage_dir(a, 1).string() + "/* " + staged_copy + " && sync"); }));
      apply_ratios.push_back(apply_times.back() / cp_staged_times.back());
    }
    run_or_die("rm -rf " + staged_copy + " " + pristine);
    const double apply_seconds = median(apply_times), cp_staged = median(cp_staged_times);

    // One entry of 100 MiB rewritten in place: its old bytes are kept aside
    // without being held in memory.
    std::uint64_t big_staged = 0;
    const fs::path big = root / "big";
    write_file(root / "big.json", json::write(build_in_place_client(big, 100u << 20, big_staged)));
    run_or_die(self + " --apply " + big.string() + " " + (root / "big.json").string() + " > " +
               (root / "big.out").string());
    long big_before = 0, big_peak = 0;
    std::ifstream(root / "big.out") >> big_before >> big_peak;
    fs::remove_all(big);

    // 2000 entries of 100 bytes: the same bytes written in place (each
    // entry's old bytes kept aside first) and appended. Five rounds on fresh
    // copies, each started with nothing left to write back; the medians.
    constexpr std::size_t small_count = 2000, small_size = 100;
    const fs::path in_place = root / "small-in-place", appended = root / "small-appended";
    const auto in_place_files = build_small_entries_client(in_place, small_count, small_size, small_size);
    const auto appended_files = build_small_entries_client(appended, small_count, small_size - 1, small_size);
    run_or_die("cp -a " + in_place.string() + " " + (root / "small-in-place.pristine").string());
    run_or_die("cp -a " + appended.string() + " " + (root / "small-appended.pristine").string());
    auto time_small = [&](const fs::path& folder, const std::vector<LauncherPatchFile>& patch) {
      run_or_die("rm -rf " + folder.string() + " && cp -a " + folder.string() + ".pristine " + folder.string() +
                 " && sync");
      return seconds_of([&] {
        auto applied = apply_patch_files_from_list(folder, "bench", LocalPatchManifest::clean("bench"), 1, patch, nullptr);
        if (!applied) throw std::runtime_error(applied.error().message);
      });
    };
    std::vector<double> in_place_times, appended_times, small_ratios;
    for (int round = 0; round < 5; ++round) {
      in_place_times.push_back(time_small(in_place, in_place_files));
      appended_times.push_back(time_small(appended, appended_files));
      small_ratios.push_back(in_place_times.back() / appended_times.back());
    }
    run_or_die("rm -rf " + in_place.string() + "* " + appended.string() + "*");

    std::uint64_t folder_bytes = 0;
    for (int n = 1; n <= pack_count; ++n) folder_bytes += fs::file_size(a / pack_file_name(n));

    // Copies of the patched folder (which also brings them into the page
    // cache), then everything settled on disk so that no write-back of the
    // copies runs during the timings.
    run_or_die("cp -a " + a.string() + " " + (root / "one").string());
    run_or_die("sync");

    // Each figure is the best of three rounds, the variants taking turns. The
    // first round works on the patched folders; later rounds repack folders
    // already repacked, which copies the same referenced bytes.
    double all_sync = 1e9, one_sync = 1e9, all_nosync = 1e9, one_nosync = 1e9;
    for (int round = 0; round < 3; ++round) {
      all_sync = std::min(all_sync, time_repack(a, 0));
      one_sync = std::min(one_sync, time_repack(root / "one", 1));
      NoSyncOps ops;
      ScopedFileOps scoped(ops);
      all_nosync = std::min(all_nosync, time_repack(a, 0));
      one_nosync = std::min(one_nosync, time_repack(root / "one", 1));
    }

    // cp of the same referenced bytes: the repacked packs, warm in the page cache.
    std::string packs;
    std::uint64_t referenced = 0;
    for (int n = 1; n <= pack_count; ++n) {
      packs += " " + (a / pack_file_name(n)).string();
      referenced += fs::file_size(a / pack_file_name(n));
    }
    double cp_plain = 1e9, cp_sync = 1e9;
    const auto target = (root / "cp").string();
    for (int round = 0; round < 3; ++round) {
      run_or_die("rm -rf " + target + " && mkdir " + target + " && sync");
      cp_plain = std::min(cp_plain, seconds_of([&] { run_or_die("cp" + packs + " " + target); }));
      run_or_die("rm -rf " + target + " && mkdir " + target + " && sync");
      cp_sync = std::min(cp_sync, seconds_of([&] { run_or_die("cp" + packs + " " + target + " && sync " + target + "/data.*"); }));
    }

    const double mib = 1024.0 * 1024.0;
    const unsigned cores = std::thread::hardware_concurrency();
    // The repack runs one job per pack, so it never uses more threads.
    const unsigned threads = std::min<unsigned>(cores, pack_count);
    std::printf("client folder: %d packs, %.0f MiB after the patch, %.0f MiB referenced; %u logical processors\n",
                pack_count, folder_bytes / mib, referenced / mib, cores);
    double bw_one = 0, bw_all = 0;
    for (int round = 0; round < 3; ++round) {
      bw_one = std::max(bw_one, copy_bandwidth(1));
      bw_all = std::max(bw_all, copy_bandwidth(threads));
    }
    std::printf("memory copy bandwidth: %.1f GB/s with one thread, %.1f GB/s with %u (x%.2f)\n", bw_one, bw_all,
                threads, bw_all / bw_one);
    std::printf("patch application: %.2f s (median); staged %.1f MiB; peak RSS %.1f MiB (%.1f MiB before applying)\n",
                apply_seconds, staged / mib, rss_peak / 1024.0, rss_before / 1024.0);
    std::printf("  cp + sync of the staged bytes: %.2f s; application over cp + sync: %.2f (median of 5 rounds, "
                "%.2f to %.2f; goal: at most 1.5)\n",
                cp_staged, median(apply_ratios), *std::min_element(apply_ratios.begin(), apply_ratios.end()),
                *std::max_element(apply_ratios.begin(), apply_ratios.end()));
    std::printf("  peak over staged bytes: %.3f; peak - staged = %.1f MiB (goal: at most 64 MiB)\n",
                (rss_peak * 1024.0) / staged, (rss_peak * 1024.0 - staged) / mib);
    std::printf("patch application of one 100 MiB entry in place: peak RSS %.1f MiB; peak - staged = %.1f MiB "
                "(goal: at most 64 MiB)\n",
                big_peak / 1024.0, (big_peak * 1024.0 - big_staged) / mib);
    std::printf("patch application of %zu entries of %zu bytes: in place %.3f s, the same bytes appended %.3f s; "
                "in place over appended: %.2f (median of 5 rounds, %.2f to %.2f; goal: at most 2)\n",
                small_count, small_size, median(in_place_times), median(appended_times), median(small_ratios),
                *std::min_element(small_ratios.begin(), small_ratios.end()),
                *std::max_element(small_ratios.begin(), small_ratios.end()));
    std::printf("repack, packs flushed to disk:   all workers %.3f s, one worker %.3f s; one/all = %.2f\n", all_sync,
                one_sync, one_sync / all_sync);
    std::printf("repack, page cache only:         all workers %.3f s, one worker %.3f s; one/all = %.2f\n",
                all_nosync, one_nosync, one_nosync / all_nosync);
    std::printf("  repack gain from %u workers (page cache) over memory-copy gain from %u threads: %.2f / %.2f = %.2f "
                "(goal: at least 0.9)\n",
                threads, threads, one_nosync / all_nosync, bw_all / bw_one, (one_nosync / all_nosync) / (bw_all / bw_one));
    std::printf("cp of the referenced bytes:      %.3f s; with sync %.3f s\n", cp_plain, cp_sync);
    std::printf("  repack (flushed) over cp + sync: %.2f (goal: at most 1.1); repack (page cache) over cp: %.2f "
                "(goal: at most 1.2)\n",
                all_sync / cp_sync, all_nosync / cp_plain);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return status;
}
