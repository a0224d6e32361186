/*
 * Checks parse and compare for semantic versions. parse either fills the major, minor and patch
 * numbers and the pre-release and build segments, or returns an error whose message names the
 * first fault. compare orders two parsed versions as negative, zero or positive. The ranking table
 * fixes an order in which build metadata also takes part.
 */
#include "platform/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace launcher::semver {
namespace {

TEST(SemverParse, ReadsAllParts) {
  const auto version = parse("1.20.300-rc.1.x-y+build.007.z");
  ASSERT_TRUE(version.ok()) << version.error().message;
  EXPECT_EQ(version->major, 1u);
  EXPECT_EQ(version->minor, 20u);
  EXPECT_EQ(version->patch, 300u);
  EXPECT_EQ(version->pre_release, (std::vector<std::string>{"rc", "1", "x-y"}));
  // Segments keep their text as written, so the leading zeros of "007" survive in build metadata,
  // where they are allowed.
  EXPECT_EQ(version->build, (std::vector<std::string>{"build", "007", "z"}));

  const auto largest = parse("18446744073709551615.0.0");
  ASSERT_TRUE(largest.ok());
  // The largest unsigned 64-bit value is the top of the accepted range; one more fails in
  // NamesTheFirstFault.
  EXPECT_EQ(largest->major, 18446744073709551615u);
}

TEST(SemverParse, AcceptsWhatTheRulesAllow) {
  for (const char* text : {"0.0.0", "0.1.9", "1.0.0-0", "1.0.0-0a", "1.0.0--", "1.0.0-a-b.c", "1.0.0+001",
                           "1.0.0+-", "1.0.0-alpha+001", "1.0.0-99999999999999999999999"}) {
    EXPECT_TRUE(parse(text).ok()) << text;
  }
}

TEST(SemverParse, NamesTheFirstFault) {
  // A leading zero is named before the later parts are read, so "1.02.0" blames the minor number.
  // An end right after the minor number, as in "1.2", is also reported against the minor number.
  // Bytes that are not UTF-8 appear in the message as U+FFFD.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"v0.2.0", "unexpected character 'v' while parsing major version number"},
      {" 0.2.0", "unexpected character ' ' while parsing major version number"},
      {"1.02.0", "invalid leading zero in minor version number"},
      {"01.2.0", "invalid leading zero in major version number"},
      {"1.2.00", "invalid leading zero in patch version number"},
      {"1", "unexpected end of input while parsing major version number"},
      {"1.", "unexpected end of input while parsing minor version number"},
      {"1.2", "unexpected end of input while parsing minor version number"},
      {"1.2.", "unexpected end of input while parsing patch version number"},
      {"1..2", "unexpected character '.' while parsing minor version number"},
      {"1x.2.3", "unexpected character 'x' after major version number"},
      {"1.2.3 ", "unexpected character ' ' after patch version number"},
      {"1.2.3.4", "unexpected character '.' after patch version number"},
      {"1.2.3-", "empty identifier segment in pre-release identifier"},
      {"1.0.0-a..b", "empty identifier segment in pre-release identifier"},
      {"1.0.0-a.", "empty identifier segment in pre-release identifier"},
      {"1.0.0-+b", "empty identifier segment in pre-release identifier"},
      {"1.0.0-01", "invalid leading zero in pre-release identifier"},
      {"1.0.0-a.00", "invalid leading zero in pre-release identifier"},
      {"1.0.0-a b", "unexpected character ' ' after pre-release identifier"},
      {"1.0.0-_", "unexpected character '_' while parsing pre-release identifier"},
      {"1.0.0-\xC3\xA4", "unexpected character '\xC3\xA4' while parsing pre-release identifier"},
      {"1.0.0-\xFF", "unexpected character '\xEF\xBF\xBD' while parsing pre-release identifier"},
      {"1.0.0+", "empty identifier segment in build metadata"},
      {"1.0.0+a.", "empty identifier segment in build metadata"},
      {"1.0.0+a+b", "unexpected character '+' after build metadata"},
      {"1.0.0+a_b", "unexpected character '_' after build metadata"},
      {"18446744073709551616.0.0",
       "value of major version number exceeds the largest unsigned 64-bit number, 18446744073709551615"},
      {"1.0.99999999999999999999",
       "value of patch version number exceeds the largest unsigned 64-bit number, 18446744073709551615"},
      {"", "empty text: a semantic version such as 1.2.3 was expected"},
  };
  for (const auto& [text, cause] : cases) {
    const auto version = parse(text);
    ASSERT_FALSE(version.ok()) << text;
    EXPECT_EQ(version.error().message, cause) << text;
  }
}

// Each row ranks strictly below the next one.
TEST(SemverCompare, RanksInOrder) {
  // Read pairwise. Numeric segments compare by value (2 < 10) and rank below alphanumeric ones.
  // Letters compare by byte, so "Alpha" precedes "alpha". A pre-release ranks below its release
  // even with build metadata. Builds of equal value put fewer digits first ("+1" < "+01" <
  // "+001"), and an extra segment ranks higher ("+10" < "+10.a").
  const std::vector<std::string> ascending = {
      "0.1.9-rc.1",
      "0.1.9",
      "0.1.9+0",
      "0.1.9+00",
      "0.1.9+1",
      "0.1.9+01",
      "0.1.9+001",
      "0.1.9+2",
      "0.1.9+10",
      "0.1.9+10.a",
      "0.1.9+A",
      "0.1.9+a",
      "0.1.9+ab",
      "0.1.10",
      "0.2.0-beta",
      "0.2.0",
      "1.0.0-0",
      "1.0.0-2",
      "1.0.0-10",
      "1.0.0-99999999999999999999999",
      "1.0.0-Alpha",
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0-rc.1+build",
      "1.0.0",
      "2.0.0",
      "18446744073709551615.0.0",
  };
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    const auto lower = parse(ascending[i]);
    const auto higher = parse(ascending[i + 1]);
    ASSERT_TRUE(lower.ok() && higher.ok()) << ascending[i] << " / " << ascending[i + 1];
    // Checking both directions catches a compare whose sign is not reversed when its arguments are
    // swapped.
    EXPECT_TRUE(compare(*lower, *higher) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(compare(*higher, *lower) > 0) << ascending[i + 1] << " > " << ascending[i];
  }
}

TEST(SemverCompare, EqualOnlyWhenEveryPartIsEqual) {
  for (const char* text : {"0.1.9", "1.0.0-rc.1", "1.0.0+007", "1.0.0-a.1+b.2"}) {
    // Build metadata takes part here too: two parses of "1.0.0+007" must compare equal.
    EXPECT_TRUE(compare(*parse(text), *parse(text)) == 0) << text;
  }
}

}  // namespace
}  // namespace launcher::semver
