#pragma once

// ASCII letter case, for the texts that protocols and file formats compare
// without regard to case (header and attribute names, digests, file names).
// Only A-Z and a-z are folded; every other byte, UTF-8 included, is left as
// it is, whatever the locale.

#include <string>
#include <string_view>

namespace launcher {

[[nodiscard]] constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

[[nodiscard]] constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace launcher
