#pragma once

// Private folders in a shared place (the system temporary folder): a folder
// is used only when it is a real folder (not a symbolic link) of the current
// user that no other user can write to, so that nobody else can plant,
// replace or read what the launcher keeps there.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.h"

namespace launcher::private_dir {

// Makes `dir` with mode 0700, or takes the folder found there when it is
// private as above. Fails with the system's error text alone, or with why a
// folder found there is refused: "{dir} is a symbolic link", "{dir} is not a
// folder", "{dir} belongs to another user", "{dir} is writable by other
// users" ({dir} as text, ill-formed UTF-8 replaced).
Result<void> make_or_check(const std::filesystem::path& dir);

// The same for each folder of `base` / names[0] / names[1] ..., in that
// order, each reached from the one above it (opened without following a
// link and checked on its descriptor); `base` itself is neither made nor
// checked. One difference: a folder of the current user that others can
// write to is made private (mode 0700) and used. Answers the last one.
Result<std::filesystem::path> make_or_check_below(const std::filesystem::path& base,
                                                  const std::vector<std::string>& names);

// The same walk as make_or_check_below, looking only: nothing is made or
// changed, and a folder that is missing, or that others can write to, is
// refused.
Result<std::filesystem::path> check_below(const std::filesystem::path& base, const std::vector<std::string>& names);

// A new private folder "{prefix}XXXXXX" (mode 0700, a unique suffix). Fails
// with the system's error text.
Result<std::filesystem::path> make_unique(const std::filesystem::path& prefix);

}  // namespace launcher::private_dir
