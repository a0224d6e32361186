#include "game/patch_apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "game/staged_pieces.h"
#include "platform/ascii.h"
#include "platform/sha256.h"
#include "platform/tasks.h"
#include "platform/unicode_trim.h"
#include "platform/utf8.h"
#include "progress/progress.h"
#include "qdfile.h"

namespace launcher::game {

namespace {

struct StagedPatchFile {
  const LauncherPatchFile* file;
  std::size_t record;  // position in the index records
  bool kept = false;                // a small file, its checked bytes kept from its check:
  Bytes bytes;                      //   these
  std::vector<std::uint32_t> sums;  // else the CRC-32 of each piece as the check read it
};

// Small files are kept in memory from their check to their write, up to a
// bound on all of them together; every other file is read again.
constexpr std::uint64_t kept_file_limit = 256 * 1024;
constexpr std::uint64_t kept_bytes_limit = std::uint64_t{32} << 20;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string read_failed_text(const std::filesystem::path& staged_path) {
  return "Failed to read staged patch file " + display_path(staged_path) + ": ";
}

// The staging folder lies in the shared temporary folder: a link found there
// is refused, not followed.
Result<File> open_staged(const std::filesystem::path& staged_path) {
  auto staged = open_file(staged_path, O_RDONLY | O_NOFOLLOW);
  if (!staged) return std::move(staged).error().prefixed(read_failed_text(staged_path));
  return staged;
}

Error size_mismatch(const LauncherPatchFile& file, std::uint64_t actual) {
  return make_error("Staged patch file " + file.original_path + " size mismatch: expected " +
                    std::to_string(file.size) + " bytes, got " + std::to_string(actual) + " bytes.");
}

Error digest_mismatch(const LauncherPatchFile& file) {
  return make_error("Staged patch file " + file.original_path + " failed SHA-256 verification.");
}

// The length a read of a staged file found against the one expected.
Result<void> check_length(const LauncherPatchFile& file, const PieceRun& run, int fd) {
  if (run.longer) {
    struct stat info {};
    const bool known = file_ops().fstat(fd, info) == 0 && static_cast<std::uint64_t>(info.st_size) > file.size;
    return size_mismatch(file, known ? static_cast<std::uint64_t>(info.st_size) : file.size + 1);
  }
  if (run.bytes_read != file.size) return size_mismatch(file, run.bytes_read);
  return success();
}

// What a read of a staged file found against its size, then its digest.
Result<void> check_read(const LauncherPatchFile& file, const PieceRun& run, int fd) {
  if (auto length = check_length(file, run, fd); !length) return length;
  if (run.digest_hex != ascii_lower(trim_unicode_whitespace(file.sha256))) return digest_mismatch(file);
  return success();
}

// What the check of one staged file keeps for its write.
struct Checked {
  bool kept = false;
  Bytes bytes;
  std::vector<std::uint32_t> sums;
};

// Takes `size` bytes of `budget` when that many are left. A take never goes
// below zero, even for a moment: the checkers take at once, and a take that
// wrapped the count round and gave it back later would let another checker
// keep its file meanwhile, with no room left for it.
bool take_from(std::atomic<std::uint64_t>& budget, std::uint64_t size) {
  std::uint64_t left = budget.load();
  while (left >= size)
    if (budget.compare_exchange_weak(left, left - size)) return true;
  return false;
}

// One staged file checked against its size, then its digest, read in pieces
// so that nothing of it is held in memory. A small file is read whole and
// its bytes kept when `budget` (the bytes that may still be kept) has room
// for them.
// `workers` read pieces of one file at once.
Result<Checked> check_staged(const std::filesystem::path& stage_dir, const LauncherPatchFile& file,
                             std::atomic<std::uint64_t>& budget, unsigned workers) {
  const auto staged_path = stage_dir / file.file_key;
  auto staged = open_staged(staged_path);
  if (!staged) return std::move(staged).error();
  // A file whose length is already wrong is not read.
  struct stat info {};
  if (file_ops().fstat(staged->fd(), info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<std::uint64_t>(info.st_size) != file.size)
    return size_mismatch(file, static_cast<std::uint64_t>(info.st_size));
  if (file.size <= kept_file_limit && take_from(budget, file.size)) {
    // One byte more than expected is asked for, to find a longer file.
    Bytes bytes(static_cast<std::size_t>(file.size) + 1);
    auto got = read_at(staged->fd(), bytes.data(), bytes.size(), 0);
    if (!got) return std::move(got).error().prefixed(read_failed_text(staged_path));
    PieceRun run;
    run.longer = *got > file.size;
    run.bytes_read = std::min<std::uint64_t>(*got, file.size);
    bytes.resize(static_cast<std::size_t>(run.bytes_read));
    run.digest_hex = sha256_bytes_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (auto checked = check_read(file, run, staged->fd()); !checked) return std::move(checked).error();
    return Checked{true, std::move(bytes), {}};
  }
  Checked checked;
  auto run = check_pieces(staged->fd(), file.size, std::min(workers, piece_workers(file.size)),
                          read_failed_text(staged_path), checked.sums);
  if (!run) return std::move(run).error();
  if (auto read = check_read(file, *run, staged->fd()); !read) return std::move(read).error();
  return checked;
}

// Every staged file through check_staged, several at once (the digests are
// most of the work); the results in list order. Files are taken on up to 8
// threads; where fewer files are checked at once, each is read by more than
// one worker (one reads its next pieces while another digests), so that the
// piece buffers never come to more than 8 or so.
std::vector<Result<Checked>> check_all_staged(const std::filesystem::path& stage_dir,
                                             const std::vector<LauncherPatchFile>& files) {
  std::vector<std::optional<Result<Checked>>> results(files.size());
  std::atomic<std::uint64_t> budget{kept_bytes_limit};
  const std::size_t threads =
      std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), files.size(), 8});
  const unsigned workers_per_file = std::clamp(static_cast<unsigned>(8 / threads), 1u, 3u);
  // Memory running out fails the one file like any other error.
  tasks::parallel_for(
      files.size(), threads, [&](std::size_t i) { results[i] = check_staged(stage_dir, files[i], budget, workers_per_file); },
      [&](std::size_t i, const std::string& text) {
        results[i] = make_error("Failed to read staged patch file " + files[i].original_path + ": " + text);
      });
  std::vector<Result<Checked>> out;
  out.reserve(files.size());
  for (auto& result : results) out.push_back(std::move(*result));
  return out;
}

// Phase 2 for one staged file: read again in pieces, enciphered unless it is
// stored in clear (the key position running on from the file's first byte),
// and written at `position` of the pack, several pieces at once. Each piece
// must be the one the check read (its CRC-32): a staged file changed since
// its check fails the application before data.000 refers to what was
// written, and no changed piece reaches the pack.
Result<void> write_staged(const std::filesystem::path& stage_dir, const LauncherPatchFile& file,
                          const std::vector<std::uint32_t>& sums, int pack_fd, std::uint64_t position,
                          const std::string& pack_text) {
  const auto staged_path = stage_dir / file.file_key;
  auto staged = open_staged(staged_path);
  if (!staged) return std::move(staged).error();
  const bool clear = qdfile::is_decrypted(ascii_lower(file.original_path));
  const std::string write_failed = "Failed to write " + file.original_path + " into " + pack_text + ": ";
  const PieceStep step = [&](std::span<std::uint8_t> piece, std::uint64_t at) -> Result<void> {
    if (!clear) qdfile::cipher_at(piece, at);
    if (auto written = write_all_at(pack_fd, piece, position + at); !written)
      return std::move(written).error().prefixed(write_failed);
    // Writing back starts at once, so that the disk works while the rest is
    // read and the flush at the end finds little left. A hint only.
    if (piece.size() == piece_size)
      (void)::sync_file_range(pack_fd, static_cast<off_t>(position + at), static_cast<off_t>(piece.size()),
                              SYNC_FILE_RANGE_WRITE);
    return success();
  };
  auto run = write_pieces(staged->fd(), file.size, piece_workers(file.size), read_failed_text(staged_path), sums, step);
  if (!run) return std::move(run).error();
  if (run->changed) return digest_mismatch(file);
  return check_length(file, *run, staged->fd());
}

// Phase 2 for a small file kept from its check.
Result<void> write_kept(Bytes& bytes, const LauncherPatchFile& file, int pack_fd, std::uint64_t position,
                        const std::string& pack_text) {
  if (!qdfile::is_decrypted(ascii_lower(file.original_path))) qdfile::cipher(bytes);
  if (auto written = write_all_at(pack_fd, bytes, position); !written)
    return std::move(written).error().prefixed("Failed to write " + file.original_path + " into " + pack_text + ": ");
  return success();
}

// Where each target entry of the list stands in the index: the position of
// the last record whose name, as text, is that entry. One pass over the
// records, without a map of all their names, so that a small patch costs
// little more than reading the index.
std::unordered_map<std::string_view, std::size_t> find_targets(const std::vector<LauncherPatchFile>& files,
                                                               const std::vector<qdfile::IndexFile>& records) {
  std::unordered_set<std::string_view> wanted;
  for (const auto& file : files) wanted.insert(file.target_entry);
  std::unordered_map<std::string_view, std::size_t> found;
  std::string text;
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::string_view name = records[i].entry_hash;
    if (!is_valid_utf8(name)) {
      text = entry_hash_string(name);
      name = text;
    }
    if (auto hit = wanted.find(name); hit != wanted.end()) found[*hit] = i;
  }
  return found;
}

// Phase 1: every staged file checked before any pack is touched. The
// failure reported is that of the first file in list order that fails.
Result<std::map<std::uint8_t, std::vector<StagedPatchFile>>> prepare(
    const std::filesystem::path& stage_dir, const std::vector<LauncherPatchFile>& files,
    std::vector<qdfile::IndexFile>& records) {
  const auto by_name = find_targets(files, records);  // later duplicates win

  auto staged = check_all_staged(stage_dir, files);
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
    auto checked = std::move(staged[i]).value();
    groups[qdfile::get_file_no(file.target_entry)].push_back(
        {&file, record, checked.kept, std::move(checked.bytes), std::move(checked.sums)});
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
  // holds aside, with the old bytes of `ranges`.
  Result<WrittenPack*> open(const std::filesystem::path& client_folder, std::uint8_t pack_number,
                            const std::vector<InPlaceAside::Range>& ranges) {
    const auto pack_path = client_folder / pack_file_name(pack_number);
    const auto pack_text = display_path(pack_path);
    auto opened = open_file(pack_path, O_RDWR);
    if (!opened && errno != ENOENT)
      return std::move(opened).error().prefixed("Failed to open patch target " + pack_text + ": ");
    auto& pack = packs_.emplace_back(WrittenPack{pack_text, opened ? std::move(opened).value() : File(),
                                                 InPlaceAside(client_folder, pack_file_name(pack_number))});
    if (auto kept = pack.aside.keep(pack.file.fd(), pack_text, ranges); !kept) return std::move(kept).error();
    if (!pack.file.is_open()) {
      auto made = open_file(pack_path, O_RDWR | O_CREAT, 0666);
      if (!made) return std::move(made).error().prefixed("Failed to open patch target " + pack_text + ": ");
      pack.file = std::move(made).value();
    }
    return &pack;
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
  // text, a sentence for each pack left to the next start.
  std::vector<std::string> undo() {
    std::vector<std::string> left;
    for (auto it = packs_.rbegin(); it != packs_.rend(); ++it) {
      if (auto undone = it->aside.undo(it->file.fd(), !it->flush_failed); !undone)
        left.push_back("The old content of " + it->text + " is kept in " + display_path(it->aside.path()) +
                       " and will be put back at the next start (" + undone.error().message + ").");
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
  for (const auto& sentence : packs.undo())
    error.message += (error.message.ends_with('.') ? " " : ". ") + sentence;
  return error;
}

// Phase 2 for one pack.
Result<void> write_pack(const std::filesystem::path& client_folder, const std::filesystem::path& stage_dir,
                        std::uint8_t pack_number, std::vector<StagedPatchFile>& group,
                        std::vector<qdfile::IndexFile>& records, Totals& totals, AppHandle* app,
                        WrittenPacks& written_packs) {
  std::stable_sort(group.begin(), group.end(), [](const StagedPatchFile& a, const StagedPatchFile& b) {
    return a.file->original_path < b.file->original_path;
  });
  // Entries overwritten in place: their old bytes are kept aside first, so
  // that a write that fails or is cut short part way can put them back.
  std::vector<InPlaceAside::Range> ranges;
  for (const auto& staged : group) {
    const auto& record = records[staged.record];
    if (staged.file->size == record.size && record.size > 0) ranges.push_back({record.offset, record.size});
  }
  auto opened = written_packs.open(client_folder, pack_number, ranges);
  if (!opened) return std::move(opened).error();
  const auto& pack = **opened;
  const auto& pack_text = pack.text;
  const int fd = pack.file.fd();

  for (std::size_t i = 0; i < group.size(); ++i) {
    auto& staged = group[i];
    const auto& file = *staged.file;
    auto& record = records[staged.record];
    const std::uint64_t length = file.size;
    const bool in_place = length == record.size;

    off_t position;
    if (in_place) {
      position = file_ops().seek(fd, static_cast<off_t>(record.offset), SEEK_SET);
      if (position < 0)
        return errno_error().prefixed("Failed to seek " + pack_text + " to offset " + std::to_string(record.offset) +
                                      ": ");
    } else {
      position = file_ops().seek(fd, 0, SEEK_END);
      if (position < 0) return errno_error().prefixed("Failed to seek " + pack_text + " to append position: ");
    }
    if (static_cast<std::uint64_t>(position) > index_limit)
      return make_error("Patch target " + file.original_path + " offset exceeds data.000 limit.");

    const auto at = static_cast<std::uint64_t>(position);
    if (auto written = staged.kept ? write_kept(staged.bytes, file, fd, at, pack_text)
                                   : write_staged(stage_dir, file, staged.sums, fd, at, pack_text);
        !written)
      return written;
    record.offset = static_cast<std::uint32_t>(position);
    if (length > index_limit) return make_error("Patch target " + file.original_path + " is too large for data.000.");
    record.size = static_cast<std::uint32_t>(length);

    totals.applied = saturating_add(totals.applied, length);
    emit_game_patch_progress(app, {.stage = std::string(patch_stage::applying),
                                   .message = "Applying " + file.original_path,
                                   .file_key = file.file_key,
                                   .current_file = file.original_path,
                                   .file_index = i,
                                   .file_count = group.size(),
                                   .current_downloaded = length,
                                   .current_total = length,
                                   .total_downloaded = totals.applied,
                                   .total = totals.total});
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
  const auto stage_dir = game_patch_stage_dir(client_folder, target_version);
  auto groups = prepare(stage_dir, files, *records);
  if (!groups) return std::move(groups).error();

  Totals totals;
  for (const auto& file : files) totals.total = saturating_add(totals.total, file.size);

  // Until the commit has put the new index in place, every failure puts the
  // packs back as they were.
  WrittenPacks written_packs;
  for (auto& [pack_number, group] : *groups) {
    if (auto written = write_pack(client_folder, stage_dir, pack_number, group, *records, totals, app, written_packs);
        !written)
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

  // The commit (see folder_commit.h): both temporary files, then the journal,
  // both backups and the renames, data.000 first.
  auto index_temp = write_data_index_temp(client_folder, *records);
  if (!index_temp) return undone(std::move(index_temp).error(), written_packs);
  auto manifest_temp = write_local_patch_manifest_temp(client_folder, next);
  if (!manifest_temp) {
    (void)remove_file(*index_temp);
    return undone(std::move(manifest_temp).error(), written_packs);
  }
  std::vector<CommitStep> steps;
  for (const auto& [target, temporary] :
       {std::pair{data_index_name, *index_temp}, std::pair{local_manifest_name, *manifest_temp}}) {
    CommitStep& step = steps.emplace_back(CommitStep{std::string(target), temporary.filename().string(), {}, {}});
    const auto target_path = client_folder / target;
    if (is_missing(target_path)) continue;  // nothing to back up: an undo deletes it
    auto name = backup_path_for(target_path);
    if (!name) {
      (void)remove_file(*index_temp);
      (void)remove_file(*manifest_temp);
      return undone(std::move(name).error(), written_packs);
    }
    step.backup = name->filename().string();
  }
  FolderCommit commit(client_folder, std::move(steps));
  auto committed = commit.run();
  if (!committed.ok()) {
    if (committed.failed != FolderCommit::Outcome::Failed::rename)
      return undone(std::move(committed.error), written_packs);  // nothing renamed
    const auto target = client_folder / commit.steps()[committed.step].target;
    auto failed = make_error("Failed to replace " + display_path(target) + ": " + committed.error.message + ". ");
    const auto& undone_commit = committed.undone;
    if (undone_commit.restored || !committed.renamed()) {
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
  written_packs.settle();
  if (auto finished = commit.finish(); !finished)
    return make_error(commit_cleanup_text("Applied patch " + std::to_string(target_version), finished.error()));

  emit_game_patch_progress(app, {.stage = std::string(patch_stage::applied),
                                 .message = "Applied patch " + std::to_string(target_version) + ".",
                                 .current_file = "Patch applied",
                                 .file_index = files.size() - 1,
                                 .file_count = files.size(),
                                 .current_downloaded = 1,
                                 .current_total = 1,
                                 .total_downloaded = totals.total,
                                 .total = totals.total});
  return success();
}

}  // namespace launcher::game
