#pragma once

// Semantic Versioning 2.0.0, read strictly: MAJOR.MINOR.PATCH, then optionally
// "-" and pre-release identifiers, then optionally "+" and build identifiers,
// and nothing else (no "v" in front, no blanks anywhere).

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace launcher::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;
};

// The version in `text`, or a description of the first fault, naming the part
// where it lies ("unexpected character 'v' while parsing major version
// number", "invalid leading zero in minor version number", ...).
Result<Version> parse(std::string_view text);

// The precedence of Semantic Versioning 2.0.0, with the build metadata as the
// last tie-break: none ranks below some; identifiers compare one by one
// (numeric ones by value, and at equal value the one with fewer digits lower;
// numeric below alphanumeric; alphanumeric by ASCII bytes), a longer list
// ranking above a shorter one it begins with.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace launcher::semver
