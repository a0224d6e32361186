#include "game/patch_apply.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "game/data_index.h"
#include "game/file_ops.h"
#include "game/local_manifest.h"
#include "game/patch_download.h"
#include "game/replace.h"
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

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The error of the call just made, after `prefix`. Read errno before building
// any text.
Error os_error(int error_number, std::string_view prefix) {
  return make_error(std::string(prefix) + os_error_text(error_number));
}

// Phase 1: everything checked and in memory before any pack is touched.
Result<std::map<std::uint8_t, std::vector<StagedPatchFile>>> prepare(
    const std::filesystem::path& client_folder, std::uint32_t target_version,
    const std::vector<LauncherPatchFile>& files, std::vector<qdfile::IndexFile>& records) {
  const auto stage_dir = game_patch_stage_dir(client_folder, target_version);

  std::unordered_map<std::string, std::size_t> by_name;  // later duplicates win
  for (std::size_t i = 0; i < records.size(); ++i) by_name[entry_hash_string(records[i].entry_hash)] = i;

  std::unordered_set<std::string> seen;
  std::map<std::uint8_t, std::vector<StagedPatchFile>> groups;
  for (const auto& file : files) {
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

    const auto staged_path = stage_dir / file.file_key;
    auto bytes = read_whole_file(staged_path);
    if (!bytes)
      return std::move(bytes).error().prefixed("Failed to read staged patch file " + display_path(staged_path) + ": ");
    if (bytes->size() != file.size)
      return make_error("Staged patch file " + file.original_path + " size mismatch: expected " +
                        std::to_string(file.size) + " bytes, got " + std::to_string(bytes->size()) + " bytes.");
    if (sha256_bytes_hex(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())) !=
        ascii_lower(trim_unicode_whitespace(file.sha256)))
      return make_error("Staged patch file " + file.original_path + " failed SHA-256 verification.");

    if (!qdfile::is_decrypted(ascii_lower(file.original_path))) qdfile::cipher(*bytes);
    groups[qdfile::get_file_no(file.target_entry)].push_back({&file, std::move(bytes).value(), record});
  }
  return groups;
}

// Puts an entry's old bytes back after a write over them failed part way, so
// that the entry still reads whole. Best effort: the write's error is what
// gets reported.
void put_back(int fd, std::uint64_t offset, const Bytes& old_bytes) {
  if (file_ops().seek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return;
  (void)write_all(fd, old_bytes);
}

// The bytes of [offset, offset + size) of the pack, or none when they cannot
// all be read (the pack is shorter, or the read failed).
std::optional<Bytes> read_range(int fd, std::uint64_t offset, std::uint32_t size) {
  if (file_ops().seek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return std::nullopt;
  Bytes bytes(size);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = file_ops().read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

struct Totals {
  std::uint64_t total = 0;
  std::uint64_t applied = 0;
};

// Phase 2 for one pack.
Result<void> write_pack(const std::filesystem::path& client_folder, std::uint8_t pack_number,
                        std::vector<StagedPatchFile>& group, std::vector<qdfile::IndexFile>& records, Totals& totals,
                        AppHandle* app) {
  std::stable_sort(group.begin(), group.end(), [](const StagedPatchFile& a, const StagedPatchFile& b) {
    return a.file->original_path < b.file->original_path;
  });
  const auto pack_path = client_folder / pack_file_name(pack_number);
  const auto pack_text = display_path(pack_path);
  auto pack = open_file(pack_path, O_RDWR | O_CREAT, 0666);
  if (!pack) return std::move(pack).error().prefixed("Failed to open patch target " + pack_text + ": ");
  const int fd = pack->fd();

  for (std::size_t i = 0; i < group.size(); ++i) {
    const auto& staged = group[i];
    const auto& file = *staged.file;
    auto& record = records[staged.record];
    const std::uint64_t length = staged.bytes.size();
    const bool in_place = length == record.size;

    // Overwriting in place: keep the old bytes, so that a write that fails
    // part way can put them back.
    std::optional<Bytes> old_bytes;
    if (in_place && length > 0) old_bytes = read_range(fd, record.offset, record.size);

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

    if (auto written = write_all(fd, staged.bytes); !written) {
      if (old_bytes) put_back(fd, record.offset, *old_bytes);
      return std::move(written).error().prefixed("Failed to write " + file.original_path + " into " + pack_text +
                                                 ": ");
    }
    record.offset = static_cast<std::uint32_t>(position);
    if (length > index_limit) return make_error("Patch target " + file.original_path + " is too large for data.000.");
    record.size = static_cast<std::uint32_t>(length);

    totals.applied = saturating_add(totals.applied, length);
    (void)emit_game_patch_progress_for_file(app, "applying", "Applying " + file.original_path, file.file_key,
                                      file.original_path, i, group.size(), length, length, totals.applied,
                                      totals.total);
  }
  if (auto synced = sync_file(fd); !synced)
    return std::move(synced).error().prefixed("Failed to sync " + pack_text + ": ");
  return success();
}

}  // namespace

Result<void> apply_patch_files_from_list(const std::filesystem::path& client_folder, const std::string& client_key,
                                         const LocalPatchManifest& local, std::uint32_t target_version,
                                         const std::vector<LauncherPatchFile>& files, AppHandle* app) {
  if (files.empty()) return success();

  auto records = read_data_index(client_folder);
  if (!records) return std::move(records).error();
  auto groups = prepare(client_folder, target_version, files, *records);
  if (!groups) return std::move(groups).error();

  Totals totals;
  for (const auto& file : files) totals.total = saturating_add(totals.total, file.size);

  for (auto& [pack_number, group] : *groups) {
    if (auto written = write_pack(client_folder, pack_number, group, *records, totals, app); !written) return written;
  }

  LocalPatchManifest next;
  next.format = local.format;
  next.format_version = local.format_version;
  next.client_key = client_key;
  next.patch_version = target_version;
  std::set<std::uint32_t> applied(local.applied_patches.begin(), local.applied_patches.end());
  applied.insert(target_version);
  next.applied_patches.assign(applied.begin(), applied.end());

  std::vector<PendingReplacement> replacements;
  const auto index_path = client_folder / data_index_name;
  auto index_backup = backup_file(index_path);
  if (!index_backup) return std::move(index_backup).error();
  auto index_temp = write_data_index_temp(client_folder, *records);
  if (!index_temp) return std::move(index_temp).error();
  replacements.push_back({index_path, *index_temp, *index_backup});

  const auto manifest_path = client_folder / local_manifest_name;
  auto manifest_backup = backup_file(manifest_path);
  if (!manifest_backup) return std::move(manifest_backup).error();
  auto manifest_temp = write_local_patch_manifest_temp(client_folder, next);
  if (!manifest_temp) return std::move(manifest_temp).error();
  replacements.push_back({manifest_path, *manifest_temp, *manifest_backup});

  if (auto replaced = replace_patch_files(std::move(replacements)); !replaced) return replaced;

  (void)emit_game_patch_progress_for_file(app, "applied", "Applied patch " + std::to_string(target_version) + ".", "",
                                    "Patch applied", files.size() - 1, files.size(), 1, 1, totals.total,
                                    totals.total);
  return success();
}

}  // namespace launcher::game
