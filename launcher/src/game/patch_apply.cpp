#include "game/patch_apply.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <cerrno>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "game/data_index.h"
#include "platform/file_ops.h"
#include "game/folder_commit.h"
#include "game/inplace_aside.h"
#include "game/local_manifest.h"
#include "game/patch_download.h"
#include "game/replace.h"
#include "platform/ascii.h"
#include "platform/sha256.h"
#include "platform/unicode_trim.h"
#include "progress/progress.h"
#include "qdfile.h"

namespace launcher::game {

namespace {

constexpr std::uint64_t index_limit = std::numeric_limits<std::uint32_t>::max();

struct StagedPatchFile {
  const LauncherPatchFile* file;
  Bytes bytes;  // as they go into the pack
  std::size_t record;  // position in the index records
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The error of the call just made, after `prefix`. Read errno before building
// any text.
Error os_error(int error_number, std::string_view prefix) {
  return make_error(std::string(prefix) + os_error_text(error_number));
}

// One staged file read, checked against its size and digest, and enciphered
// unless it is stored in clear.
Result<Bytes> read_staged(const std::filesystem::path& stage_dir, const LauncherPatchFile& file) {
  // The staging folder lies in the shared temporary folder: a link found
  // there is refused, not followed.
  const auto staged_path = stage_dir / file.file_key;
  auto bytes = read_whole_file(staged_path, O_NOFOLLOW);
  if (!bytes)
    return std::move(bytes).error().prefixed("Failed to read staged patch file " + display_path(staged_path) + ": ");
  if (bytes->size() != file.size)
    return make_error("Staged patch file " + file.original_path + " size mismatch: expected " +
                      std::to_string(file.size) + " bytes, got " + std::to_string(bytes->size()) + " bytes.");
  if (sha256_bytes_hex(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())) !=
      ascii_lower(trim_unicode_whitespace(file.sha256)))
    return make_error("Staged patch file " + file.original_path + " failed SHA-256 verification.");
  if (!qdfile::is_decrypted(ascii_lower(file.original_path))) qdfile::cipher(*bytes);
  return bytes;
}

// Every staged file through read_staged, several at once (the digests are
// most of the work); the results in list order.
std::vector<Result<Bytes>> read_all_staged(const std::filesystem::path& stage_dir,
                                           const std::vector<LauncherPatchFile>& files) {
  std::vector<std::optional<Result<Bytes>>> results(files.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
      // Memory running out must not end the process from a worker thread.
      try {
        results[i] = read_staged(stage_dir, files[i]);
      } catch (const std::exception& e) {
        results[i] = make_error(std::string("Failed to read staged patch file ") + files[i].original_path + ": " +
                                e.what());
      }
    }
  };
  const std::size_t threads =
      std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), files.size(), 8});
  {
    std::vector<std::jthread> pool;
    for (std::size_t i = 1; i < threads; ++i) pool.emplace_back(worker);
    worker();
  }
  std::vector<Result<Bytes>> out;
  out.reserve(files.size());
  for (auto& result : results) out.push_back(std::move(*result));
  return out;
}

// Phase 1: everything checked and in memory before any pack is touched. The
// failure reported is that of the first file in list order that fails.
Result<std::map<std::uint8_t, std::vector<StagedPatchFile>>> prepare(
    const std::filesystem::path& client_folder, std::uint32_t target_version,
    const std::vector<LauncherPatchFile>& files, std::vector<qdfile::IndexFile>& records) {
  const auto stage_dir = game_patch_stage_dir(client_folder, target_version);

  std::unordered_map<std::string, std::size_t> by_name;  // later duplicates win
  for (std::size_t i = 0; i < records.size(); ++i) by_name[entry_hash_string(records[i].entry_hash)] = i;

  auto staged = read_all_staged(stage_dir, files);
  std::unordered_set<std::string> seen;
  std::map<std::uint8_t, std::vector<StagedPatchFile>> groups;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& file = files[i];
    if (!seen.insert(ascii_lower(file.target_entry)).second)
      return make_error("Patch list contains duplicate target entry " + file.target_entry + ".");

    std::size_t record;
    if (auto found = by_name.find(file.target_entry); found != by_name.end()) {
      record = found->second;
    } else {
      if (file.target_entry.size() > 255)
        return make_error("Patch target " + file.original_path + " (" + file.target_entry +
                          ") is too long for data.000.");
      records.push_back({file.target_entry, 0, 0, static_cast<std::uint8_t>(file.target_entry.size())});
      record = records.size() - 1;
    }

    if (!staged[i]) return std::move(staged[i]).error();
    groups[qdfile::get_file_no(file.target_entry)].push_back({&file, std::move(staged[i]).value(), record});
  }
  return groups;
}

struct Totals {
  std::uint64_t total = 0;
  std::uint64_t applied = 0;
};

// A pack written in phase 2, still open, with what it held before kept aside
// (inplace_aside.h) until the commit has put the new index in place.
struct WrittenPack {
  std::string text;
  File file;
  InPlaceAside aside;
  bool flush_failed = false;  // final for this run: no later flush proves anything
};

// The packs of phase 2. Their writing back starts as each one is written and
// all are flushed at the end, so that the device writes them side by side.
// A command that fails before its commit puts every pack back as it was
// (undo); what cannot be put back, or was not flushed, keeps its record for
// the next run, which puts it back while data.000 is still the old one.
class WrittenPacks {
 public:
  // Only an exception gets here without a word on the packs.
  ~WrittenPacks() { (void)undo(); }

  // Opens pack `pack_number` (made when it does not exist) and keeps what it
  // holds aside, with the old bytes of `ranges`; answers the pack and, for
  // each range, whether it was kept.
  Result<std::pair<WrittenPack*, std::vector<bool>>> open(const std::filesystem::path& client_folder,
                                                           std::uint8_t pack_number,
                                                           const std::vector<InPlaceAside::Range>& ranges) {
    const auto pack_path = client_folder / pack_file_name(pack_number);
    const auto pack_text = display_path(pack_path);
    auto opened = open_file(pack_path, O_RDWR);
    if (!opened && errno != ENOENT)
      return std::move(opened).error().prefixed("Failed to open patch target " + pack_text + ": ");
    auto& pack = packs_.emplace_back(WrittenPack{pack_text, opened ? std::move(opened).value() : File(),
                                                 InPlaceAside(client_folder, pack_file_name(pack_number))});
    auto kept = pack.aside.keep(pack.file.fd(), pack_text, ranges);
    if (!kept) return std::move(kept).error();
    if (pack.file.fd() < 0) {
      auto made = open_file(pack_path, O_RDWR | O_CREAT, 0666);
      if (!made) return std::move(made).error().prefixed("Failed to open patch target " + pack_text + ": ");
      pack.file = std::move(made).value();
    }
    return std::pair{&pack, std::move(kept).value()};
  }

  Result<void> flush() {
    for (auto& pack : packs_)
      if (auto synced = sync_file(pack.file.fd()); !synced) {
        pack.flush_failed = true;
        return std::move(synced).error().prefixed("Failed to sync " + pack.text + ": ");
      }
    return success();
  }

  // The commit put the new index in place (its clean-up deletes the kept
  // bytes), or left the rest to the next start: the packs stay as they are.
  void settle() {
    for (auto& pack : packs_) pack.aside.release();
    packs_.clear();
  }

  // Puts every pack back, the last written first. Answers, for the failure
  // text, what is left to the next start; empty when all went back.
  std::string undo() {
    std::string left;
    for (auto it = packs_.rbegin(); it != packs_.rend(); ++it) {
      if (auto undone = it->aside.undo(it->file.fd(), !it->flush_failed); !undone)
        left += " The old content of " + it->text + " is kept in " + display_path(it->aside.path()) +
                " and will be put back at the next start (" + undone.error().message + ").";
    }
    packs_.clear();
    return left;
  }

 private:
  std::vector<WrittenPack> packs_;
};

// A failure before the commit: the packs go back as they were, and the text
// says what could not.
Error undone(Error error, WrittenPacks& packs) {
  error.message += packs.undo();
  return error;
}

// Phase 2 for one pack.
Result<void> write_pack(const std::filesystem::path& client_folder, std::uint8_t pack_number,
                        std::vector<StagedPatchFile>& group, std::vector<qdfile::IndexFile>& records, Totals& totals,
                        AppHandle* app, WrittenPacks& written_packs) {
  std::stable_sort(group.begin(), group.end(), [](const StagedPatchFile& a, const StagedPatchFile& b) {
    return a.file->original_path < b.file->original_path;
  });
  // Entries overwritten in place: their old bytes are kept aside first, so
  // that a write that fails or is cut short part way can put them back.
  std::vector<InPlaceAside::Range> ranges;
  for (const auto& staged : group) {
    const auto& record = records[staged.record];
    if (staged.bytes.size() == record.size && record.size > 0) ranges.push_back({record.offset, record.size});
  }
  auto opened = written_packs.open(client_folder, pack_number, ranges);
  if (!opened) return std::move(opened).error();
  const auto& pack = *opened->first;
  const auto& pack_text = pack.text;
  const int fd = pack.file.fd();

  for (std::size_t i = 0; i < group.size(); ++i) {
    const auto& staged = group[i];
    const auto& file = *staged.file;
    auto& record = records[staged.record];
    const std::uint64_t length = staged.bytes.size();
    const bool in_place = length == record.size;

    off_t position;
    if (in_place) {
      position = file_ops().seek(fd, static_cast<off_t>(record.offset), SEEK_SET);
      if (position < 0) {
        const int error_number = errno;
        return os_error(error_number, "Failed to seek " + pack_text + " to offset " + std::to_string(record.offset) + ": ");
      }
    } else {
      position = file_ops().seek(fd, 0, SEEK_END);
      if (position < 0) {
        const int error_number = errno;
        return os_error(error_number, "Failed to seek " + pack_text + " to append position: ");
      }
    }
    if (static_cast<std::uint64_t>(position) > index_limit)
      return make_error("Patch target " + file.original_path + " offset exceeds data.000 limit.");

    if (auto written = write_all(fd, staged.bytes); !written)
      return std::move(written).error().prefixed("Failed to write " + file.original_path + " into " + pack_text +
                                                 ": ");
    record.offset = static_cast<std::uint32_t>(position);
    if (length > index_limit) return make_error("Patch target " + file.original_path + " is too large for data.000.");
    record.size = static_cast<std::uint32_t>(length);

    totals.applied = saturating_add(totals.applied, length);
    (void)emit_game_patch_progress_for_file(app, "applying", "Applying " + file.original_path, file.file_key,
                                      file.original_path, i, group.size(), length, length, totals.applied,
                                      totals.total);
  }
  // A hint only: the flush that counts comes when every pack is written.
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  return success();
}

}  // namespace

Result<void> apply_patch_files_from_list(const std::filesystem::path& client_folder, const std::string& client_key,
                                         const LocalPatchManifest& local, std::uint32_t target_version,
                                         const std::vector<LauncherPatchFile>& files, AppHandle* app) {
  if (files.empty()) return success();
  if (auto recovered = recover_client_folder(client_folder); !recovered) return recovered;

  auto records = read_data_index(client_folder);
  if (!records) return std::move(records).error();
  auto groups = prepare(client_folder, target_version, files, *records);
  if (!groups) return std::move(groups).error();

  Totals totals;
  for (const auto& file : files) totals.total = saturating_add(totals.total, file.size);

  // Until the commit has put the new index in place, every failure puts the
  // packs back as they were.
  WrittenPacks written_packs;
  for (auto& [pack_number, group] : *groups) {
    if (auto written = write_pack(client_folder, pack_number, group, *records, totals, app, written_packs); !written)
      return undone(std::move(written).error(), written_packs);
  }
  if (auto flushed = written_packs.flush(); !flushed) return undone(std::move(flushed).error(), written_packs);

  LocalPatchManifest next;
  next.format = local.format;
  next.format_version = local.format_version;
  next.client_key = client_key;
  next.patch_version = target_version;
  std::set<std::uint32_t> applied(local.applied_patches.begin(), local.applied_patches.end());
  applied.insert(target_version);
  next.applied_patches.assign(applied.begin(), applied.end());

  // The commit (see folder_commit.h): both temporary files, the journal,
  // both backups, then the renames, data.000 first.
  const auto index_path = client_folder / data_index_name;
  const auto manifest_path = client_folder / local_manifest_name;
  auto index_temp = write_data_index_temp(client_folder, *records);
  if (!index_temp) return undone(std::move(index_temp).error(), written_packs);
  auto manifest_temp = write_local_patch_manifest_temp(client_folder, next);
  if (!manifest_temp) {
    (void)remove_file(*index_temp);
    return undone(std::move(manifest_temp).error(), written_packs);
  }
  std::vector<PendingReplacement> replacements{{index_path, *index_temp, {}}, {manifest_path, *manifest_temp, {}}};
  std::vector<CommitStep> steps;
  for (auto& replacement : replacements) {
    if (!is_missing(replacement.target)) {
      auto name = backup_path_for(replacement.target);
      if (!name) {
        for (const auto& r : replacements) (void)remove_file(r.temporary);
        return undone(std::move(name).error(), written_packs);
      }
      replacement.backup = *name;
    }
    steps.push_back({replacement.target.filename().string(), replacement.temporary.filename().string(),
                     replacement.backup ? std::optional(replacement.backup->filename().string()) : std::nullopt,
                     std::nullopt});
  }
  FolderCommit commit(client_folder, std::move(steps));
  if (auto begun = commit.begin(); !begun) {
    commit.undo(false);
    return undone(std::move(begun).error(), written_packs);
  }
  for (auto& replacement : replacements) {
    if (!replacement.backup) continue;
    auto made = backup_file_as(replacement.target, *replacement.backup);
    if (!made) {
      // Nothing renamed: data.000 is the old one whatever the undo did.
      commit.undo(false);
      return undone(std::move(made).error(), written_packs);
    }
    replacement.backup = *made;
  }
  for (std::size_t i = 0; i < replacements.size(); ++i) {
    const auto& current = replacements[i];
    if (auto replaced = replace_file_with_temp(current.target, current.temporary); !replaced) {
      const auto undone_commit = commit.undo(i > 0);
      auto failed =
          make_error("Failed to replace " + display_path(current.target) + ": " + replaced.error().message + ". ");
      if (undone_commit.restored || i == 0) {
        // data.000 is the old one again (or was never replaced).
        failed.message += undone_commit.restored ? "Restored previously replaced patch files from backup."
                                                 : unfinished_undo_text("patch", undone_commit);
        return undone(std::move(failed), written_packs);
      }
      // The next start finishes the commit or its undo, and the packs with it.
      written_packs.settle();
      failed.message += unfinished_undo_text("patch", undone_commit);
      return failed;
    }
  }
  written_packs.settle();
  if (auto finished = commit.finish(); !finished)
    return make_error(commit_cleanup_text("Applied patch " + std::to_string(target_version), finished.error()));

  (void)emit_game_patch_progress_for_file(app, "applied", "Applied patch " + std::to_string(target_version) + ".", "",
                                    "Patch applied", files.size() - 1, files.size(), 1, 1, totals.total,
                                    totals.total);
  return success();
}

}  // namespace launcher::game
