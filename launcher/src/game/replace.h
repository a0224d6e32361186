#pragma once

// Putting a rewritten file in place so that a failure can be undone: a
// timestamped backup copy beside the old file, one rename of the temporary
// file (written by the caller in the same folder) over the target, and then
// either the backup deleted or the old file brought back from it.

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
// path; none when the file does not exist.
Result<OptionalBackup> backup_file(const std::filesystem::path& path);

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
// they are. On success the folders are flushed to stable storage and the
// backups deleted.
Result<void> replace_patch_files(std::vector<PendingReplacement> replacements);

}  // namespace launcher::game
