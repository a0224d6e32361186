// A client folder survives SIGKILL at any moment of the repack and of the
// patch application: a child process (game_commit_child) runs one of them,
// holding the folder's lock as the launcher does, and is killed just before
// each rename of the commit in turn (on a small folder: what matters there is
// the order of the steps), and at 20 random moments (on a folder of 280 MiB,
// so that the moments fall inside the file work). After each kill the next
// command's own steps run (it takes the folder's lock, which the kill must
// have released, then the check's recovery and reading of the local patch
// version, then a normal repack), and the folder must then hold every entry
// of data.000 whole with all its old or all its new bytes, a data.00C that
// agrees with them, all eight packs, and nothing left of the interrupted run
// (at patch 3, not even the bytes it appended to the packs).
//
// The folders live in /dev/shm when it is there (tmpfs), and each run starts
// from a prepared copy made by the kernel's file copy.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <cstring>
#include <map>
#include <random>
#include <thread>

#include "child_process.h"
#include "game/client_folder_names.h"
#include "game/folder_commit.h"
#include "game/folder_lock.h"
#include "game/local_manifest.h"
#include "game/patch_apply.h"
#include "game/repack.h"
#include "game_files_fixture.h"

namespace launcher::game {
namespace {

using testing::names_of;
using testing::snapshot;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int random_kills = 20;

// The size of a fixture's client: entries per pack and bytes per entry.
struct Size {
  std::string name;
  int entries_per_pack;
  std::size_t entry_size;
};
const Size small_client{"small", 3, 4096};
const Size large_client{"large", 8, 4 << 20};  // 8 x 8 x 4 MiB = 256 MiB, plus the patch

// Stored in clear (".dds"), so that a pack's bytes are the entry's bytes.
std::vector<std::string> entry_names(int entries_per_pack) {
  std::vector<std::string> names;
  int per_pack[pack_count + 1] = {};
  for (int i = 0; static_cast<int>(names.size()) < pack_count * entries_per_pack; ++i) {
    auto name = "kill/entry" + std::to_string(i) + ".dds";
    const int pack = qdfile::get_file_no(name);
    if (per_pack[pack] < entries_per_pack) {
      ++per_pack[pack];
      names.push_back(name);
    }
  }
  return names;
}

// The folder all fixtures live in, with TMPDIR pointed into it (each client
// folder gets its own staging folder there).
const fs::path& test_root() {
  static const auto root = [] {
    const fs::path shm = "/dev/shm";
    auto dir = std::make_unique<launcher::testing::TempDir>(
        "gamedata-kill-", fs::is_directory(shm) && ::access(shm.c_str(), W_OK) == 0 ? shm : fs::temp_directory_path());
    fs::create_directories(dir->path() / "tmp");
    setenv("TMPDIR", (dir->path() / "tmp").c_str(), 1);
    return dir;
  }();
  return root->path();
}

std::string fill(std::uint64_t seed, std::size_t size) { return testing::noise_bytes(seed, size); }

std::uint64_t digest(std::string_view bytes) {
  std::uint64_t h = 1469598103934665603ull;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    h = (h ^ w) * 1099511628211ull;
    h ^= h >> 29;
  }
  for (; i < bytes.size(); ++i) h = (h ^ static_cast<unsigned char>(bytes[i])) * 1099511628211ull;
  return h ^ bytes.size();
}

void copy_folder(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    auto copied = copy_file_contents(entry.path(), to / entry.path().filename());
    if (!copied) throw std::runtime_error("copy of " + entry.path().string() + ": " + copied.error().message);
  }
}

struct Expected {
  std::optional<std::uint64_t> old_digest, new_digest;
};

// Built once for each size: the client at patch 3, the same right after
// patch 4 (before its repack), and patch 4 staged for the work folder.
class KillFixture {
 public:
  explicit KillFixture(const Size& size) : root_(test_root() / size.name) {
    const std::size_t entry_size = size.entry_size;
    fs::create_directories(root_);
    const auto names = entry_names(size.entries_per_pack);

    // Patch 3: every pack its entries back to back, with a gap between.
    const fs::path v3 = root() / "v3";
    fs::create_directories(v3);
    std::map<int, std::string> packs;
    std::vector<qdfile::IndexFile> records;
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto& pack = packs[qdfile::get_file_no(names[i])];
      pack.append(4096, '#');
      const std::string bytes = fill(i, entry_size);
      records.push_back({names[i], static_cast<std::uint32_t>(pack.size()), static_cast<std::uint32_t>(bytes.size()),
                         static_cast<std::uint8_t>(names[i].size())});
      pack += bytes;
      expected_[names[i]].old_digest = digest(bytes);
    }
    for (const auto& [n, bytes] : packs) {
      launcher::testing::write_text(v3 / pack_file_name(n), bytes);
      v3_pack_sizes_[n] = bytes.size();
    }
    auto index = write_data_index_temp(v3, records);
    if (!index) throw std::runtime_error(index.error().message);
    fs::rename(*index, v3 / data_index_name);
    LocalPatchManifest local = LocalPatchManifest::clean("build");
    local.patch_version = 3;
    local.applied_patches = {3};
    auto manifest = write_local_patch_manifest_temp(v3, local);
    if (!manifest) throw std::runtime_error(manifest.error().message);
    fs::rename(*manifest, v3 / local_manifest_name);

    // Patch 4, for the work folder: in each pack one entry rewritten in place
    // and one longer (appended); one new entry.
    const auto stage_dir = game_patch_stage_dir(work(), 4);
    fs::create_directories(stage_dir);
    auto stage = [&](const std::string& name, std::string bytes) {
      LauncherPatchFile file;
      file.file_key = "k" + std::to_string(files_.size());
      file.original_path = name;
      file.target_entry = name;
      file.size = bytes.size();
      file.sha256 = sha256_bytes_hex(bytes);
      file.compression = "zstd";
      launcher::testing::write_text(stage_dir / file.file_key, bytes);
      expected_[name].new_digest = digest(bytes);
      files_.push_back(std::move(file));
    };
    int seen[pack_count + 1] = {};
    for (std::size_t i = 0; i < names.size(); ++i) {
      const int pack = qdfile::get_file_no(names[i]);
      if (seen[pack] < 2) stage(names[i], fill(1000 + i, entry_size + (seen[pack] == 0 ? 0 : 4096)));
      ++seen[pack];
    }
    stage("kill/new entry.dds", fill(5000, entry_size));
    launcher::testing::write_text(root() / "list.json", json::write(files_));

    copy_folder(v3, work());
    auto applied = apply_patch_files_from_list(work(), "build", local, 4, files_, nullptr);
    if (!applied) throw std::runtime_error(applied.error().message);
    fs::rename(work(), root() / "v4");
  }

  fs::path root() const { return root_; }
  fs::path work() const { return root() / "work" / "client"; }
  const std::map<std::string, Expected>& expected() const { return expected_; }

  // Every entry whole with all the bytes of one version, the one data.00C
  // reads as; all packs there and nothing else; with `cut_back`, the packs of
  // a folder at patch 3 at their length of patch 3 (the bytes an interrupted
  // application appended are gone). Answers the patch version.
  std::uint32_t expect_sound(const std::string& when, bool cut_back = false) const {
    SCOPED_TRACE(when);
    std::set<std::string> files = {std::string(data_index_name), std::string(local_manifest_name),
                                   std::string(client_lock_name)};
    for (int n = 1; n <= pack_count; ++n) files.insert(pack_file_name(n));
    std::set<std::string> present;
    for (const auto& entry : fs::directory_iterator(work())) present.insert(entry.path().filename().string());
    EXPECT_EQ(present, files) << "every pack there, no leftover";

    auto local = read_local_patch_manifest(work(), "build");
    EXPECT_TRUE(local.ok());
    const std::uint32_t version = local.ok() ? local->patch_version : 0;
    EXPECT_TRUE(version == 3 || version == 4) << "data.00C reads as patch " << version;
    auto records = read_data_index(work());
    EXPECT_TRUE(records.ok()) << (records.ok() ? "" : records.error().message);
    if (!records.ok()) return version;
    EXPECT_EQ(records->size(), expected_.size() - (version == 4 ? 0 : 1)) << "the index of patch " << version;

    std::map<int, launcher::File> packs;
    std::string bytes;
    for (const auto& record : *records) {
      const auto& want = expected_.at(record.entry_hash);
      const int pack = qdfile::get_file_no(record.entry_hash);
      if (!packs.contains(pack)) {
        auto opened = open_file(work() / pack_file_name(pack), O_RDONLY);
        if (!opened) {
          ADD_FAILURE() << pack_file_name(pack) << ": " << opened.error().message;
          return version;
        }
        packs.emplace(pack, std::move(opened).value());
      }
      bytes.resize(record.size);
      const ssize_t got = ::pread(packs.at(pack).fd(), bytes.data(), record.size, record.offset);
      const auto d = digest(bytes);
      const bool is_old = got == static_cast<ssize_t>(record.size) && want.old_digest == d;
      const bool is_new = got == static_cast<ssize_t>(record.size) && want.new_digest == d;
      EXPECT_TRUE(is_old || is_new) << record.entry_hash << " reads whole with neither its old nor its new bytes";
      // At patch 4 every patched entry has its new bytes; at patch 3 every
      // entry its old ones, an entry rewritten in place too.
      if (version == 4 && want.new_digest) {
        EXPECT_TRUE(is_new) << record.entry_hash << " at patch 4";
      }
      if (version == 3) {
        EXPECT_TRUE(is_old) << record.entry_hash << " at patch 3";
      }
    }
    if (cut_back && version == 3) {
      for (const auto& [n, size] : v3_pack_sizes_)
        EXPECT_EQ(fs::file_size(work() / pack_file_name(n)), size) << pack_file_name(n) << " at patch 3";
    }
    return version;
  }

  const std::vector<LauncherPatchFile>& files() const { return files_; }

 private:
  fs::path root_;
  std::map<int, std::uintmax_t> v3_pack_sizes_;
  std::map<std::string, Expected> expected_;
  std::vector<LauncherPatchFile> files_;
};

KillFixture& fixture(const Size& size) {
  static std::map<std::string, std::unique_ptr<KillFixture>> built;
  auto& slot = built[size.name];
  if (!slot) slot = std::make_unique<KillFixture>(size);
  return *slot;
}

fs::path child_program() { return fs::read_symlink("/proc/self/exe").parent_path() / "game_commit_child"; }

struct Outcome {
  launcher::testing::Exit exit;
  std::string out;
  double seconds = 0;
};

// Runs the child; with `kill_after`, kills it with SIGKILL after that long
// (it may have ended already).
Outcome run_child(const KillFixture& f, std::vector<std::string> args,
                  std::optional<std::chrono::microseconds> kill_after = {}) {
  using launcher::testing::Output;
  const auto out_path = f.root() / "child.out";
  args.insert(args.begin(), child_program().string());
  const auto start = Clock::now();
  launcher::testing::ChildProcess child({.argv = std::move(args), .out = Output::into(out_path)});
  if (!child.start_error().empty())
    throw std::runtime_error("cannot start " + child_program().string() + ": " + child.start_error());
  if (kill_after) {
    std::this_thread::sleep_for(*kill_after);
    child.signal(SIGKILL);
  }
  Outcome outcome{child.wait(), "", 0};
  EXPECT_EQ(outcome.exit.failure, "");
  outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  outcome.out = launcher::testing::read_text(out_path);
  return outcome;
}

bool killed(const Outcome& outcome) { return outcome.exit.killed_by(SIGKILL); }

// The next command after a kill: it takes the folder (which the killed child
// held), runs the check's recovery and its reading of the local patch
// version, then a normal repack.
void next_command_and_expect_sound(const KillFixture& f, const std::string& when) {
  const auto owner = ClientFolderLock::take(f.work());
  EXPECT_TRUE(owner.held()) << when;
  auto recovered = recover_client_folder(f.work());
  ASSERT_TRUE(recovered.ok()) << when << ": " << recovered.error().message;
  ASSERT_TRUE(read_local_patch_manifest(f.work(), "build").ok());
  const auto version = f.expect_sound(when + ", after the check", true);
  auto repacked = repack_client_data_files(nullptr, f.work());
  ASSERT_TRUE(repacked.ok()) << when << ": " << repacked.error().message;
  EXPECT_EQ(f.expect_sound(when + ", after the repack"), version);
}

// The child's arguments for a run on the fixture's work folder.
using Arguments = std::function<std::vector<std::string>(const KillFixture&)>;
const Arguments repack_args = [](const KillFixture& f) { return std::vector<std::string>{"repack", f.work().string()}; };
const Arguments apply_args = [](const KillFixture& f) {
  return std::vector<std::string>{"apply", f.work().string(), (f.root() / "list.json").string()};
};

// One uncut run from `prepared`: how many renames, how long.
Outcome uncut_run(const KillFixture& f, const fs::path& prepared, const std::vector<std::string>& args) {
  copy_folder(prepared, f.work());
  auto whole = run_child(f, args);
  EXPECT_EQ(whole.exit, 0) << "the child's run failed";
  next_command_and_expect_sound(f, "after an uncut run");
  return whole;
}

void kill_before_every_rename(const std::string& prepared_name, const Arguments& arguments) {
  const KillFixture& f = fixture(small_client);
  const auto prepared = f.root() / prepared_name;
  const auto args = arguments(f);
  const int renames = std::stoi(uncut_run(f, prepared, args).out);
  ASSERT_GT(renames, 0);
  for (int k = 1; k <= renames; ++k) {
    const std::string when = "killed before rename " + std::to_string(k) + " of " + std::to_string(renames);
    copy_folder(prepared, f.work());
    auto cut_args = args;
    cut_args.push_back(std::to_string(k));
    const auto outcome = run_child(f, cut_args);
    ASSERT_TRUE(killed(outcome)) << when << ": " << outcome.exit;
    next_command_and_expect_sound(f, when);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

void kill_at_random_moments(const std::string& prepared_name, const Arguments& arguments) {
  const KillFixture& f = fixture(large_client);
  const auto prepared = f.root() / prepared_name;
  const auto args = arguments(f);
  const auto whole = uncut_run(f, prepared, args);
  if (::testing::Test::HasFailure()) return;
  const auto seed = std::random_device{}();
  std::mt19937 random(seed);
  const auto span = std::chrono::microseconds(static_cast<long>(whole.seconds * 1e6));
  std::uniform_int_distribution<long> moment(0, span.count());
  int cut = 0;
  for (int i = 0; i < random_kills; ++i) {
    const auto after = std::chrono::microseconds(moment(random));
    const std::string when = "killed after " + std::to_string(after.count()) + " us (seed " + std::to_string(seed) + ")";
    copy_folder(prepared, f.work());
    const auto outcome = run_child(f, args, after);
    cut += killed(outcome);
    next_command_and_expect_sound(f, when);
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::printf("uncut run %.2f s; %d of %d random kills cut the run short\n", whole.seconds, cut, random_kills);
}

TEST(KillTest, RepackBeforeEachRename) { kill_before_every_rename("v4", repack_args); }
TEST(KillTest, RepackAtRandomMoments) { kill_at_random_moments("v4", repack_args); }
TEST(KillTest, PatchApplicationBeforeEachRename) { kill_before_every_rename("v3", apply_args); }
TEST(KillTest, PatchApplicationAtRandomMoments) { kill_at_random_moments("v3", apply_args); }

}  // namespace
}  // namespace launcher::game
