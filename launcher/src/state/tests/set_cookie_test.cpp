// Reading of single Set-Cookie values.

#include "state/set_cookie.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

// One row holds a single Set-Cookie value. It gives either the name, value and removal flag
// expected, or, with name null, the exact error expected.
struct Case {
  const char* header;
  const char* name;   // nullptr: the reading fails with `error`
  const char* value;
  bool removes;
  const char* error = "";
};

class SetCookieParse : public ::testing::TestWithParam<Case> {};

TEST_P(SetCookieParse, ReadsNameValueAndMaxAge) {
  const Case& c = GetParam();
  auto cookie = parse_set_cookie(c.header);
  // A value without "=", an empty or blank name, or bytes outside printable ASCII all fail; a tab
  // is the only control byte accepted, and it is trimmed.
  if (c.name == nullptr) {
    ASSERT_FALSE(cookie.ok()) << c.header;
    EXPECT_EQ(cookie.error().message, c.error);
    return;
  }
  // The message is evaluated only when the parse failed.
  ASSERT_TRUE(cookie.ok()) << c.header << ": " << cookie.error().message;
  EXPECT_EQ(cookie->name, c.name);
  EXPECT_EQ(cookie->value, c.value);
  // Removal comes from an empty value or from the last well-formed Max-Age, matched without regard
  // to case and read as an optional minus and digits, when it is zero or below; malformed Max-Age
  // values and Expires are ignored.
  EXPECT_EQ(cookie->removes, c.removes) << c.header;
}

constexpr const char* kNoPair = "Failed to parse Set-Cookie header: the cookie is missing a name/value pair";
constexpr const char* kNoName = "Failed to parse Set-Cookie header: the cookie's name is empty";
constexpr const char* kNotText = "Invalid Set-Cookie header: failed to convert header to a str";

// Name and value lose spaces and tabs around them but not inside. Quotes and percent signs are
// kept, and the value runs to the first semicolon, past any further "=".
INSTANTIATE_TEST_SUITE_P(
    Rfc6265, SetCookieParse,
    ::testing::Values(
        Case{"sid=abc", "sid", "abc", false},
        Case{" sid \t= a b ; Path=/", "sid", "a b", false},
        Case{"sid=\"quoted\"", "sid", "\"quoted\"", false},
        Case{"sid=a%20b", "sid", "a%20b", false},  // no percent-decoding
        Case{"sid=a=b", "sid", "a=b", false},
        Case{"sid=", "sid", "", true},
        Case{"sid=v; Max-Age=0", "sid", "v", true},
        Case{"sid=v; Max-Age=00", "sid", "v", true},
        Case{"sid=v; max-age=-1", "sid", "v", true},
        Case{"sid=v; MAX-AGE = -20 ", "sid", "v", true},
        Case{"sid=v; Max-Age=3600", "sid", "v", false},
        Case{"sid=v; Max-Age=abc", "sid", "v", false},
        Case{"sid=v; Max-Age=-", "sid", "v", false},
        Case{"sid=v; Max-Age=", "sid", "v", false},
        Case{"sid=v; Max-Age=1e3", "sid", "v", false},
        Case{"sid=v; Max-Age=0; Max-Age=10", "sid", "v", false},
        Case{"sid=v; Max-Age=10; Max-Age=0", "sid", "v", true},
        Case{"sid=v; Max-Age=0; Max-Age=junk", "sid", "v", true},  // ignored attributes do not count
        Case{"sid=v; Expires=Thu, 01 Jan 1970 00:00:00 GMT", "sid", "v", false},
        Case{"sid=v; Domain=other.example; Secure; HttpOnly; SameSite=Strict", "sid", "v", false},
        Case{"sid=v;;Max-Age=0", "sid", "v", true},
        Case{"novalue", nullptr, nullptr, false, kNoPair},
        Case{"novalue; a=b", nullptr, nullptr, false, kNoPair},
        Case{"", nullptr, nullptr, false, kNoPair},
        Case{"=v", nullptr, nullptr, false, kNoName},
        Case{"  \t=v", nullptr, nullptr, false, kNoName},
        Case{"sid=caf\xc3\xa9", nullptr, nullptr, false, kNotText},
        Case{"sid=v\x7f", nullptr, nullptr, false, kNotText},
        Case{"sid=v\r", nullptr, nullptr, false, kNotText},
        Case{"sid=v\t; Path=/", "sid", "v", false}));

}  // namespace
}  // namespace launcher
