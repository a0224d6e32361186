#pragma once

// Shared pieces of the data-file tests: a throwaway client folder with its
// index, packs and staged patch files, and a FileOps that fails a chosen call
// with a real error number while every other call runs for real.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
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
#include "game/file_ops.h"
#include "file_fixture.h"
#include "game/patch_download.h"
#include "models/patch.h"
#include "platform/sha256.h"
#include "qdfile.h"

namespace launcher::game::testing {

namespace fs = std::filesystem;

using launcher::testing::read_text;
using launcher::testing::write_text;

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

// The kinds of file step the data-file code takes.
enum class Step { open, read, write, seek, sync, close, stat, fstat, fchmod, rename, unlink, copy, lock };

inline const char* step_name(Step step) {
  static constexpr std::array names = {"open",  "read",   "write",  "seek",   "sync", "close", "stat",
                                       "fstat", "fchmod", "rename", "unlink", "copy", "lock"};
  return names[static_cast<int>(step)];
}

inline constexpr std::array all_steps = {Step::open,  Step::read,   Step::write,  Step::seek,   Step::sync,
                                         Step::close, Step::stat,   Step::fstat,  Step::fchmod, Step::rename,
                                         Step::unlink, Step::copy, Step::lock};

// Wraps the system calls; the `nth` call (from 1) of one kind fails with
// `error_number` instead of running. A write chosen to fail first writes half
// of its bytes for real and answers that short count, and the next write then
// fails: what a disk that fills up does. With fail_path, the first call of
// the kind on a path (the source, for a rename) ending in a suffix fails.
// Each fail or fail_path adds one fault, which fires once; fail_every adds
// one that fires on every call it matches.
class FaultFileOps : public FileOps {
 public:
  void fail(Step step, int nth, int error_number = EIO) {
    std::lock_guard lock(mutex_);
    faults_.push_back(Fault{step, nth, {}, error_number, false, false, {}, {}});
  }
  void fail_path(Step step, std::string suffix, int error_number = EIO) {
    std::lock_guard lock(mutex_);
    faults_.push_back(Fault{step, 0, std::move(suffix), error_number, false, false, {}, {}});
  }
  // Every call of the kind on a path ending in `suffix` fails, as on a disk
  // that stays full.
  void fail_every(Step step, std::string suffix, int error_number = EIO) {
    std::lock_guard lock(mutex_);
    faults_.push_back(Fault{step, 0, std::move(suffix), error_number, true, false, {}, {}});
  }
  // Calls made of each kind so far.
  int calls(Step step) const {
    std::lock_guard lock(mutex_);
    return counts_[static_cast<int>(step)];
  }
  // Whether every fault has fired.
  bool fired() const {
    std::lock_guard lock(mutex_);
    return !faults_.empty() && std::all_of(faults_.begin(), faults_.end(), [](const Fault& f) { return f.fired; });
  }
  // The path of the call the first fault failed (the source, for a rename);
  // empty when it has not fired or its call has no path.
  fs::path fired_path() const {
    std::lock_guard lock(mutex_);
    return faults_.empty() ? fs::path() : faults_.front().path;
  }
  // Calls made of a kind before the first fault fired (its own call
  // included).
  int calls_when_fired(Step step) const {
    std::lock_guard lock(mutex_);
    return faults_.empty() ? 0 : faults_.front().counts[static_cast<int>(step)];
  }

  int open(const fs::path& path, int flags, mode_t mode) override {
    return hit(Step::open, &path) ? -1 : FileOps::open(path, flags, mode);
  }
  ssize_t read(int fd, void* buffer, std::size_t count) override {
    return hit(Step::read) ? -1 : FileOps::read(fd, buffer, count);
  }
  ssize_t write(int fd, const void* buffer, std::size_t count) override {
    {
      std::lock_guard lock(mutex_);
      if (fail_next_write_) {
        fail_next_write_ = false;
        errno = write_errno_;
        return -1;
      }
    }
    if (!hit(Step::write)) return FileOps::write(fd, buffer, count);
    if (count < 2) return -1;
    const int saved = errno;
    const ssize_t n = FileOps::write(fd, buffer, count / 2);
    if (n < 0) return -1;
    std::lock_guard lock(mutex_);
    fail_next_write_ = true;
    write_errno_ = saved;
    errno = saved;
    return n;
  }
  off_t seek(int fd, off_t offset, int whence) override {
    return hit(Step::seek) ? -1 : FileOps::seek(fd, offset, whence);
  }
  int sync(int fd) override { return hit(Step::sync) ? -1 : FileOps::sync(fd); }
  int close(int fd) override {
    if (hit(Step::close)) {
      const int saved = errno;
      FileOps::close(fd);  // the descriptor is gone either way, as with a real failed close
      errno = saved;
      return -1;
    }
    return FileOps::close(fd);
  }
  int stat(const fs::path& path, struct stat& info) override {
    return hit(Step::stat, &path) ? -1 : FileOps::stat(path, info);
  }
  int fstat(int fd, struct stat& info) override { return hit(Step::fstat) ? -1 : FileOps::fstat(fd, info); }
  int fchmod(int fd, mode_t mode) override { return hit(Step::fchmod) ? -1 : FileOps::fchmod(fd, mode); }
  int rename(const fs::path& from, const fs::path& to) override {
    return hit(Step::rename, &from) ? -1 : FileOps::rename(from, to);
  }
  int unlink(const fs::path& path) override { return hit(Step::unlink, &path) ? -1 : FileOps::unlink(path); }
  ssize_t copy_range(int in_fd, int out_fd, std::size_t count) override {
    return hit(Step::copy) ? -1 : FileOps::copy_range(in_fd, out_fd, count);
  }
  int lock(int fd, int operation) override { return hit(Step::lock) ? -1 : FileOps::lock(fd, operation); }

 private:
  struct Fault {
    Step step;
    int nth;
    std::string path_suffix;
    int error_number;
    bool every = false;
    bool fired = false;
    fs::path path;
    std::array<int, all_steps.size()> counts{};
  };

  bool hit(Step step, const fs::path* path = nullptr) {
    std::lock_guard lock(mutex_);
    const int n = ++counts_[static_cast<int>(step)];
    for (auto& fault : faults_) {
      if (fault.step != step || (fault.fired && !fault.every)) continue;
      if (fault.path_suffix.empty() ? n != fault.nth : !(path && path->native().ends_with(fault.path_suffix)))
        continue;
      if (!fault.fired) {
        if (path) fault.path = *path;
        fault.counts = counts_;
      }
      fault.fired = true;
      errno = fault.error_number;
      return true;
    }
    return false;
  }

  mutable std::mutex mutex_;
  std::array<int, all_steps.size()> counts_{};
  std::vector<Fault> faults_;
  int write_errno_ = EIO;
  bool fail_next_write_ = false;
};

// The leftovers of a commit cut short at each of its renames, made by
// running the commit with a file-operations layer that stops renaming from
// the k-th rename on, as a kill there would.
class StopRenaming : public FileOps {
 public:
  explicit StopRenaming(int allowed) : allowed_(allowed) {}
  int rename(const fs::path& from, const fs::path& to) override {
    if (allowed_-- <= 0) {
      errno = EIO;
      return -1;
    }
    return FileOps::rename(from, to);
  }
  // Nothing is put back or deleted once renaming stopped: the process is
  // taken as gone.
  int unlink(const fs::path& path) override { return allowed_ < 0 ? (errno = EIO, -1) : FileOps::unlink(path); }
  int open(const fs::path& path, int flags, mode_t mode) override {
    return allowed_ < 0 ? (errno = EIO, -1) : FileOps::open(path, flags, mode);
  }

 private:
  int allowed_;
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
