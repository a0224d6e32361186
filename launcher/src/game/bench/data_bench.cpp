// Patch application and repack at the sizes of real clients: a scale table,
// each row with its reference measured beside it in the same run, the peak
// memory of the work, and the goal in brackets.
//
//  - application by number of files (4 KiB each), by total size in one file
//    and in eight, and a mix of 20,000 small files and 16 large ones: its
//    time over `cp` plus `sync` of the staged bytes;
//  - a patch of one small file into clients of growing index: its time over
//    reading and writing the index alone;
//  - repack by folder size (entries of 1 MiB) and by entry count (entries of
//    1 KiB): its time over `cp` plus `sync` of the referenced bytes; and its
//    gain from one worker per pack (page cache only) over the machine's own
//    memory-copy gain from as many threads.
//
// Every application and repack runs in a child process of its own, started
// with nothing left to write back, which reports the time of the work and its
// peak memory above what it held before; each row begins with one round
// that is not counted (warm_up). With --compare OTHER, each
// measurement is also made with OTHER (this benchmark built against another
// version of the code), the two taking turns, and both figures are printed.
//
// Usage: game_data_bench [--full] [--compare OTHER] [--only WORDS] [scratch folder, default /tmp]
//   --full adds the largest rows (2 GiB patches, a 4 GiB folder, 300,000
//   entries); without it the run takes a few minutes. --only runs the parts
//   whose title holds WORDS ("by total size", "repack", ...).

#include <fcntl.h>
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
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "game/client_folder_names.h"
#include "game/data_index.h"
#include "game/patch_apply.h"
#include "game/patch_download.h"
#include "game/repack.h"
#include "models/patch.h"
#include "platform/file_ops.h"
#include "platform/sha256.h"
#include "qdfile.h"
#include "recording_app.h"

namespace fs = std::filesystem;
using namespace launcher;
using namespace launcher::game;

using launcher::testing::median;
using launcher::testing::status_kib;

namespace {

constexpr std::uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

// A file-operations layer whose flush to stable storage does nothing.
class NoSyncOps : public FileOps {
 public:
  int sync(int) override { return 0; }
};

double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run_or_die(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Bytes that do not compress, from a seed.
void fill(char* out, std::size_t size, std::uint64_t seed) {
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < size; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(out + i, &x, std::min<std::size_t>(8, size - i));
  }
}

// Writes `size` bytes from `seed` to `path` in pieces; answers their digest.
std::string write_noise(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  Sha256Stream digest;
  std::vector<char> piece(std::min<std::uint64_t>(size, 8 * MiB));
  for (std::uint64_t at = 0; at < size; at += piece.size()) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - at));
    fill(piece.data(), n, seed * 1000003 + at);
    digest.update({piece.data(), n});
    out.write(piece.data(), static_cast<std::streamsize>(n));
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
  return digest.finish_hex();
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string entry_name(std::size_t i) { return "data/region" + std::to_string(i % 97) + "/entry" + std::to_string(i) + ".bin"; }

// A client folder of `count` entries of `size` bytes back to back in their
// packs (every byte referenced), entry names from `first` on.
void build_client(const fs::path& folder, std::size_t count, std::uint64_t size, std::size_t first = 0) {
  fs::create_directories(folder);
  std::vector<qdfile::IndexFile> records;
  records.reserve(count);
  std::vector<std::unique_ptr<std::ofstream>> packs;
  std::uint64_t lengths[pack_count + 1] = {};
  for (int n = 1; n <= pack_count; ++n)
    packs.push_back(std::make_unique<std::ofstream>(folder / pack_file_name(n), std::ios::binary | std::ios::trunc));
  std::vector<char> bytes(size);
  for (std::size_t i = 0; i < count; ++i) {
    const auto name = entry_name(first + i);
    const int pack = qdfile::get_file_no(name);
    records.push_back({name, static_cast<std::uint32_t>(lengths[pack]), static_cast<std::uint32_t>(size),
                       static_cast<std::uint8_t>(name.size())});
    fill(bytes.data(), bytes.size(), i);
    packs[pack - 1]->write(bytes.data(), static_cast<std::streamsize>(size));
    lengths[pack] += size;
  }
  packs.clear();
  auto temp = write_data_index_temp(folder, records);
  if (!temp) throw std::runtime_error(temp.error().message);
  fs::rename(*temp, folder / data_index_name);
}

// Stages `sizes.size()` new entries (appended by the patch) for `folder`;
// writes the list to `list` and answers the bytes staged.
std::uint64_t stage_patch(const fs::path& folder, const std::vector<std::uint64_t>& sizes, const fs::path& list) {
  const auto dir = game_patch_stage_dir(folder, 1);
  fs::create_directories(dir);
  std::vector<LauncherPatchFile> files;
  std::uint64_t staged = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    LauncherPatchFile file;
    file.file_key = "f" + std::to_string(i);
    file.original_path = "patch/new" + std::to_string(i) + ".bin";
    file.target_entry = file.original_path;
    file.compression = "zstd";
    file.size = sizes[i];
    file.sha256 = write_noise(dir / file.file_key, sizes[i], 7000 + i);
    staged += sizes[i];
    files.push_back(std::move(file));
  }
  write_file(list, json::write(files));
  return staged;
}

// --- the children -----------------------------------------------------------

// Prints "resident-before peak seconds" (KiB, KiB, s).
int report(long before, double seconds) {
  std::printf("%ld %ld %.6f\n", before, static_cast<long>(status_kib("VmHWM")), seconds);
  return 0;
}

int apply_child(const fs::path& folder, const fs::path& list_path) {
  std::ifstream in(list_path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto files = json::read<std::vector<LauncherPatchFile>>(text);
  if (!files) {
    std::cerr << files.error().message << "\n";
    return 2;
  }
  std::string().swap(text);
  const long before = static_cast<long>(status_kib("VmRSS"));
  Result<void> applied = success();
  // Stands in for the shell: every progress event is built and written as
  // for the page, then dropped.
  launcher::testing::QuietApp sink;
  const double seconds = seconds_of([&] {
    applied = apply_patch_files_from_list(folder, "bench", LocalPatchManifest::clean("bench"), 1, *files, &sink);
  });
  if (!applied) {
    std::cerr << applied.error().message << "\n";
    return 1;
  }
  return report(before, seconds);
}

int repack_child(const fs::path& folder, std::size_t workers, bool flush) {
  NoSyncOps no_sync;
  std::optional<ScopedFileOps> scoped;
  if (!flush) scoped.emplace(no_sync);
  const long before = static_cast<long>(status_kib("VmRSS"));
  Result<GameRepackStatus> status = make_error("not run");
  // Stands in for the shell: every progress event is built and written as
  // for the page, then dropped.
  launcher::testing::QuietApp sink;
  const double seconds = seconds_of([&] { status = repack_client_data_files(&sink, folder, workers); });
  if (!status) {
    std::cerr << status.error().message << "\n";
    return 1;
  }
  return report(before, seconds);
}

// --- the parent -------------------------------------------------------------

struct Figure {
  double seconds = 0;
  double peak_mib = 0;  // above what the child held before the work
};

// Runs a child of `program` and reads its report.
Figure run_child(const std::string& program, const std::string& args, const fs::path& out) {
  run_or_die("sync");
  run_or_die(program + " " + args + " > " + out.string());
  std::ifstream in(out);
  long before = 0, peak = 0;
  Figure figure;
  if (!(in >> before >> peak >> figure.seconds)) throw std::runtime_error("no report from " + program + " " + args);
  figure.peak_mib = (peak - before) / 1024.0;
  return figure;
}

struct Bench {
  fs::path root;
  std::string self;
  std::optional<std::string> other;
  bool full = false;
  std::string only;

  // Whether the part of this title is run; prints the title when it is.
  bool part(const std::string& title) const {
    if (title.find(only) == std::string::npos) return false;
    std::printf("%s\n", title.c_str());
    return true;
  }

  fs::path out() const { return root / "child.out"; }

  // The binaries measured, this one first.
  std::vector<std::string> programs() const {
    std::vector<std::string> list{self};
    if (other) list.push_back(*other);
    return list;
  }
};

void print_header(const Bench& bench, const char* reference) {
  std::printf("\n%-44s %9s %9s", "", "time", reference);
  for (std::size_t i = 0; i < bench.programs().size(); ++i)
    std::printf("  %s", i == 0 ? "   ratio  peak MiB" : "| other: time  ratio  peak MiB");
  std::printf("\n");
}

void print_row(const std::string& label, const std::vector<std::vector<Figure>>& figures,
               const std::vector<double>& references, const std::string& ratio_goal, const std::string& peak_goal) {
  const double reference = median(references);
  std::vector<double> times, peaks;
  for (const auto& f : figures[0]) times.push_back(f.seconds), peaks.push_back(f.peak_mib);
  std::printf("%-44s %8.3fs %8.3fs   %5.2f %s %6.1f %s", label.c_str(), median(times), reference,
              median(times) / reference, ratio_goal.c_str(), *std::max_element(peaks.begin(), peaks.end()),
              peak_goal.c_str());
  for (std::size_t p = 1; p < figures.size(); ++p) {
    std::vector<double> t, m;
    for (const auto& f : figures[p]) t.push_back(f.seconds), m.push_back(f.peak_mib);
    std::printf(" | %8.3fs %6.2f %7.1f", median(t), median(t) / reference, *std::max_element(m.begin(), m.end()));
  }
  std::printf("\n");
  std::fflush(stdout);
}

// One round of a row that is not counted. On a disk that passes the space of
// deleted files back to its host (ext4 with `discard` on a virtual disk),
// the first writes after the row's set-up are slower than the later ones,
// which would count against whichever program runs first: in a comparison
// of a build with a copy of itself, the first column read 15-25 % slower.
template <class Run, class Reference>
void warm_up(const Bench& bench, const Run& run, const Reference& reference) {
  for (std::size_t p = 0; p < bench.programs().size(); ++p) (void)run(p);
  (void)reference();
}

// One application row: a client of 8 small entries, a patch of new entries
// of `sizes`; each round restores the client, applies it with every program
// in turn, then times cp + sync of the staged files.
void apply_row(const Bench& bench, const std::string& label, const std::vector<std::uint64_t>& sizes,
               const std::string& goal, std::size_t existing = 8) {
  const fs::path work = bench.root / "apply", client = work / "client", pristine = work / "pristine";
  fs::remove_all(work);
  build_client(pristine, existing, 4 * KiB);
  const std::uint64_t staged = stage_patch(client, sizes, work / "list.json");
  const std::uint64_t total = staged;
  const int rounds = total > 512 * MiB ? 1 : 3;
  std::vector<std::vector<Figure>> figures(bench.programs().size());
  std::vector<double> references;
  const auto stage_dir = game_patch_stage_dir(client, 1);
  const auto copy = work / "copy";
  const auto apply = [&](std::size_t p) {
    run_or_die("rm -rf " + client.string() + " && cp -a " + pristine.string() + " " + client.string());
    return run_child(bench.programs()[p], "--apply " + client.string() + " " + (work / "list.json").string(),
                     bench.out());
  };
  const auto reference = [&] {
    run_or_die("rm -rf " + copy.string() + " && mkdir " + copy.string() + " && sync");
    return seconds_of([&] {
      run_or_die("find " + stage_dir.string() + " -maxdepth 1 -type f -exec cp -t " + copy.string() +
                 " {} + && sync");
    });
  };
  warm_up(bench, apply, reference);
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t p = 0; p < bench.programs().size(); ++p) figures[p].push_back(apply(p));
    references.push_back(reference());
  }
  print_row(label, figures, references, goal, "[<128]");
  fs::remove_all(work);
  fs::remove_all(stage_dir);
}

// A patch of one 4 KiB file into a client of `entries` entries, over the
// time of reading data.000 and writing it anew.
void small_patch_row(const Bench& bench, std::size_t entries) {
  const fs::path work = bench.root / "small", client = work / "client", pristine = work / "pristine";
  fs::remove_all(work);
  build_client(pristine, entries, 16);
  stage_patch(client, {4 * KiB}, work / "list.json");
  std::vector<std::vector<Figure>> figures(bench.programs().size());
  std::vector<double> references;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t p = 0; p < bench.programs().size(); ++p) {
      run_or_die("rm -rf " + client.string() + " && cp -a " + pristine.string() + " " + client.string());
      figures[p].push_back(run_child(bench.programs()[p],
                                     "--apply " + client.string() + " " + (work / "list.json").string(), bench.out()));
    }
    run_or_die("sync");
    references.push_back(seconds_of([&] {
      auto records = read_data_index(pristine);
      if (!records) throw std::runtime_error(records.error().message);
      auto temp = write_data_index_temp(pristine, *records);
      if (!temp) throw std::runtime_error(temp.error().message);
    }));
  }
  print_row("  one file, index of " + std::to_string(entries) + " entries", figures, references, "[flat]", "[<128]");
  fs::remove_all(work);
  fs::remove_all(game_patch_stage_dir(client, 1));
}

// One repack row: a client of `entries` entries of `size` bytes; the repack
// with every program in turn, then cp + sync of the packs (which hold
// exactly the referenced bytes). With `gain`, also the repack in the page
// cache alone with one worker and with one per pack.
void repack_row(const Bench& bench, const std::string& label, std::size_t entries, std::uint64_t size,
                bool gain = false) {
  const fs::path work = bench.root / "repack", client = work / "client";
  fs::remove_all(work);
  build_client(client, entries, size);
  run_or_die("sync");
  const int rounds = std::uint64_t{entries} * size > GiB ? 1 : 3;
  std::vector<std::vector<Figure>> figures(bench.programs().size());
  std::vector<double> references;
  const auto copy = work / "copy";
  std::string packs;
  for (int n = 1; n <= pack_count; ++n) packs += " " + (client / pack_file_name(n)).string();
  const auto repack = [&](std::size_t p) {
    return run_child(bench.programs()[p], "--repack " + client.string() + " 0 flush", bench.out());
  };
  const auto reference = [&] {
    run_or_die("rm -rf " + copy.string() + " && mkdir " + copy.string() + " && sync");
    return seconds_of([&] { run_or_die("cp" + packs + " " + copy.string() + " && sync"); });
  };
  warm_up(bench, repack, reference);
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t p = 0; p < bench.programs().size(); ++p) figures[p].push_back(repack(p));
    references.push_back(reference());
  }
  print_row(label, figures, references, "[<=1.2]", "");
  if (gain) {
    // Page cache only: one worker, then one per pack; best of three. The
    // folder is copied to memory (/dev/shm) where there is one: on the
    // scratch disk the deletion of the old packs waits for the disk (on ext4
    // with discard, for their blocks to be trimmed), which no number of
    // workers changes.
    fs::path in_memory = client;
    std::string shm_pattern = "/dev/shm/gamedata-bench-XXXXXX";
    const bool shm = fs::is_directory("/dev/shm") && mkdtemp(shm_pattern.data()) != nullptr;
    if (shm) {
      in_memory = fs::path(shm_pattern) / "client";
      run_or_die("cp -a " + client.string() + " " + in_memory.string());
    }
    std::vector<double> one(bench.programs().size(), 1e9), all(bench.programs().size(), 1e9);
    for (int round = 0; round < 3; ++round)
      for (std::size_t p = 0; p < bench.programs().size(); ++p) {
        one[p] = std::min(one[p], run_child(bench.programs()[p], "--repack " + in_memory.string() + " 1 nosync",
                                            bench.out()).seconds);
        all[p] = std::min(all[p], run_child(bench.programs()[p], "--repack " + in_memory.string() + " 0 nosync",
                                            bench.out()).seconds);
      }
    if (shm) fs::remove_all(shm_pattern);
    const unsigned threads = std::min<unsigned>(std::thread::hardware_concurrency(), pack_count);
    auto bandwidth = [](unsigned n) {
      const std::size_t block = 16 * MiB;
      std::vector<std::string> from(n, std::string(block, 'a')), to(n, std::string(block, 'b'));
      const double seconds = seconds_of([&] {
        std::vector<std::jthread> workers;
        for (unsigned i = 0; i < n; ++i)
          workers.emplace_back([&, i] {
            for (int k = 0; k < 8; ++k) std::memcpy(to[i].data(), from[i].data(), block);
          });
      });
      return n * 8.0 * block / seconds;
    };
    double bw_one = 0, bw_all = 0;
    for (int round = 0; round < 3; ++round) bw_one = std::max(bw_one, bandwidth(1)), bw_all = std::max(bw_all, bandwidth(threads));
    const double copy_gain = bw_all / bw_one;
    std::printf("%-44s one worker %.3fs, %u workers %.3fs: gain %.2f over memory-copy gain %.2f = %.2f [>=0.9]",
                shm ? "  repack gain (in /dev/shm)" : "  repack gain (page cache only)", one[0], threads, all[0], one[0] / all[0], copy_gain,
                one[0] / all[0] / copy_gain);
    for (std::size_t p = 1; p < one.size(); ++p)
      std::printf(" | other: %.3fs, %.3fs: %.2f", one[p], all[p], one[p] / all[p] / copy_gain);
    std::printf("\n");
  }
  fs::remove_all(work);
}

std::string mib_text(std::uint64_t bytes) {
  return bytes >= GiB ? std::to_string(bytes / GiB) + " GiB" : std::to_string(bytes / MiB) + " MiB";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--apply") return apply_child(argv[2], argv[3]);
  if (argc == 5 && std::string(argv[1]) == "--repack")
    return repack_child(argv[2], std::stoul(argv[3]), std::string(argv[4]) == "flush");
  // A client folder of one repack row, left for profiling a child by hand.
  if (argc == 5 && std::string(argv[1]) == "--build-client") {
    build_client(argv[2], std::stoul(argv[3]), std::stoull(argv[4]));
    return 0;
  }
  Bench bench;
  fs::path scratch = "/tmp";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--full") bench.full = true;
    else if (arg == "--compare" && i + 1 < argc) bench.other = fs::absolute(argv[++i]).string();
    else if (arg == "--only" && i + 1 < argc) bench.only = argv[++i];
    else scratch = arg;
  }
  std::string pattern = (scratch / "gamedata-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  bench.root = pattern;
  bench.self = fs::read_symlink("/proc/self/exe").string();
  setenv("TMPDIR", (bench.root / "tmp").c_str(), 1);
  int status = 0;
  try {
    std::printf("%u logical processors; figures are medians of 3 rounds (1 round above 512 MiB)%s\n",
                std::thread::hardware_concurrency(), bench.other ? ("; other: " + *bench.other).c_str() : "");
    std::printf("peak MiB: the child's resident peak above what it held before the work\n");

    print_header(bench, "cp+sync");
    if (bench.part("patch application by number of files (4 KiB each)"))
      for (std::size_t count : {10, 100, 1000, 20000})
        apply_row(bench, "  " + std::to_string(count) + " files", std::vector<std::uint64_t>(count, 4 * KiB), "[    ]");
    if (bench.part("patch application by total size")) {
      std::vector<std::uint64_t> sizes = {64 * MiB, 256 * MiB, 1 * GiB};
      if (bench.full) sizes.push_back(2 * GiB);
      for (std::uint64_t size : sizes) {
        apply_row(bench, "  " + mib_text(size) + " in one file", {size}, "[<=1.3]");
        apply_row(bench, "  " + mib_text(size) + " in eight files", std::vector<std::uint64_t>(8, size / 8),
                  "[<=1.3]");
      }
    }
    if (bench.part("patch application of small and large files")) {
      std::vector<std::uint64_t> mix(20000, 4 * KiB);
      mix.insert(mix.end(), 16, (bench.full ? 64 : 16) * MiB);
      apply_row(bench, "  20000 x 4 KiB + 16 x " + std::to_string(bench.full ? 64 : 16) + " MiB", mix, "[<=1.5]");
    }

    print_header(bench, "index r+w");
    if (bench.part("patch of one file by index size")) {
      std::vector<std::size_t> indexes = {1000, 100000};
      if (bench.full) indexes.push_back(300000);
      for (std::size_t entries : indexes) small_patch_row(bench, entries);
    }

    print_header(bench, "cp+sync");
    if (bench.part("repack by folder size (entries of 1 MiB)")) {
      std::vector<std::uint64_t> folders = {256 * MiB, 1 * GiB};
      if (bench.full) folders.push_back(4 * GiB);
      for (std::uint64_t size : folders)
        repack_row(bench, "  " + mib_text(size), static_cast<std::size_t>(size / MiB), MiB, size == 256 * MiB);
    }
    if (bench.part("repack by entry count (entries of 1 KiB)")) {
      std::vector<std::size_t> counts = {1000, 10000, 100000};
      if (bench.full) counts.push_back(300000);
      for (std::size_t count : counts) repack_row(bench, "  " + std::to_string(count) + " entries", count, KiB);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(bench.root, ignored);
  return status;
}
