#pragma once

// Shared pieces of the data-file tests: a throwaway client folder with its
// index, packs and staged patch files, the tests' fault-injecting file layer
// (fault_file_ops.h), and a FileOps that writes down the steps that decide
// durability.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "game/data_index.h"
#include "platform/file_ops.h"
#include "fault_file_ops.h"
#include "file_fixture.h"
#include "game/patch_download.h"
#include "models/patch.h"
#include "platform/sha256.h"
#include "qdfile.h"

namespace launcher::game::testing {

namespace fs = std::filesystem;

using launcher::testing::all_steps;
using launcher::testing::FaultFileOps;
using launcher::testing::read_text;
using launcher::testing::Step;
using launcher::testing::step_name;
using launcher::testing::write_text;

// `size` bytes of deterministic noise, different for each seed.
inline std::string noise_bytes(std::uint64_t seed, std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(&bytes[i], &x, 8);
  }
  return bytes;
}

inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string to_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

inline std::string enciphered(std::string_view text) {
  Bytes bytes = to_bytes(text);
  qdfile::cipher(bytes);
  return to_text(bytes);
}

// The plain form of index records.
inline std::string plain_index(const std::vector<qdfile::IndexFile>& records) {
  std::string out;
  for (const auto& r : records) {
    out += static_cast<char>(r.entry_hash.size());
    out += r.entry_hash;
    for (std::uint32_t v : {r.offset, r.size})
      for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xff);
  }
  return out;
}

// A name that falls in the given pack: stem, a number, suffix.
inline std::string name_in_pack(int pack, const std::string& stem = "entry", const std::string& suffix = ".bin") {
  for (int i = 0;; ++i) {
    auto name = stem + std::to_string(i) + suffix;
    if (qdfile::get_file_no(name) == pack) return name;
  }
}

// Every file of a folder with its bytes.
inline std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.is_regular_file()) files[entry.path().filename().string()] = read_text(entry.path());
  return files;
}

inline std::set<std::string> names_of(const std::map<std::string, std::string>& files) {
  std::set<std::string> names;
  for (const auto& [name, bytes] : files) names.insert(name);
  return names;
}

// A throwaway client folder, with TMPDIR pointed into it so that staged patch
// files stay inside too.
class ClientFolder {
 public:
  ClientFolder() : folder_(root_ / "client") {
    fs::create_directories(folder_);
    fs::create_directories(root_ / "tmp");
    setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  }

  const fs::path& path() const { return folder_; }
  fs::path operator/(std::string_view name) const { return folder_ / name; }

  // An entry as the client sees it: its name, its plain bytes.
  struct Entry {
    std::string name;
    std::string bytes;
  };

  // Writes data.000 and the packs holding `entries` back to back, each
  // enciphered unless it is of a clear-stored type; `gap` bytes of filler go
  // before every entry. Answers the records.
  std::vector<qdfile::IndexFile> build(const std::vector<Entry>& entries, std::size_t gap = 0) {
    std::map<int, std::string> packs;
    std::vector<qdfile::IndexFile> records;
    for (const auto& e : entries) {
      auto& pack = packs[qdfile::get_file_no(e.name)];
      pack.append(gap, '#');
      records.push_back({e.name, static_cast<std::uint32_t>(pack.size()), static_cast<std::uint32_t>(e.bytes.size()),
                         static_cast<std::uint8_t>(e.name.size())});
      pack += stored_form(e.name, e.bytes);
    }
    for (const auto& [n, bytes] : packs) write_text(folder_ / pack_file_name(n), bytes);
    write_index(records);
    return records;
  }

  void write_index(const std::vector<qdfile::IndexFile>& records) const {
    write_text(folder_ / "data.000", enciphered(plain_index(records)));
  }

  std::vector<qdfile::IndexFile> index() const {
    auto records = read_data_index(folder_);
    EXPECT_TRUE(records.ok()) << (records.ok() ? "" : records.error().message);
    return records.ok() ? records.value() : std::vector<qdfile::IndexFile>{};
  }

  // Plain bytes of every entry, read back through data.000 and the packs;
  // none for an entry whose bytes lie outside its pack.
  std::map<std::string, std::optional<std::string>> entries() const {
    std::map<std::string, std::optional<std::string>> out;
    for (const auto& r : index()) {
      const auto pack_path = folder_ / pack_file_name(qdfile::get_file_no(r.entry_hash));
      const auto pack = fs::is_regular_file(pack_path) ? read_text(pack_path) : std::string();
      if (std::uint64_t{r.offset} + r.size > pack.size()) {
        out[r.entry_hash] = std::nullopt;
        continue;
      }
      out[r.entry_hash] = stored_form(r.entry_hash, pack.substr(r.offset, r.size));
    }
    return out;
  }

  // A staged patch file for `target` with plain content `bytes`.
  LauncherPatchFile stage(std::uint32_t version, std::string file_key, std::string target, std::string_view bytes,
                          std::string original_path = {}) const {
    const auto dir = game_patch_stage_dir(folder_, version);
    fs::create_directories(dir);
    write_text(dir / file_key, bytes);
    LauncherPatchFile file;
    file.file_key = std::move(file_key);
    file.original_path = original_path.empty() ? target : std::move(original_path);
    file.target_entry = std::move(target);
    file.size = bytes.size();
    file.sha256 = sha256_bytes_hex(bytes);
    file.compression = "zstd";
    return file;
  }

  // The bytes as they lie in a pack: enciphered unless of a clear-stored type
  // (the cipher is its own inverse, so this also turns them back).
  static std::string stored_form(const std::string& name, std::string_view bytes) {
    std::string lower(name);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return qdfile::is_decrypted(lower) ? std::string(bytes) : enciphered(bytes);
  }

 private:
  // Made in /tmp itself: an earlier folder's TMPDIR must not nest this one.
  launcher::testing::TempDir root_{"gamedata-test-", "/tmp"};
  fs::path folder_;
};

// Runs every call for real and writes down, in order, the steps that decide
// durability: "sync {path}" (a file or a folder), "rename {from} {to}" and
// "unlink {path}", each path relative to `folder` when it lies in it.
class RecordingFileOps : public FileOps {
 public:
  explicit RecordingFileOps(fs::path folder) : folder_(std::move(folder)) {}

  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }

  int open(const fs::path& path, int flags, mode_t mode) override {
    const int fd = FileOps::open(path, flags, mode);
    std::lock_guard lock(mutex_);
    if (fd >= 0) paths_[fd] = name(path);
    return fd;
  }
  int sync(int fd) override {
    const int result = FileOps::sync(fd);
    std::lock_guard lock(mutex_);
    log_.push_back("sync " + paths_[fd]);
    return result;
  }
  int rename(const fs::path& from, const fs::path& to) override {
    const int result = FileOps::rename(from, to);
    std::lock_guard lock(mutex_);
    if (result == 0) log_.push_back("rename " + name(from) + " " + name(to));
    return result;
  }
  int unlink(const fs::path& path) override {
    const int result = FileOps::unlink(path);
    std::lock_guard lock(mutex_);
    if (result == 0) log_.push_back("unlink " + name(path));
    return result;
  }

 private:
  std::string name(const fs::path& path) const {
    const auto relative = path.lexically_relative(folder_);
    if (relative.empty() || relative.native().starts_with("..")) return path.string();
    return relative == "." ? "." : relative.string();
  }

  fs::path folder_;
  mutable std::mutex mutex_;
  std::map<int, std::string> paths_;
  std::vector<std::string> log_;
};

}  // namespace launcher::game::testing
