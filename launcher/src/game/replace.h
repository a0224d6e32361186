#pragma once

// The pieces of putting a rewritten file in place so that a failure can be
// undone: a timestamped backup copy beside the old file and one rename of the
// temporary file (written by the caller in the same folder) over the target.
// The commit of a client folder (folder_commit.h) orders them, records them in
// its journal and deletes the backups or brings the old files back.

#include <chrono>
#include <filesystem>
#include <optional>

#include "platform/result.h"

namespace launcher::game {

// The backup made of a file, or none when there was no file to back up.
using OptionalBackup = std::optional<std::filesystem::path>;

// A backup is made in two steps, so that its name can go into the commit's
// journal before the copy exists. backup_path_for answers
// "{file name}.{nanoseconds since the epoch}.bak" beside the file (nothing is
// touched). "Beside it" is the folder of the path as given (only trailing
// separators and "." dropped), where the kernel finds the file, whatever
// links the path goes through.
Result<std::filesystem::path> backup_path_for(const std::filesystem::path& path);

// Copies the file (contents and permission bits) to `backup`, replacing what
// is there, and answers that path; none when the file does not exist. The
// copy is flushed; one that fails part way is deleted.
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

}  // namespace launcher::game
