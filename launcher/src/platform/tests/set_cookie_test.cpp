// The Set-Cookie reader's split of a header value, and Max-Age's number.
// What the kept session takes from it is tested in state_set_cookie_test.

#include "platform/set_cookie.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace launcher {
namespace {

// "name=value" per attribute, "name" when it has no "=".
std::vector<std::string> attribute_texts(const SetCookieParts& cookie) {
  std::vector<std::string> out;
  for (const SetCookieAttribute& a : cookie.attributes)
    out.push_back(std::string(a.name) + (a.value.empty() ? "" : "=" + std::string(a.value)));
  return out;
}

TEST(SetCookieRead, AttributesInOrderTrimmedAndAsWritten) {
  struct Case {
    const char* header;
    std::vector<std::string> attributes;
  };
  const Case cases[] = {
      {"a=1", {}},
      {"a=1; Path=/x ; SECURE;HttpOnly", {"Path=/x", "SECURE", "HttpOnly"}},
      {"a=1; Domain = .Example.COM\t", {"Domain=.Example.COM"}},  // not lowered, dot kept
      {"a=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT", {"Expires=Thu, 01 Jan 1970 00:00:00 GMT"}},
      {"a=1; x=y=z", {"x=y=z"}},  // only the first "=" splits
      {"a=1;; Max-Age=5", {"", "Max-Age=5"}},
  };
  for (const Case& c : cases) {
    auto cookie = read_set_cookie(c.header);
    ASSERT_TRUE(cookie.ok()) << c.header;
    EXPECT_EQ(cookie->name, "a") << c.header;
    EXPECT_EQ(cookie->value, "1") << c.header;
    EXPECT_EQ(attribute_texts(*cookie), c.attributes) << c.header;
  }
}

TEST(SetCookieRead, AMissingPairOrNameFails) {
  EXPECT_EQ(read_set_cookie("Path=/").value().name, "Path");  // the first pair is the cookie's
  EXPECT_EQ(read_set_cookie("a; Path=/").error().message,
            "Failed to parse Set-Cookie header: the cookie is missing a name/value pair");
  EXPECT_EQ(read_set_cookie(" =1; Path=/").error().message,
            "Failed to parse Set-Cookie header: the cookie's name is empty");
}

TEST(SetCookieMaxAge, DigitsOrMinusAndDigitsOnly) {
  struct Case {
    const char* value;
    std::optional<std::int64_t> seconds;
  };
  const Case cases[] = {
      {"3600", 3600},
      {"0", 0},
      {"000", 0},
      {"-0", 0},
      {"-20", -20},
      {"9999999999", 9999999999LL},
      {"99999999999999999999999", 9999999999LL},   // cut, not overflowed
      {"-99999999999999999999999", -9999999999LL},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+5", std::nullopt},
      {"1e3", std::nullopt},
      {"12 ", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(max_age_seconds(c.value), c.seconds) << '"' << c.value << '"';
}

}  // namespace
}  // namespace launcher
