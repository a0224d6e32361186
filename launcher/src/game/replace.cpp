#include "game/replace.h"

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <string>

#include "game/client_folder_names.h"
#include "platform/file_ops.h"
#include "platform/utf8.h"

namespace launcher::game {

namespace {

// The last component that names something: trailing "." and empty components
// (a trailing slash) are passed over, as they name the same file.
std::optional<std::string> file_name_of(const std::filesystem::path& path) {
  std::optional<std::string> last;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    last = part.native();
  }
  if (!last || *last == ".." || *last == path.root_directory().native() || !is_valid_utf8(*last)) return std::nullopt;
  return last;
}

std::atomic<BackupClock> backup_clock{&std::chrono::system_clock::now};

}  // namespace

std::filesystem::path folder_of(const std::filesystem::path& path) {
  // Only the trailing components that name the same file go: "dir/name/" and
  // "dir/name/." are dir/name. A ".." stays, since "top/link/../client" is
  // wherever the link leads, which no lexical rule can know.
  std::vector<std::filesystem::path> parts(path.begin(), path.end());
  while (!parts.empty() && (parts.back().empty() || parts.back() == ".")) parts.pop_back();
  if (!parts.empty()) parts.pop_back();
  std::filesystem::path folder;
  for (const auto& part : parts) folder /= part;
  return folder;
}

ScopedBackupClock::ScopedBackupClock(BackupClock clock) : previous_(backup_clock.exchange(clock)) {}
ScopedBackupClock::~ScopedBackupClock() { backup_clock.store(previous_); }

Result<std::filesystem::path> backup_path_for(const std::filesystem::path& path) {
  const auto name = file_name_of(path);
  if (!name) return make_error("Unable to determine filename for " + display_path(path) + ".");

  const auto since_epoch = backup_clock.load()().time_since_epoch();
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (nanoseconds < 0)
    return make_error("System clock is before UNIX epoch: the clock reads " + std::to_string(-nanoseconds) +
                      " nanoseconds before it");
  return folder_of(path) / (*name + "." + std::to_string(nanoseconds) + std::string(backup_suffix));
}

Result<OptionalBackup> backup_file_as(const std::filesystem::path& path, const std::filesystem::path& backup) {
  // Only a file that is known to be absent goes without a backup; any other
  // failure to look at it surfaces in the copy below, so that a later restore
  // never deletes a file that was there.
  if (is_missing(path)) return OptionalBackup{};
  (void)remove_file(backup);
  auto copied = copy_file_contents(path, backup);
  if (copied) {
    // Flushed, so that a restore from it after a power loss finds it whole.
    if (auto file = open_file(backup, O_RDONLY); !file) copied = std::move(file).error();
    else if (auto synced = sync_file(file->fd()); !synced) copied = std::move(synced).error();
  }
  if (!copied) {
    // A partial copy is no backup; it would only take space at every retry.
    (void)remove_file(backup);
    return std::move(copied).error().prefixed("Failed to back up " + display_path(path) + " to " +
                                              display_path(backup) + ": ");
  }
  return OptionalBackup{backup};
}

Result<void> replace_file_with_temp(const std::filesystem::path& target, const std::filesystem::path& temporary) {
  if (file_ops().rename(temporary, target) != 0) return errno_error("failed to rename temporary file into place: ");
  return success();
}

}  // namespace launcher::game
