#include "game/replace.h"

#include <fcntl.h>

#include <chrono>
#include <set>
#include <string>

#include "game/file_ops.h"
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

std::filesystem::path folder_of(const std::filesystem::path& path) {
  auto normal = path.lexically_normal();
  if (!normal.has_filename()) normal = normal.parent_path();  // "dir/name/" names dir/name
  return normal.parent_path();
}

}  // namespace

Result<OptionalBackup> backup_file(const std::filesystem::path& path) {
  // Only a file that is known to be absent goes without a backup; any other
  // failure to look at it surfaces in the copy below, so that a later restore
  // never deletes a file that was there.
  if (is_missing(path)) return OptionalBackup{};
  const auto name = file_name_of(path);
  if (!name) return make_error("Unable to determine filename for " + display_path(path) + ".");

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (nanoseconds < 0)
    return make_error("System clock is before UNIX epoch: the clock reads " + std::to_string(-nanoseconds) +
                      " nanoseconds before it");

  const auto backup = folder_of(path) / (*name + "." + std::to_string(nanoseconds) + ".bak");
  (void)remove_file(backup);
  if (auto copied = copy_file_contents(path, backup); !copied)
    return std::move(copied).error().prefixed("Failed to back up " + display_path(path) + " to " +
                                              display_path(backup) + ": ");
  return OptionalBackup{backup};
}

Result<void> replace_file_with_temp(const std::filesystem::path& target, const std::filesystem::path& temporary) {
  if (file_ops().rename(temporary, target) != 0) {
    const int error_number = errno;
    return make_error("failed to rename temporary file into place: " + os_error_text(error_number));
  }
  return success();
}

void restore_optional_backup(const OptionalBackup& backup, const std::filesystem::path& target) {
  if (!backup) {
    (void)remove_file(target);
    return;
  }
  // One rename puts the old file back whole; copying it over the target could
  // leave a truncated target behind when the copy failed part way. The backup
  // is flushed first, so that the restored file survives a power loss too.
  if (auto file = open_file(*backup, O_RDONLY); file.ok()) (void)sync_file(file->fd());
  if (file_ops().rename(*backup, target) == 0) sync_directory(folder_of(target));
}

void cleanup_optional_backup(const OptionalBackup& backup) {
  if (backup) (void)remove_file(*backup);
}

void restore_replacement(const PendingReplacement& replacement) {
  restore_optional_backup(replacement.backup, replacement.target);
}

Result<void> replace_patch_files(std::vector<PendingReplacement> replacements) {
  for (std::size_t i = 0; i < replacements.size(); ++i) {
    const auto& current = replacements[i];
    if (auto replaced = replace_file_with_temp(current.target, current.temporary); !replaced) {
      restore_replacement(current);
      for (std::size_t j = i; j-- > 0;) restore_replacement(replacements[j]);
      return make_error("Failed to replace " + display_path(current.target) + ": " + replaced.error().message +
                        ". Restored previously replaced patch files from backup.");
    }
  }
  std::set<std::filesystem::path> folders;
  for (const auto& replacement : replacements) folders.insert(folder_of(replacement.target));
  for (const auto& folder : folders) sync_directory(folder);
  for (const auto& replacement : replacements) cleanup_optional_backup(replacement.backup);
  return success();
}

}  // namespace launcher::game
