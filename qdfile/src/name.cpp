#include "name.h"

#include <algorithm>
#include <string>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace qdfile {

std::uint8_t get_file_no(std::string_view name) {
  std::uint32_t h = 0;  // the signed 32-bit hash, kept unsigned so that it wraps
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    // For ASCII text the default mapping changes A to Z alone.
    for (char c : name) h = h * 31u + static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  } else {
    // The root locale gives the language-independent default mapping: the
    // full one (a character may become several) with the final-sigma context
    // rule.
    icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    text.toLower(icu::Locale::getRoot());
    std::string lowered;
    text.toUTF8String(lowered);
    for (unsigned char b : lowered) h = h * 31u + b;
  }
  // Two's complement absolute value, wrapping: -2^31 stays itself.
  const std::uint32_t magnitude = (h & 0x80000000u) ? (~h + 1u) : h;
  return static_cast<std::uint8_t>((magnitude & (pack_count - 1u)) + 1u);
}

}  // namespace qdfile
