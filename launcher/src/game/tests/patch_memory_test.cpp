// The patch application in bounded memory: a child process (game_commit_child)
// applies a patch whose one file is larger than the memory it may use, and
// the entry is then read back byte for byte. The limit is a memory cgroup of
// the child's own (the v1 memory controller, or cgroup v2's memory.max);
// where none can be made, the child's address space (RLIMIT_AS) is bounded
// instead.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "game/local_manifest.h"
#include "game/patch_download.h"
#include "game_files_fixture.h"
#include "models/patch.h"
#include "platform/file_ops.h"
#include "platform/json.h"
#include "platform/sha256.h"

namespace launcher::game {
namespace {

using testing::ClientFolder;
using testing::name_in_pack;
namespace fs = std::filesystem;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// The content of the big file at any position: every 8-byte word a mix of
// its own number, so that it can be made again piece by piece to compare.
void fill(std::uint8_t* out, std::size_t size, std::uint64_t position) {
  std::uint64_t x = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint64_t at = position + i;
    if (i == 0 || at % 8 == 0) {
      x = (at / 8) * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
      x ^= x >> 31;
      x *= 0xBF58476D1CE4E5B9ull;
      x ^= x >> 29;
    }
    out[i] = static_cast<std::uint8_t>(x >> (8 * (at % 8)));
  }
}

bool write_to(const fs::path& path, std::string_view text) {
  File file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!file.is_open()) return false;
  const bool written = ::write(file.fd(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return file.close().ok() && written;
}

std::optional<std::string> read_small(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text;
  std::getline(in, text);
  return text;
}

// A memory cgroup of the test's own, removed at the end (its processes have
// ended by then).
class MemoryGroup {
 public:
  static std::optional<MemoryGroup> make(std::uint64_t limit) {
    const std::string name = "launcher-test-" + std::to_string(::getpid());
    // The v1 memory controller, as these machines mount it.
    if (const fs::path v1 = "/sys/fs/cgroup/memory"; fs::exists(v1 / "memory.limit_in_bytes")) {
      MemoryGroup group(v1 / name, "memory.max_usage_in_bytes");
      if (group.create() && write_to(group.dir_ / "memory.limit_in_bytes", std::to_string(limit))) return group;
    }
    // The unified hierarchy, where its memory controller is on.
    for (const fs::path& v2 : {fs::path("/sys/fs/cgroup"), fs::path("/sys/fs/cgroup/unified")}) {
      auto controllers = read_small(v2 / "cgroup.subtree_control");
      if (!controllers || controllers->find("memory") == std::string::npos) continue;
      MemoryGroup group(v2 / name, "memory.peak");
      if (group.create() && write_to(group.dir_ / "memory.max", std::to_string(limit))) return group;
    }
    return std::nullopt;
  }

  MemoryGroup(MemoryGroup&& other) noexcept
      : dir_(std::exchange(other.dir_, {})), peak_file_(std::move(other.peak_file_)) {}
  ~MemoryGroup() {
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }

  fs::path procs() const { return dir_ / "cgroup.procs"; }
  std::string peak() const { return read_small(dir_ / peak_file_).value_or("unknown"); }

 private:
  MemoryGroup(fs::path dir, std::string peak_file) : dir_(std::move(dir)), peak_file_(std::move(peak_file)) {}
  bool create() {
    if (::mkdir(dir_.c_str(), 0700) == 0) return true;
    dir_.clear();
    return false;
  }

  fs::path dir_;
  std::string peak_file_;
};

// Runs `args` with its memory bounded: in `group` when there is one, else by
// RLIMIT_AS.
launcher::testing::Exit run_bounded(std::vector<std::string> args, const std::optional<MemoryGroup>& group,
                                    std::uint64_t limit) {
  const std::string procs = group ? group->procs().string() : std::string();
  launcher::testing::ChildOptions options{.argv = std::move(args)};
  if (group) {
    options.in_child = [&procs] {
      // "0" moves the writing process itself.
      const File file(::open(procs.c_str(), O_WRONLY | O_CLOEXEC));
      return file.is_open() && ::write(file.fd(), "0", 1) == 1;
    };
  } else {
    // Few malloc arenas: each reserves 64 MiB of address space.
    options.environment = launcher::testing::environment_with({{"MALLOC_ARENA_MAX", "2"}});
    options.in_child = [limit] {
      const struct rlimit bound {limit, limit};
      return ::setrlimit(RLIMIT_AS, &bound) == 0;
    };
  }
  launcher::testing::ChildProcess child(std::move(options));
  return child.wait(std::chrono::seconds(240));
}

// The address space this test program takes: about what the child, built on
// the same libraries, takes before it applies anything, and so what
// RLIMIT_AS must leave it on top of the limit under test.
std::uint64_t idle_address_space() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  return 512 * MiB;
}

TEST(ApplyPatchMemory, FileLargerThanTheProcessMayUseIsWrittenWhole) {
  const fs::path child = fs::read_symlink("/proc/self/exe").parent_path() / "game_commit_child";
  // The limit: 256 MiB of memory in a cgroup; without one, 256 MiB of
  // address space on top of what the idle child takes.
  std::uint64_t limit = 256 * MiB;
  auto group = MemoryGroup::make(limit);
  if (!group) limit = idle_address_space() + 256 * MiB;
  const std::uint64_t size = limit + 128 * MiB;
  SCOPED_TRACE(group ? "memory cgroup of 256 MiB" : "RLIMIT_AS of " + std::to_string(limit / MiB) + " MiB");

  ClientFolder client;
  const std::string name = name_in_pack(5, "maps/big", ".bin");
  client.build({{name_in_pack(5, "small"), "small"}});
  // The staged file, written and digested piece by piece.
  const auto stage_dir = game_patch_stage_dir(client.path(), 4);
  fs::create_directories(stage_dir);
  Sha256Stream digest;
  {
    std::ofstream out(stage_dir / "big", std::ios::binary);
    std::vector<std::uint8_t> piece(8 * MiB);
    for (std::uint64_t at = 0; at < size; at += piece.size()) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - at));
      fill(piece.data(), n, at);
      const std::string_view bytes(reinterpret_cast<const char*>(piece.data()), n);
      digest.update(bytes);
      out.write(bytes.data(), static_cast<std::streamsize>(n));
    }
    ASSERT_TRUE(out.good());
  }
  LauncherPatchFile file;
  file.file_key = "big";
  file.original_path = name;
  file.target_entry = name;
  file.compression = "zstd";
  file.size = size;
  file.sha256 = digest.finish_hex();
  const fs::path list = client.path().parent_path() / "list.json";
  launcher::testing::write_text(list, json::write(std::vector<LauncherPatchFile>{file}));

  const auto exit = run_bounded({child.string(), "apply", client.path().string(), list.string()}, group, limit);
  ASSERT_EQ(exit, 0) << (group ? "peak " + group->peak() + " bytes" : std::string());

  // The entry, read back from its pack and deciphered piece by piece.
  const auto records = client.index();
  ASSERT_EQ(records.size(), 2u);
  const auto& record = records[1];
  EXPECT_EQ(record.entry_hash, name);
  ASSERT_EQ(record.size, size);
  const File pack_file(::open((client / "data.005").c_str(), O_RDONLY | O_CLOEXEC));
  const int pack = pack_file.fd();
  ASSERT_GE(pack, 0);
  std::vector<std::uint8_t> got(8 * MiB), want(8 * MiB);
  for (std::uint64_t at = 0; at < size; at += got.size()) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(got.size(), size - at));
    ASSERT_EQ(::pread(pack, got.data(), n, static_cast<off_t>(record.offset + at)), static_cast<ssize_t>(n));
    qdfile::cipher_at(std::span<std::uint8_t>(got.data(), n), at);
    fill(want.data(), n, at);
    ASSERT_EQ(std::memcmp(got.data(), want.data(), n), 0) << "the entry differs in its bytes from " << at;
  }
}

}  // namespace
}  // namespace launcher::game
