#pragma once

// Trimming of Unicode white space (the characters with the Unicode White_Space
// property) at both ends of a UTF-8 text. Bytes that are not valid UTF-8 are
// never white space and stay.

#include <string_view>

namespace launcher {

[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace launcher
