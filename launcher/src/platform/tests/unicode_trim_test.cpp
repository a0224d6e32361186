// Trimming of Unicode white space at both ends of UTF-8 text.

#include "platform/unicode_trim.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

TEST(UnicodeTrim, RemovesWhiteSpaceCharactersAtBothEndsOnly) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {"name", "name"},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xc2\xa0x\xc2\xa0", "x"},                  // no-break space
      {"\xe3\x80\x80x\xe3\x80\x80", "x"},          // ideographic space
      {"\xc2\x85x\xe2\x80\xa8\xe2\x80\xa9", "x"},  // next line, line and paragraph separators
      {"\xe2\x80\x80\xe2\x80\x8ax\xe2\x80\xaf\xe2\x81\x9f", "x"},
      {" \xe1\x9a\x80 ", ""},                      // ogham space mark only
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // zero-width space is no white space
      {" caf\xc3\xa9 ", "caf\xc3\xa9"},
      {" x\xff ", "x\xff"},                        // invalid bytes stay
      {" x\xe3\x80", "x\xe3\x80"},                 // a cut-off sequence is no white space
      {"\x80 x", "\x80 x"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace launcher
