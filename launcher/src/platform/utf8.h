#pragma once

// Bytes shown as text: file names, program output and the like may hold byte
// sequences that are not UTF-8. They are shown with each maximal invalid
// sequence replaced by U+FFFD, everything else unchanged.

#include <string>
#include <string_view>

namespace launcher {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// `bytes` with every maximal ill-formed subsequence replaced by U+FFFD (the
// Unicode "substitution of maximal subparts" practice).
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

}  // namespace launcher
