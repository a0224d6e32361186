/*
 * Helpers the updater uses to replace installed files. copy_installed_file copies the source into
 * a ".update.tmp" sibling of the target, flushes and closes it, then renames it over the target,
 * so the target's name never points at a half-written file. The new file gets the source's mode
 * bits plus the execute bits the caller passes, which execute_bits can read from the existing
 * target. cleanup_path removes a tree or a regular file and ignores errors, and sync_folder
 * flushes a folder, naming it in its error.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/file_ops.h"
#include "platform/utf8.h"

namespace fs = std::filesystem;

namespace updater {

void cleanup_path(const fs::path& path) {
  std::error_code ignored;
  if (fs::is_directory(path, ignored)) {
    // remove_all takes a symbolic link away without entering its target.
    fs::remove_all(path, ignored);
  } else if (fs::is_regular_file(path, ignored)) {
    fs::remove(path, ignored);
  }
}

fs::perms execute_bits(const fs::path& path) {
  std::error_code error;
  const auto status = fs::status(path, error);
  // A missing or unreadable target gives none, so a new file keeps only the source's execute bits.
  if (error || !fs::exists(status)) return fs::perms::none;
  return status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
}

fs::path temporary_sibling(const fs::path& to) {
  fs::path sibling = to;
  sibling += ".update.tmp";
  return sibling;
}

namespace {

using launcher::file_ops;
using launcher::errno_error;

// Writes the sibling and renames it over `to`; the caller removes the
// sibling when this fails.
launcher::Result<void> write_and_rename(const fs::path& from, const fs::path& sibling, const fs::path& to,
                                        fs::perms keep_execute) {
  auto in = launcher::open_file(from, O_RDONLY);
  if (!in) return std::move(in).error();
  struct stat info {};
  if (file_ops().fstat(in->fd(), info) != 0) return errno_error();
  // O_EXCL and O_NOFOLLOW refuse a sibling that already exists or is a symbolic link, which is why
  // the caller unlinks it first. The file stays 0600 until the fchmod below.
  auto out = launcher::open_file(sibling, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!out) return std::move(out).error();
  if (auto copied = launcher::copy_bytes(in->fd(), out->fd(), UINT64_MAX); !copied)
    return std::move(copied).error();
  // A source of 0644 with owner and group execute kept (0110) gives 0754.
  const mode_t mode = (info.st_mode & 07777) | static_cast<mode_t>(keep_execute);
  if (file_ops().fchmod(out->fd(), mode) != 0) return errno_error();
  // The data is flushed before the rename, so the name never points at a file whose contents are
  // not yet on disk.
  if (auto synced = launcher::sync_file(out->fd()); !synced) return synced;
  if (auto closed = out->close(); !closed) return closed;
  if (file_ops().rename(sibling, to) != 0) return errno_error();
  return launcher::success();
}

}  // namespace

launcher::Result<void> copy_installed_file(const fs::path& from, const fs::path& to, fs::perms keep_execute) {
  const fs::path sibling = temporary_sibling(to);
  // A sibling left by a run that was killed is the only thing ever there.
  if (file_ops().unlink(sibling) != 0 && errno != ENOENT) return errno_error();
  auto done = write_and_rename(from, sibling, to, keep_execute);
  // The unlink's own result is ignored, so the caller sees the first failure.
  if (!done) (void)file_ops().unlink(sibling);
  return done;
}

launcher::Result<void> sync_folder(const fs::path& folder) {
  if (auto synced = launcher::sync_directory(folder); !synced)
    return std::move(synced).error().prefixed("Failed to flush folder " + launcher::utf8_lossy(folder.string()) + ": ");
  return launcher::success();
}

}  // namespace updater
