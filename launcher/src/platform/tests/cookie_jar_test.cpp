// The HTTP client's cookie jar on its own: which cookies it keeps from the
// Set-Cookie values of a reply, and which it sends back to which address.
// How the client feeds it (redirects, a request's own Cookie header) is
// tested in platform_http_test over loopback.

#include "platform/cookie_jar.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace launcher::http {
namespace {

// Parses `text` as an absolute URL. An address that does not parse records a non-fatal failure
// naming it, and the test goes on with empty UrlParts, so the rest of the case still runs and is
// reported.
UrlParts url(const std::string& text) {
  auto parts = parse_absolute(text);
  EXPECT_TRUE(parts) << text;
  return parts.value_or(UrlParts{});
}

// One reply's Set-Cookie value and the address it came from. A case's replies go into the jar in
// list order, and several cases depend on that order: in ANewValueKeepsTheCookiesPlace, "a=3"
// comes after "b=2" yet is still sent first.
struct Stored {
  const char* from;
  std::string set_cookie;
};

// An address and the exact Cookie header expected for it. An empty expectation means the jar
// offers no cookie to that address.
struct Sent {
  const char* to;
  const char* cookie_header;
};

// `name` names the instantiated test through the lambda at the end of INSTANTIATE_TEST_SUITE_P, so
// it may hold only letters, digits and underscores. PrintTo shows the same name in failure output
// in place of gtest's byte dump of the struct.
struct Case {
  const char* name;
  std::vector<Stored> stored;
  std::vector<Sent> sent;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

// The value-parameterized suite; each Case below becomes one test of it.
class CookieJarCase : public ::testing::TestWithParam<Case> {};

// Every stored reply goes into a fresh jar before any header is asked for, so each expectation
// sees the jar's final state.
TEST_P(CookieJarCase, SendsWhatItKept) {
  CookieJar jar;
  for (const Stored& s : GetParam().stored) jar.store(url(s.from), s.set_cookie);
  // EXPECT rather than ASSERT, so every address of a case is checked and each mismatch names its
  // address.
  for (const Sent& s : GetParam().sent) EXPECT_EQ(jar.header_for(url(s.to)), s.cookie_header) << s.to;
}

// A worked example of ordering, from LongerPathsFirstThenOldestFirst: for /a/b/c, "deep" (path
// /a/b) comes first, then "mid" and "early" (path /a, in the order stored), then "late" (path /),
// giving "deep=2; mid=3; early=4; late=1".
INSTANTIATE_TEST_SUITE_P(
    Rfc6265Storage, CookieJarCase,
    ::testing::Values(
        Case{"HostOnlyByDefault",
             {{"http://www.example.com/", "a=1"}},
             {{"http://www.example.com/x", "a=1"},
              {"http://WWW.Example.com:80/", "a=1"},
              {"http://sub.www.example.com/", ""},
              {"http://example.com/", ""}}},
        Case{"DomainReachesTheNamesBelowIt",
             {{"http://www.example.com/", "a=1; Domain=.Example.COM"}},
             {{"http://example.com/", "a=1"}, {"http://other.example.com/", "a=1"}, {"http://badexample.com/", ""}}},
        Case{"DomainTheHostMayNotSetIsIgnored",
             {{"http://www.example.com/", "a=1; Domain=other.org"},
              {"http://www.example.com/", "b=2; Domain=com"},
              {"http://www.example.com/", "c=3; Domain=w.example.com"},
              {"http://127.0.0.1/", "d=4; Domain=0.0.1"},
              {"http://127.0.0.1/", "e=5; Domain=127.0.0.1"}},
             {{"http://www.example.com/", ""}, {"http://127.0.0.1/", "e=5"}}},
        Case{"DefaultPathIsTheRequestsFolder",
             {{"http://h.test/a/b/page?q=1", "a=1"}},
             {{"http://h.test/a/b", "a=1"},
              {"http://h.test/a/b/c/d", "a=1"},
              {"http://h.test/a/bc", ""},
              {"http://h.test/a", ""}}},
        Case{"PathAttribute",
             {{"http://h.test/", "a=1; Path=/p/"},
              {"http://h.test/", "b=2; Path=/q"},
              {"http://h.test/x/y", "c=3; Path=rel"}},
             {{"http://h.test/p/", "a=1"}, {"http://h.test/p", ""}, {"http://h.test/q?x=/q", "b=2"},
              {"http://h.test/x/z", "c=3"}}},
        Case{"SecureOnlyOverHttps",
             {{"https://h.test/", "a=1; Secure"}, {"https://h.test/", "b=2"}},
             {{"https://h.test/", "a=1; b=2"}, {"http://h.test/", "b=2"}}},
        Case{"LongerPathsFirstThenOldestFirst",
             {{"http://h.test/", "late=1; Path=/"}, {"http://h.test/", "deep=2; Path=/a/b"},
              {"http://h.test/", "mid=3; Path=/a"}, {"http://h.test/", "early=4; Path=/a"}},
             {{"http://h.test/a/b/c", "deep=2; mid=3; early=4; late=1"}}},
        Case{"ANewValueKeepsTheCookiesPlace",
             {{"http://h.test/", "a=1"}, {"http://h.test/", "b=2"}, {"http://h.test/", "a=3"}},
             {{"http://h.test/", "a=3; b=2"}}},
        Case{"NameDomainAndPathTellCookiesApart",
             {{"http://h.test/", "a=1; Path=/"}, {"http://h.test/", "a=2; Path=/x"}},
             {{"http://h.test/x", "a=2; a=1"}, {"http://h.test/", "a=1"}}},
        Case{"ExpiredOnArrivalRemovesItsNamesake",
             {{"http://h.test/", "a=1"}, {"http://h.test/", "b=2"}, {"http://h.test/", "c=3"},
              {"http://h.test/", "a=; Max-Age=0"}, {"http://h.test/", "b=x; Max-Age=-5"},
              {"http://h.test/", "c=x; Expires=Thu, 01 Jan 1970 00:00:00 GMT"},
              {"http://h.test/", "fresh=1; Max-Age=0"}},
             {{"http://h.test/", ""}}},
        Case{"MaxAgeWinsOverExpiresAndIgnoredOnesDoNotCount",
             {{"http://h.test/", "a=1; Max-Age=100; Expires=Thu, 01 Jan 1970 00:00:00 GMT"},
              {"http://h.test/", "b=2; Max-Age=0; Max-Age=junk"},
              {"http://h.test/", "c=3; Max-Age=99999999999999999999"},
              {"http://h.test/", "d=4; Expires=not a date"}},
             {{"http://h.test/", "a=1; c=3; d=4"}}},
        Case{"FarFutureIsNotThePast",
             {{"http://h.test/", "a=1; Expires=Fri, 31 Dec 9999 23:59:59 GMT"},
              {"http://h.test/", "b=2; Max-Age=9999999999"}},
             {{"http://h.test/", "a=1; b=2"}}},
        Case{"UnreadableValuesAreIgnored",
             {{"http://h.test/", "novalue"}, {"http://h.test/", "=1"}, {"http://h.test/", "ok=1"}},
             {{"http://h.test/", "ok=1"}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace launcher::http
