#pragma once

// Putting a rewritten file in place so that a failure can be undone: a
// timestamped backup copy beside the old file, one rename of the temporary
// file (written by the caller in the same folder) over the target, and then
// either the backup deleted or the old file brought back from it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/result.h"

namespace launcher::game {

// The backup made of a file, or none when there was no file to back up.
using OptionalBackup = std::optional<std::filesystem::path>;

// One file of a replacement unit.
struct PendingReplacement {
  std::filesystem::path target;
  std::filesystem::path temporary;  // the new content, beside the target
  OptionalBackup backup;
};

// Copies the file (contents and permission bits) to
// "{file name}.{nanoseconds since the epoch}.bak" beside it and answers that
// path; none when the file does not exist. "Beside it" is the folder of the
// path as given (only trailing separators and "." dropped), where the kernel
// finds the file, whatever links the path goes through. The copy is flushed;
// one that fails part way is deleted.
Result<OptionalBackup> backup_file(const std::filesystem::path& path);

// The two halves of backup_file: the backup's path for a file (nothing is
// touched), and the copy to a path chosen so.
Result<std::filesystem::path> backup_path_for(const std::filesystem::path& path);
Result<OptionalBackup> backup_file_as(const std::filesystem::path& path, const std::filesystem::path& backup);

// The folder a file of `path` lies in: trailing separators and "." dropped,
// ".." kept (it is resolved by the kernel, after links).
std::filesystem::path folder_of(const std::filesystem::path& path);

// The clock that names backups (tests put a fixed one in place).
using BackupClock = std::chrono::system_clock::time_point (*)();
class ScopedBackupClock {
 public:
  explicit ScopedBackupClock(BackupClock clock);
  ~ScopedBackupClock();
  ScopedBackupClock(const ScopedBackupClock&) = delete;
  ScopedBackupClock& operator=(const ScopedBackupClock&) = delete;

 private:
  BackupClock previous_;
};

// Renames the temporary file over the target.
Result<void> replace_file_with_temp(const std::filesystem::path& target, const std::filesystem::path& temporary);

// Brings the old file back: the backup takes the target's place (and so is
// gone afterwards); without a backup the target did not exist before and is
// deleted. Failures are passed over; a backup that could not be put back
// stays on disk.
void restore_optional_backup(const OptionalBackup& backup, const std::filesystem::path& target);

// Deletes the backup, if any; failures are passed over.
void cleanup_optional_backup(const OptionalBackup& backup);

void restore_replacement(const PendingReplacement& replacement);

// Renames every temporary file over its target, in list order, as one unit:
// when one rename fails, that target and every one already replaced are
// restored from their backups (latest first) and the later entries are left as
// they are; once the restore is flushed, the backups of those later entries
// (whose targets were never touched) are deleted too. On success the folders
// are flushed to stable storage and the backups deleted.
Result<void> replace_patch_files(std::vector<PendingReplacement> replacements);

}  // namespace launcher::game
