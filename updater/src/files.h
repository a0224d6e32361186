#pragma once

// File helpers of the install step.

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/result.h"

namespace updater {

// The operating system's description of an error.
std::string system_text(const std::error_code& error);
std::string errno_text(int error_number);

// Best-effort deletion: a directory (following a symbolic link) is removed as
// a tree, a regular file (following a symbolic link) is removed; a symbolic
// link is removed itself, never its target. Every error is ignored.
void cleanup_path(const std::filesystem::path& path);

// The execute bits of whatever `path` names (following a symbolic link), or
// none when nothing is there.
std::filesystem::perms execute_bits(const std::filesystem::path& path);

// Copies the regular file `from` to `to` (replacing a file there) with the
// permission bits of `from`, then adds `keep_execute`, the execute bits of
// the file that `to` replaces. Fails with the system's error text.
launcher::Result<void> copy_installed_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                           std::filesystem::perms keep_execute);

}  // namespace updater
