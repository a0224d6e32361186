#pragma once

// File helpers of the install step.

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/result.h"

namespace updater {

// Best-effort deletion: a directory (following a symbolic link) is removed as
// a tree, a regular file (following a symbolic link) is removed; a symbolic
// link is removed itself, never its target. Every error is ignored.
void cleanup_path(const std::filesystem::path& path);

// The execute bits of whatever `path` names (following a symbolic link), or
// none when nothing is there.
std::filesystem::perms execute_bits(const std::filesystem::path& path);

// The temporary sibling that a file installed at `to` is written to first:
// "{name}.update.tmp" in the same folder.
std::filesystem::path temporary_sibling(const std::filesystem::path& to);

// Puts a copy of the regular file `from` at `to` so that `to` is always
// either its old file or the whole new one: the bytes go to the temporary
// sibling (a leftover one is replaced, never written through), which is
// flushed, given the permission bits of `from` plus `keep_execute` (the
// execute bits of the file that `to` replaces) and renamed over `to`. On
// failure the sibling is removed again and `to` is as it was. The folder's
// entry is flushed by sync_folder once the renames of an attempt are done.
// Every file step goes through launcher::file_ops(). Fails with the
// system's error text.
launcher::Result<void> copy_installed_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                           std::filesystem::perms keep_execute);

// Flushes a folder's entries (the renames done in it) to stable storage.
// Fails with "Failed to flush folder {folder}: " and the system's error text.
launcher::Result<void> sync_folder(const std::filesystem::path& folder);

}  // namespace updater
