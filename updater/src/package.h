#pragma once

// Reading the update package, a ZIP archive of stored and deflated entries.

#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace updater {

// True when `name` can be joined to a folder without leaving it: no NUL
// character, not absolute, and no ".." component climbing above the start
// ("a/../b" is fine, "." is ignored).
bool is_safe_relative_path(std::string_view name);

// Extracts every entry of `package` under `into`, overwriting files that are
// already there. Every entry name is checked before anything is written, so a
// package with one unsafe name extracts nothing. A file keeps the execute
// permission its entry records (Unix host); other recorded attributes are not
// restored.
launcher::Result<void> extract_package(const std::filesystem::path& package, const std::filesystem::path& into);

}  // namespace updater
