// The patch application and its repack on real copy-on-write file systems
// that are nearly full: btrfs, and XFS with reflink=1 where the packs are
// reflinked copies. There even an overwrite in place needs free space, so a
// full disk fails the copy of the old bytes, the in-place write, the put-back,
// a later file, the index or the repack, depending on how much is free. In a
// loop image made by the test, the client is copied in afresh and the disk
// filled to leave each level of a sweep free; at each level the answer must be
// true of the disk, and after the next start every entry holds all its old or
// all its new bytes, data.00C agrees with data.000, no pack is missing, and
// the bytes the failed command appended are gone from the packs.
//
// Needs root and loop devices; the test says why it skips otherwise.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "game/client_folder_names.h"
#include "game/data_index.h"
#include "game/folder_commit.h"
#include "game/local_manifest.h"
#include "game/patch_apply.h"
#include "game/repack.h"
#include "game_files_fixture.h"
#include "other_user.h"

namespace launcher::game {
namespace {

using testing::name_in_pack;
namespace fs = std::filesystem;

constexpr std::uint64_t MiB = 1 << 20;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A file system in a loop image, mounted while the object lives.
class LoopImage {
 public:
  LoopImage(const fs::path& dir, const std::string& mkfs) : image_(dir / "image"), mount_(dir / "mnt") {
    fs::create_directories(mount_);
    const auto image = launcher::testing::shell_quoted(image_.string());
    if (!run("truncate -s 320M " + image)) why_ = "cannot make the image file";
    else if (!run(mkfs + " " + image)) why_ = "`" + mkfs + "` failed (is its package installed?)";
    else if (!run("mount -o loop " + image + " " + launcher::testing::shell_quoted(mount_.string())))
      why_ = "cannot mount a loop image here";
    else mounted_ = true;
  }
  ~LoopImage() {
    if (mounted_) run("umount " + launcher::testing::shell_quoted(mount_.string()));
  }
  const fs::path& path() const { return mount_; }
  const std::string& why_not() const { return why_; }

 private:
  fs::path image_, mount_;
  bool mounted_ = false;
  std::string why_;
};

std::string fill(std::uint64_t seed, std::size_t size) { return testing::noise_bytes(seed, size); }

std::uint64_t free_bytes(const fs::path& dir) {
  struct statvfs info {};
  ::sync();
  if (::statvfs(dir.c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

// Takes space until about `left` bytes are free.
void fill_disk(const fs::path& filler, std::uint64_t left) {
  const auto dir = filler.parent_path();
  const File file(::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  const int fd = file.fd();
  ASSERT_GE(fd, 0);
  for (int round = 0; round < 4; ++round) {
    const std::uint64_t free = free_bytes(dir);
    if (free <= left + MiB / 4) break;
    struct stat info {};
    ::fstat(fd, &info);
    std::uint64_t want = free - left;
    while (want > 0 && ::posix_fallocate(fd, info.st_size, static_cast<off_t>(want)) != 0) want = want > MiB ? want - MiB : 0;
    ::fsync(fd);
  }
}

// The client: five entries in three packs, stored in clear (".dds") so that a
// pack holds the entries' bytes as they are.
struct Entry {
  std::string name;
  std::string old_bytes;  // empty: not in the client before the patch
  std::string new_bytes;  // empty: not patched
};

std::vector<Entry> client_entries() {
  return {
      {name_in_pack(1, "a", ".dds"), fill(1, 8 * MiB), fill(11, 8 * MiB)},                   // in place
      {name_in_pack(1, "b", ".dds"), fill(2, 2 * MiB), fill(12, 2 * MiB + 4096)},            // appended
      {name_in_pack(2, "c", ".dds"), fill(3, 6 * MiB), fill(13, 6 * MiB)},                   // in place
      {name_in_pack(3, "f", ".dds"), fill(4, 1 * MiB), ""},                                  // untouched
      {name_in_pack(3, "e", ".dds"), "", fill(15, 3 * MiB)},                                 // new
  };
}

LocalPatchManifest version_3() {
  LocalPatchManifest local = LocalPatchManifest::clean("build");
  local.patch_version = 3;
  local.applied_patches = {3};
  return local;
}

void build_template(const fs::path& folder, const std::vector<Entry>& entries) {
  fs::create_directories(folder);
  std::map<int, std::string> packs;
  std::vector<qdfile::IndexFile> records;
  for (const auto& e : entries) {
    if (e.old_bytes.empty()) continue;
    auto& pack = packs[qdfile::get_file_no(e.name)];
    // A gap of its own before each entry: the entries lie off the block
    // boundaries, so that the repack copies their bytes instead of sharing
    // the blocks, and needs free space as it would in a real client.
    pack.append(1000, '#');
    records.push_back({e.name, static_cast<std::uint32_t>(pack.size()), static_cast<std::uint32_t>(e.old_bytes.size()),
                       static_cast<std::uint8_t>(e.name.size())});
    pack += e.old_bytes;
  }
  for (const auto& [n, bytes] : packs) launcher::testing::write_text(folder / pack_file_name(n), bytes);
  auto index = write_data_index_temp(folder, records);
  ASSERT_TRUE(index.ok());
  fs::rename(*index, folder / data_index_name);
  auto manifest = write_local_patch_manifest_temp(folder, version_3());
  ASSERT_TRUE(manifest.ok());
  fs::rename(*manifest, folder / local_manifest_name);
}

std::vector<LauncherPatchFile> stage_patch(const fs::path& client, const std::vector<Entry>& entries) {
  const auto dir = game_patch_stage_dir(client, 4);
  fs::create_directories(dir);
  std::vector<LauncherPatchFile> files;
  for (const auto& e : entries) {
    if (e.new_bytes.empty()) continue;
    LauncherPatchFile file;
    file.file_key = "k" + std::to_string(files.size());
    file.original_path = e.name;
    file.target_entry = e.name;
    file.size = e.new_bytes.size();
    file.sha256 = sha256_bytes_hex(e.new_bytes);
    file.compression = "zstd";
    launcher::testing::write_text(dir / file.file_key, e.new_bytes);
    files.push_back(std::move(file));
  }
  return files;
}

bool says_next_start(const std::string& text) { return text.find("at the next start") != std::string::npos; }

// The version the folder reads as, with every entry holding all of that
// version's bytes; a folder at patch 3 with its packs at their old lengths.
std::uint32_t expect_sound(const fs::path& client, const std::vector<Entry>& entries,
                           const std::map<std::string, std::uintmax_t>& old_sizes, const std::string& when) {
  SCOPED_TRACE(when);
  auto local = read_local_patch_manifest(client, "build");
  EXPECT_TRUE(local.ok());
  const std::uint32_t version = local.ok() ? local->patch_version : 0;
  EXPECT_TRUE(version == 3 || version == 4) << "data.00C reads as patch " << version;
  auto records = read_data_index(client);
  EXPECT_TRUE(records.ok()) << (records.ok() ? "" : records.error().message);
  if (!records.ok()) return version;
  std::map<std::string, const qdfile::IndexFile*> by_name;
  for (const auto& r : *records) by_name[r.entry_hash] = &r;
  for (const auto& e : entries) {
    const std::string& want = version == 4 && !e.new_bytes.empty() ? e.new_bytes : e.old_bytes;
    if (want.empty()) {
      EXPECT_FALSE(by_name.contains(e.name)) << e.name << " at patch " << version;
      continue;
    }
    if (!by_name.contains(e.name)) {
      ADD_FAILURE() << e.name << " is not in data.000 at patch " << version;
      continue;
    }
    const auto& r = *by_name.at(e.name);
    const auto pack_path = client / pack_file_name(qdfile::get_file_no(e.name));
    std::string bytes(r.size, '\0');
    const File pack(::open(pack_path.c_str(), O_RDONLY));
    const ssize_t got = pack.is_open() ? ::pread(pack.fd(), bytes.data(), r.size, r.offset) : -1;
    EXPECT_TRUE(got == static_cast<ssize_t>(r.size) && bytes == want)
        << e.name << " does not hold all its bytes of patch " << version;
  }
  for (const auto& [pack, size] : old_sizes) {
    EXPECT_TRUE(fs::exists(client / pack)) << pack << " is missing";
    if (version == 3 && fs::exists(client / pack)) {
      EXPECT_EQ(fs::file_size(client / pack), size) << pack << ": the bytes of the failed command are gone";
    }
  }
  return version;
}

void sweep(const std::string& fs_name, const std::string& mkfs) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a loop image needs root";
  if (!fs::exists("/dev/loop-control")) GTEST_SKIP() << "this machine has no loop devices";
  launcher::testing::TempDir root("cow-disk-" + fs_name + "-", "/tmp");
  LoopImage image(root.path(), mkfs);
  if (!image.why_not().empty()) GTEST_SKIP() << image.why_not();
  fs::create_directories(root.path() / "tmp");
  ::setenv("TMPDIR", (root.path() / "tmp").c_str(), 1);

  const auto entries = client_entries();
  const fs::path disk = image.path();
  const fs::path templ = disk / "template", client = disk / "client", filler = disk / "filler";
  build_template(templ, entries);
  if (::testing::Test::HasFatalFailure()) return;
  std::map<std::string, std::uintmax_t> old_sizes;
  for (const auto& entry : fs::directory_iterator(templ)) {
    const auto name = entry.path().filename().string();
    if (name != data_index_name && name != local_manifest_name) old_sizes[name] = entry.file_size();
  }
  const auto files = stage_patch(client, entries);
  const auto quoted = [](const fs::path& p) { return launcher::testing::shell_quoted(p.string()); };

  std::map<std::string, int> outcomes;
  // Every 512 KiB, and where the application first went through, every
  // 16 KiB of the 512 KiB below: the index and the version file need little.
  std::vector<std::uint64_t> levels;
  for (std::uint64_t level = 0; level <= 60 * MiB; level += MiB / 2) levels.push_back(level);
  std::optional<std::uint64_t> first_applied;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const std::uint64_t level = levels[i];
    const std::string when = fs_name + " with " + std::to_string(level / 1024) + " KiB free";
    SCOPED_TRACE(when);
    ASSERT_TRUE(run("rm -rf " + quoted(client) + " && cp -a --reflink=always " + quoted(templ) + " " + quoted(client)));
    fill_disk(filler, level);
    if (::testing::Test::HasFatalFailure()) return;

    std::string answer = "success";
    auto applied = apply_patch_files_from_list(client, "build", version_3(), 4, files, nullptr);
    if (!applied) {
      answer = applied.error().message;
    } else if (auto repacked = repack_client_data_files(nullptr, client); !repacked) {
      answer = "applied; repack: " + repacked.error().message;
    }
    // The answer, true of the disk before anything else runs.
    if (answer == "success" || answer.starts_with("Applied patch 4, but") || answer.starts_with("applied; ")) {
      auto local = read_local_patch_manifest(client, "build");
      ASSERT_TRUE(local.ok());
      EXPECT_EQ(local->patch_version, 4u) << answer;
      if (!says_next_start(answer)) expect_sound(client, entries, old_sizes, "right after: " + answer);
    } else if (!says_next_start(answer)) {
      EXPECT_EQ(expect_sound(client, entries, old_sizes, "right after: " + answer), 3u) << answer;
    }

    // The next start, first on the full disk, then (if that could not do
    // all) once the player made room.
    auto recovered = recover_client_folder(client);
    std::string next = recovered.ok() ? "" : "; the next start on the full disk: " + recovered.error().message;
    fs::remove(filler);
    if (!recovered.ok()) {
      auto again = recover_client_folder(client);
      ASSERT_TRUE(again.ok()) << again.error().message;
    }
    const auto version = expect_sound(client, entries, old_sizes, "after the next start: " + answer + next);
    if (answer == "success" || answer.starts_with("applied; ")) {
      EXPECT_EQ(version, 4u) << answer;
    }
    for (const auto& entry : fs::directory_iterator(client)) {
      const auto name = entry.path().filename().string();
      EXPECT_TRUE(name == data_index_name || name == local_manifest_name || old_sizes.contains(name))
          << name << " left over after: " << answer << next;
    }
    std::string kind = answer.substr(0, answer.find(": "));
    std::printf("%s, %5llu KiB free: %s%s\n", fs_name.c_str(), static_cast<unsigned long long>(level / 1024),
                answer.c_str(), next.c_str());
    ++outcomes[kind];
    if (!first_applied && level % (MiB / 2) == 0 && level > 0 &&
        (answer == "success" || answer.starts_with("applied; ") || answer.starts_with("Applied patch 4, but"))) {
      first_applied = level;
      for (std::uint64_t fine = level - MiB / 2 + 16 * 1024; fine < level; fine += 16 * 1024) levels.push_back(fine);
    }
  }
  // The sweep crossed from failure to success.
  EXPECT_TRUE(outcomes.contains("success")) << "the disk never had room for the patch";
  EXPECT_GT(outcomes.size(), 1u) << "no level failed";
}

TEST(CopyOnWriteDisk, Btrfs) { sweep("btrfs", "mkfs.btrfs -q -f"); }
TEST(CopyOnWriteDisk, XfsWithReflinkedPacks) { sweep("xfs", "mkfs.xfs -q -f -m reflink=1"); }

}  // namespace
}  // namespace launcher::game
