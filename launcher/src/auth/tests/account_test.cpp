// The account requests and commands against the fake site on loopback, with
// the session kept in a private gnome-keyring.

#include <gtest/gtest.h>

#include "auth/account_commands.h"
#include "auth/account_requests.h"
#include "fake_site.h"
#include "raw_capture.h"
#include "session_store_fixture.h"

namespace launcher::auth {
namespace {

using launcher::testing::FakeSite;
using launcher::testing::RawHttpCapture;
using Cookies = std::map<std::string, std::string>;

// The site paths each command must hit; the failure table routes them and requests_to looks them
// up.
constexpr const char* kLogin = "/api/auth/login";
constexpr const char* kLogout = "/api/auth/logout";
constexpr const char* kSession = "/api/auth/session";
constexpr const char* kOneTimeKey = "/api/auth/one-time-key";
constexpr const char* kClientArgs = "/api/auth/client-args";

// Each test gets a fresh fake site with two accounts and a state on its base URL.
// SessionStoreTest's own setup must run first, because make_state loads the session from its
// store.
class Account : public launcher::testing::SessionStoreTest {
 protected:
  void SetUp() override {
    SessionStoreTest::SetUp();
    // This password keeps a leading and a trailing space, so its tests can show that those spaces
    // reach the site untouched.
    site_.add_account("alice", {.password = " secret pw ", .email = "a@example.org", .username = "Alice",
                                .playpoints = 42});
    site_.add_account("bob", {.password = "pw"});
    state_ = make_state(site_.base_url());
  }

  // Builds a state over a newly built shared client, on any base URL, with the given cookies,
  // login name and start-up warning. It starts from the session the fixture loads and replaces
  // that session's cookies and name.
  std::unique_ptr<LauncherState> make_state(std::string base, Cookies cookies = {},
                                            std::optional<std::string> login = {},
                                            std::optional<std::string> warning = {}) {
    PersistedCookies session = load().session;
    session.cookies = std::move(cookies);
    session.login_name = std::move(login);
    auto client = http::Client::build(http::shared_client_options());
    EXPECT_TRUE(client.ok());
    return std::make_unique<LauncherState>(std::move(client).value(), std::move(base), std::move(session),
                                           std::move(warning));
  }

  // Returns the Cookie header of the latest request to a path, or a marker text when there is no
  // request or no header, so a comparison fails instead of indexing an empty list.
  std::string sent_cookie(const char* path) {
    auto requests = site_.requests_to(path);
    EXPECT_FALSE(requests.empty()) << path;
    if (requests.empty()) return "<no request>";
    return requests.back().header("Cookie").value_or("<no Cookie header>");
  }

  std::string url(const char* path) const { return site_.base_url() + path; }

  FakeSite site_;
  std::unique_ptr<LauncherState> state_;
};

// --- Sign-in ----------------------------------------------------------------

TEST_F(Account, LoginSendsTrimmedNameAndExactPasswordAndKeepsTheSession) {
  // The leading tab and space and the trailing escaped bytes are trimmed away. The site then
  // answers with the account's own user name, which becomes the display name.
  auto result = login(*state_, "\t alice \xe3\x80\x80", " secret pw ");
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result->display_name, "Alice");

  auto sent = site_.requests_to(kLogin);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // The body keeps the password's spaces and puts "password" before "username", in the Model's
  // field order.
  EXPECT_EQ(sent[0].body, R"({"password":" secret pw ","username":"alice"})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("Origin"), site_.base_url());
  EXPECT_EQ(sent[0].header("Referer"), site_.base_url() + "/");
  EXPECT_EQ(sent[0].header("User-Agent"), "launcher/0.1.8");

  EXPECT_TRUE(state_->has_auth_cookies());
  EXPECT_EQ(state_->persisted_login_name(), "alice");
  const std::string stored = stored_secret().value_or("");
  // The stored secret is the cookie map followed by the trimmed login name, and it never contains
  // the password text.
  EXPECT_TRUE(stored.starts_with(R"({"cookies":{"tq_session":")")) << stored;
  EXPECT_TRUE(stored.ends_with(R"("},"login_name":"alice"})")) << stored;
  EXPECT_EQ(stored.find("secret pw"), std::string::npos);

  // The next request carries the session.
  auto key = fetch_one_time_key(*state_);
  ASSERT_TRUE(key.ok()) << key.error().message;
  // The session cookie captured at sign-in is sent with the following request.
  EXPECT_TRUE(sent_cookie(kOneTimeKey).starts_with("tq_session=s"));
}

TEST_F(Account, LoginRefusesBlankInputBeforeSending) {
  // Blank means empty or only whitespace, for either field, and no case sends any request to the
  // site.
  for (auto [name, password] : {std::pair{"", "pw"}, {"  ", "pw"}, {"bob", ""}, {"bob", " \t "}}) {
    auto result = login(*state_, name, password);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "Username and password are required.");
  }
  EXPECT_TRUE(site_.requests().empty());
}

TEST_F(Account, LoginDisplayNameFollowsTheSiteUserName) {
  site_.add_account("nameless", {.password = "pw"});
  site_.add_account("empty", {.password = "pw", .username = ""});
  // An account with no user name falls back to the trimmed typed name. An account whose user name
  // is empty is shown with an empty name, not with the typed one.
  EXPECT_EQ(login(*state_, " nameless ", "pw")->display_name, "nameless");
  EXPECT_EQ(login(*state_, "empty", "pw")->display_name, "");
}

TEST_F(Account, RefusedLoginStillAppliesItsCookiesButStoresNoName) {
  // A 401 that sets a cookie: the cookie is captured from the head before the refusal is read, and
  // the refused name is not stored.
  site_.route("POST", kLogin,
              FakeSite::with_set_cookies(FakeSite::envelope(401, "Invalid username or password."), {"tracker=t1"}));
  auto result = login(*state_, "bob", "wrong");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "Invalid username or password.");
  EXPECT_EQ(state_->auth_cookie_header(), "tracker=t1");
  EXPECT_EQ(state_->persisted_login_name(), std::nullopt);
}

TEST_F(Account, LoginWithoutUserDataStoresTheNameAndFails) {
  // Null data after a 200 still stores the trimmed name, because login stores the name before
  // checking the data.
  site_.route("POST", kLogin, FakeSite::envelope(200, "ok", "null"));
  auto result = login(*state_, " bob ", "pw");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "Login response is missing user data.");
  EXPECT_EQ(state_->persisted_login_name(), "bob");
}

TEST_F(Account, LoginFollowsRedirectsAndCapturesTheFinalReply) {
  // The redirect hop's own Set-Cookie is not applied. Had "hop=1" been captured, the header,
  // sorted by cookie name, would start with it rather than with tq_session.
  site_.route("POST", "/moved", site_.login_handler());
  site_.route("POST", kLogin, FakeSite::with_set_cookies(FakeSite::redirect("/moved", 307), {"hop=1"}));
  auto result = login(*state_, "bob", "pw");
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_TRUE(state_->auth_cookie_header().starts_with("tq_session=")) << state_->auth_cookie_header();
}

// --- Failure texts, request by request ----------------------------------------

enum class Call { login, logout, session, one_time_key, client_args };

template <class T>
std::optional<std::string> error_of(const Result<T>& r) {
  // Gives the error text of a result, or none on success, so every command can be compared as an
  // optional string.
  if (r) return std::nullopt;
  return r.error().message;
}

// Runs one command with fixed credentials. The final return covers only an enum value outside the
// five cases.
std::optional<std::string> run(Call call, LauncherState& state) {
  switch (call) {
    case Call::login: return error_of(login(state, "bob", "pw"));
    case Call::logout: return error_of(logout(state));
    case Call::session: return error_of(auth_session(state));
    case Call::one_time_key: return error_of(fetch_one_time_key(state));
    case Call::client_args: return error_of(fetch_client_args(state));
  }
  return std::nullopt;
}

// One row of the failure table: the route to replace, a factory that builds the handler against
// the site, and the exact error text expected.
struct FailureCase {
  const char* name;
  Call call;
  const char* method;
  const char* path;
  std::function<FakeSite::Handler(FakeSite&)> handler;
  std::string expected;  // "{url}" stands for the request URL
};

class Failures : public Account, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, AreReportedWithTheirTexts) {
  const FailureCase& c = GetParam();
  site_.route(c.method, c.path, c.handler(site_));
  std::string expected = c.expected;
  // Only the first "{url}" is replaced, with the site's base URL plus the row's path; 5 is the
  // length of "{url}".
  if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, url(c.path));
  EXPECT_EQ(run(c.call, *state_).value_or("<success>"), expected);
}

// An envelope reply with the given status and message; the data defaults to JSON null.
FakeSite::Handler env(int status, std::string message, std::string data = "null") {
  return FakeSite::envelope(status, std::move(message), std::move(data));
}
// Wraps a fixed handler so that rows needing no site state fit the same factory type as those that
// do.
auto fixed(FakeSite::Handler h) {
  return [h](FakeSite&) { return h; };
}
const std::string kDecode = "error decoding response body";
// A session payload with a null user, valid as data for any status.
const std::string kSessionData = R"({"logout_url":"/l","registration_type":"open","user":null})";

// Each row pins one failure path. Bodies that cannot be decoded get the command's parse prefix,
// and playpoints of 2147483648, one past the largest 32-bit int, count as undecodable. A failed
// status with a readable envelope passes its message through bare. A bad Set-Cookie fails with the
// capture's own text. Sign-out ignores both cookies and body. The row's name becomes the test's
// name.
INSTANTIATE_TEST_SUITE_P(
    Account, Failures,
    ::testing::Values(
        FailureCase{"LoginHtml502", Call::login, "POST", kLogin, fixed(FakeSite::html_error(502)),
                    "Failed to parse login response: " + kDecode},
        FailureCase{"LoginCutShort", Call::login, "POST", kLogin, fixed(FakeSite::cut_short(R"({"sta)", 500)),
                    "Failed to parse login response: error reading response body for url ({url})"},
        FailureCase{"LoginPlaypointsOutOfRange", Call::login, "POST", kLogin,
                    fixed(env(200, "ok", R"({"provider":"p","playpoints":2147483648})")),
                    "Failed to parse login response: " + kDecode},
        FailureCase{"LoginEmptyMessage", Call::login, "POST", kLogin, fixed(env(403, "")), ""},
        FailureCase{"LoginRedirectLoop", Call::login, "POST", kLogin, fixed(FakeSite::redirect(kLogin, 307)),
                    "Failed to reach login endpoint: error following redirect for url ({url})"},
        FailureCase{"LoginBadSetCookie", Call::login, "POST", kLogin,
                    [](FakeSite& s) { return FakeSite::with_set_cookies(s.login_handler(), {"broken"}); },
                    "Failed to parse Set-Cookie header: the cookie is missing a name/value pair"},
        FailureCase{"Logout500", Call::logout, "POST", kLogout, fixed(env(500, "boom")),
                    "Logout request failed with status 500 Internal Server Error"},
        FailureCase{"Logout499", Call::logout, "POST", kLogout, fixed(env(499, "x")),
                    "Logout request failed with status 499 <unknown status code>"},
        FailureCase{"LogoutIgnoresBadSetCookieAndBody", Call::logout, "POST", kLogout,
                    fixed(FakeSite::with_set_cookies(FakeSite::html_error(200), {"broken"})), "<success>"},
        FailureCase{"Session401WithEnvelope", Call::session, "GET", kSession,
                    fixed(env(401, "no", kSessionData)), "Auth session request failed with status 401 Unauthorized"},
        FailureCase{"Session503BodyNotRead", Call::session, "GET", kSession,
                    fixed([](const httplib::Request& q, httplib::Response& r) {
                      // The handler promises a body far longer than the one it sends, under a 503.
                      // The command must fail on the status alone, without waiting for or reading
                      // that body.
                      FakeSite::cut_short("<html>", 100000)(q, r);
                      // The status is set after cut_short runs, so it replaces the one that
                      // handler set.
                      r.status = 503;
                    }),
                    "Auth session request failed with status 503 Service Unavailable"},
        FailureCase{"Session300", Call::session, "GET", kSession, fixed(env(300, "x", kSessionData)),
                    "Auth session request failed with status 300 Multiple Choices"},
        FailureCase{"SessionHtml200", Call::session, "GET", kSession, fixed(FakeSite::html_error(200)),
                    "Failed to parse auth session response: " + kDecode},
        FailureCase{"SessionMissingData", Call::session, "GET", kSession, fixed(env(200, "try later")),
                    "Auth session response missing data: try later"},
        FailureCase{"SessionMissingDataEmptyMessage", Call::session, "GET", kSession, fixed(env(200, "")),
                    "Auth session response missing data: "},
        FailureCase{"SessionWithoutRegistrationType", Call::session, "GET", kSession,
                    fixed(env(200, "ok", R"({"logout_url":"/l"})")),
                    "Failed to parse auth session response: " + kDecode},
        FailureCase{"SessionBadSetCookie", Call::session, "GET", kSession,
                    fixed(FakeSite::with_set_cookies(env(200, "ok", kSessionData), {"=nameless"})),
                    "Failed to parse Set-Cookie header: the cookie's name is empty"},
        FailureCase{"OneTimeKey403", Call::one_time_key, "POST", kOneTimeKey, fixed(env(403, "Account banned.")),
                    "Account banned."},
        FailureCase{"OneTimeKeyHtml502", Call::one_time_key, "POST", kOneTimeKey, fixed(FakeSite::html_error(502)),
                    "Failed to parse one-time-key response: " + kDecode},
        FailureCase{"OneTimeKeyMissingData", Call::one_time_key, "POST", kOneTimeKey, fixed(env(299, "ok")),
                    "One-time-key response is missing data."},
        FailureCase{"OneTimeKeyBadSetCookie", Call::one_time_key, "POST", kOneTimeKey,
                    fixed(FakeSite::with_set_cookies(
                        env(200, "ok", R"({"one_time_key":"k","created_at":"c","expires_at":"e"})"),
                        {"a=\xff"})),
                    "Invalid Set-Cookie header: failed to convert header to a str"},
        FailureCase{"ClientArgs401", Call::client_args, "GET", kClientArgs, fixed(env(401, "Not signed in.")),
                    "Not signed in."},
        FailureCase{"ClientArgsNumberInArray", Call::client_args, "GET", kClientArgs,
                    fixed(env(200, "ok", R"(["-a",1])")), "Failed to parse client args response: " + kDecode},
        FailureCase{"ClientArgsMissingData", Call::client_args, "GET", kClientArgs, fixed(env(200, "ok")),
                    "Client args response is missing data."},
        FailureCase{"ClientArgsCutShort", Call::client_args, "GET", kClientArgs,
                    fixed(FakeSite::cut_short(R"({"status":200,)", 100)),
                    "Failed to parse client args response: error reading response body for url ({url})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Account, UnreachableSiteTexts) {
  // A port that was just free: nothing listens there.
  std::string base;
  {
    // The site is destroyed at the end of this block, which leaves its port with no listener for
    // the requests below.
    FakeSite gone;
    base = gone.base_url();
  }
  // The held cookie shows afterwards that a sign-out which got no reply does not clear the
  // session.
  auto state = make_state(base, {{"sid", "1"}});
  const struct {
    Call call;
    std::string text;
  } cases[] = {
      {Call::login, "Failed to reach login endpoint: error sending request for url (" + base + kLogin + ")"},
      {Call::logout, "Failed to reach logout endpoint: error sending request for url (" + base + kLogout + ")"},
      {Call::session, "Failed to load auth session: error sending request for url (" + base + kSession + ")"},
      {Call::one_time_key,
       "Failed to reach one-time-key endpoint: error sending request for url (" + base + kOneTimeKey + ")"},
      {Call::client_args, "Failed to load client args: error sending request for url (" + base + kClientArgs + ")"},
  };
  // Each command reports its own no-reply prefix followed by the client's text naming the full
  // URL.
  for (const auto& c : cases) EXPECT_EQ(run(c.call, *state).value_or("<success>"), c.text);
  // Sign-out without a reply keeps the session.
  EXPECT_EQ(state->auth_cookie_header(), "sid=1");

  // An empty base gives a relative URL that the client refuses to build. The failure is still
  // reported under each command's no-reply prefix.
  auto relative = make_state("");
  EXPECT_EQ(run(Call::session, *relative), "Failed to load auth session: builder error");
  EXPECT_EQ(run(Call::login, *relative), "Failed to reach login endpoint: builder error");
}

// --- Request form ------------------------------------------------------------

TEST_F(Account, PostHeadersComeFromTheBaseInOrder) {
  // The base has three trailing slashes and the cookies are given out of order. The URL joins with
  // a single slash, and the Cookie header lists the cookies sorted by name as "a=1; b=2".
  auto state = make_state("https://site.example/portal///", {{"b", "2"}, {"a", "1"}});
  http::Request post = account_post(*state, "/api/auth/logout");
  EXPECT_EQ(post.url, "https://site.example/portal/api/auth/logout");
  EXPECT_EQ(post.headers, (std::vector<http::Header>{{"Origin", "https://site.example/portal"},
                                                     {"Referer", "https://site.example/portal/"},
                                                     {"Cookie", "a=1; b=2"}}));
  // A path without a leading slash joins in the same way.
  http::Request get = account_get(*state, "api/auth/session");
  EXPECT_EQ(get.url, "https://site.example/portal/api/auth/session");
  EXPECT_EQ(get.headers, (std::vector<http::Header>{{"Cookie", "a=1; b=2"}}));
}

// A fixed raw reply with an exact Content-Length and a closed connection, so the capture answers
// every request alike.
std::string raw_reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The header lines of the last request that are not the client's own defaults.
std::vector<std::string> account_lines(const RawHttpCapture& capture) {
  // Keeps only the account headers, in the order they appeared on the wire.
  std::vector<std::string> out;
  for (const std::string& line : capture.last_header_lines())
    for (const char* name : {"Origin:", "Referer:", "Cookie:", "Content-Type:"})
      if (line.starts_with(name)) out.push_back(line);
  return out;
}

TEST_F(Account, HeadersOnTheWireInOrderWithAnEmptyCookie) {
  // The raw capture shows headers exactly as they were sent, including a Cookie line with nothing
  // after the colon.
  RawHttpCapture capture(raw_reply(R"({"status":200,"message":"ok","data":null})"));
  const std::string origin = capture.base_url() + "/portal";
  auto state = make_state(origin + "///");

  (void)fetch_one_time_key(*state);
  EXPECT_TRUE(capture.requests().back().starts_with("POST /portal/api/auth/one-time-key HTTP/1.1\r\n"));
  // With no cookie held, the Cookie header is still sent, empty, as the last of the three POST
  // headers.
  EXPECT_EQ(account_lines(capture),
            (std::vector<std::string>{"Origin: " + origin, "Referer: " + origin + "/", "Cookie:"}));

  (void)login(*state, " bob ", "p\"w");
  EXPECT_EQ(account_lines(capture), (std::vector<std::string>{"Origin: " + origin, "Referer: " + origin + "/",
                                                              "Cookie:", "Content-Type: application/json"}));
  // The quote in the password is escaped in the JSON body, and the name is sent trimmed.
  EXPECT_TRUE(capture.requests().back().ends_with("\r\n\r\n{\"password\":\"p\\\"w\",\"username\":\"bob\"}"));

  (void)logout(*state);
  EXPECT_EQ(account_lines(capture),
            (std::vector<std::string>{"Origin: " + origin, "Referer: " + origin + "/", "Cookie:"}));

  (void)auth_session(*state);
  EXPECT_TRUE(capture.requests().back().starts_with("GET /portal/api/auth/session HTTP/1.1\r\n"));
  // GET requests carry the Cookie header alone, with no Origin or Referer.
  EXPECT_EQ(account_lines(capture), std::vector<std::string>{"Cookie:"});
  (void)fetch_client_args(*state);
  EXPECT_EQ(account_lines(capture), std::vector<std::string>{"Cookie:"});
}

TEST_F(Account, CookiesOfTheClientsOwnJarAreNotSentWithAccountRequests) {
  // A game endpoint's reply sets a cookie in the shared client's jar. It does not go through
  // send_and_capture, so the session never captures it.
  site_.route("GET", "/api/launcher/clients",
              FakeSite::with_set_cookies(FakeSite::envelope(200, "ok", "[]"), {"game=jar"}));
  auto plain = state_->client.send(http::Request{"GET", url("/api/launcher/clients"), {}, ""});
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(state_->has_auth_cookies());  // game replies are not captured

  // Another port of the same host, where the jar's cookie would apply.
  RawHttpCapture capture(raw_reply(R"({"status":200,"message":"ok","data":[]})"));
  auto state = make_state(capture.base_url());
  state->client = state_->client;  // the same shared client, jar included
  (void)fetch_client_args(*state);
  // The account request sets its own empty Cookie header, which keeps the jar's game=jar cookie
  // from being sent.
  EXPECT_EQ(account_lines(capture), std::vector<std::string>{"Cookie:"});
  // The jar itself holds the cookie: a request without its own Cookie gets it.
  (void)state->client.send(http::Request{"GET", capture.base_url() + "/api/launcher/x", {}, ""});
  bool jar_cookie_sent = false;
  // Any one header line equal to the jar's cookie is enough to pass.
  for (const std::string& line : capture.last_header_lines()) jar_cookie_sent |= line == "Cookie: game=jar";
  EXPECT_TRUE(jar_cookie_sent);
}

// --- Sign-out ----------------------------------------------------------------

TEST_F(Account, LogoutEndsTheSessionHereAndAtTheSite) {
  // Signing in creates exactly one session at the site, which sign-out must remove.
  ASSERT_TRUE(login(*state_, "bob", "pw").ok());
  ASSERT_EQ(site_.session_count(), 1u);
  ASSERT_TRUE(logout(*state_).ok());
  EXPECT_EQ(site_.session_count(), 0u);
  EXPECT_FALSE(state_->has_auth_cookies());
  EXPECT_EQ(state_->persisted_login_name(), std::nullopt);
  // The stored secret is removed entirely, not only emptied of its cookies.
  EXPECT_EQ(stored_secret(), std::nullopt);
}

TEST_F(Account, LogoutFailingAtTheSiteStillClearsTheSession) {
  // The site refuses with a 500, yet the cookie and the login name are already gone, because
  // logout clears them before it judges the status.
  auto state = make_state(site_.base_url(), {{"sid", "1"}}, "bob");
  site_.route("POST", kLogout, FakeSite::envelope(500, "boom"));
  ASSERT_FALSE(logout(*state).ok());
  EXPECT_FALSE(state->has_auth_cookies());
  EXPECT_EQ(state->persisted_login_name(), std::nullopt);
  // Without a cookie the request still goes out.
  site_.route("POST", kLogout, site_.logout_handler());
  EXPECT_TRUE(logout(*state).ok());
  // Both sign-outs reached the site, the second one with no cookie held.
  EXPECT_EQ(site_.requests_to(kLogout).size(), 2u);
}

// --- Session restore ---------------------------------------------------------

TEST_F(Account, SessionRestoreShowsTheStoredLoginName) {
  ASSERT_TRUE(login(*state_, " alice ", " secret pw ").ok());
  auto session = auth_session(*state_);
  ASSERT_TRUE(session.ok()) << session.error().message;
  // The trimmed login name replaces the site's user name. The keys are written in camelCase, and
  // null fields such as errorMessage are written out.
  EXPECT_EQ(json::write(*session),
            R"({"user":{"username":"alice","email":"a@example.org","playpoints":42,"provider":"local"},)"
            R"("logoutUrl":"/logout","registrationType":"open","errorMessage":null,"sessionExpired":false})");
}

TEST_F(Account, SessionThatTheSiteForgotIsExpiredAndCleared) {
  ASSERT_TRUE(login(*state_, "bob", "pw").ok());
  // The site drops its sessions while the launcher still holds the cookie, so the restore sees no
  // user while cookies are held.
  site_.expire_sessions();
  auto session = auth_session(*state_);
  ASSERT_TRUE(session.ok()) << session.error().message;
  EXPECT_TRUE(session->session_expired);
  EXPECT_EQ(session->user, std::nullopt);
  EXPECT_EQ(session->error_message, std::nullopt);
  EXPECT_FALSE(state_->has_auth_cookies());
  EXPECT_EQ(state_->persisted_login_name(), std::nullopt);
  EXPECT_EQ(stored_secret(), std::nullopt);
}

TEST_F(Account, NoUserWithoutCookiesIsNobodySignedIn) {
  // No cookies, but a remembered name and a start-up warning: the session reads as signed out, and
  // the name and the warning are both kept.
  auto state = make_state(site_.base_url(), {}, "remembered", "start-up warning");
  auto session = auth_session(*state);
  ASSERT_TRUE(session.ok()) << session.error().message;
  EXPECT_FALSE(session->session_expired);
  EXPECT_EQ(session->user, std::nullopt);
  EXPECT_EQ(state->persisted_login_name(), "remembered");
  // The warning stands until a session write succeeds, and reading it keeps it.
  EXPECT_EQ(session->error_message, "start-up warning");
  EXPECT_EQ(auth_session(*state)->error_message, "start-up warning");
  ASSERT_TRUE(login(*state, "bob", "pw").ok());
  EXPECT_EQ(auth_session(*state)->error_message, std::nullopt);
}

TEST_F(Account, SessionRepliesReadAtTheEdgesOfTheirModels) {
  // The smallest 32-bit int is written as an expression because the literal 2147483648 does not
  // fit an int before it is negated.
  site_.add_account("min", {.password = "pw", .playpoints = -2147483647 - 1});
  ASSERT_TRUE(login(*state_, "min", "pw").ok());
  auto session = auth_session(*state_);
  ASSERT_TRUE(session.ok()) << session.error().message;
  ASSERT_TRUE(session->user.has_value());
  EXPECT_EQ(session->user->playpoints, -2147483647 - 1);

  // No "user" member at all is a session without an account; the array form reads too.
  for (const char* data : {R"({"logout_url":"/l","registration_type":"open"})", R"(["/l","open",null])"}) {
    // Each form is routed in turn and read by a fresh state with no cookies, so the expiry branch
    // never clears anything.
    site_.route("GET", kSession, FakeSite::envelope(200, "ok", data));
    auto fresh = make_state(site_.base_url());
    auto none = auth_session(*fresh);
    ASSERT_TRUE(none.ok()) << data << ": " << none.error().message;
    EXPECT_EQ(none->user, std::nullopt);
    EXPECT_EQ(none->logout_url, "/l");
    EXPECT_FALSE(none->session_expired);
  }
}

TEST_F(Account, RefusedSessionRequestKeepsTheSessionAndAppliesCookies) {
  // The refused restore still applies the reply's cookie. It is added beside the held one and
  // sorts first by name, and the login name stays.
  auto state = make_state(site_.base_url(), {{"sid", "1"}}, "bob");
  site_.route("GET", kSession,
              FakeSite::with_set_cookies(FakeSite::envelope(401, "no", kSessionData), {"extra=2"}));
  ASSERT_FALSE(auth_session(*state).ok());
  EXPECT_EQ(state->auth_cookie_header(), "extra=2; sid=1");
  EXPECT_EQ(state->persisted_login_name(), "bob");
}

TEST(MapAuthSession, UserNameRules) {
  RemoteAuthUser site_user{"steam", "e@x", "SiteName", -2147483648};
  struct Case {
    std::optional<RemoteAuthUser> user;
    std::optional<std::string> login;
    std::optional<LauncherAuthUser> expected;
  };
  RemoteAuthUser nameless = site_user;
  nameless.username.reset();
  // A typed name, even a single space, replaces the site's name. With no typed name and no site
  // name, the user has no name. With no site user at all, there is no user whatever was typed.
  const Case cases[] = {
      {site_user, "typed", LauncherAuthUser{"typed", "e@x", -2147483648, "steam"}},
      {site_user, std::nullopt, LauncherAuthUser{"SiteName", "e@x", -2147483648, "steam"}},
      {site_user, " ", LauncherAuthUser{" ", "e@x", -2147483648, "steam"}},
      {nameless, std::nullopt, LauncherAuthUser{std::nullopt, "e@x", -2147483648, "steam"}},
      {std::nullopt, "typed", std::nullopt},
  };
  for (const Case& c : cases) {
    // In every case the logout URL, the registration type, the warning and the expired flag pass
    // through untouched.
    LauncherAuthSession mapped = map_auth_session(RemoteAuthSession{"/out", "closed", c.user}, c.login, "w", true);
    EXPECT_EQ(mapped.user, c.expected);
    EXPECT_EQ(mapped.logout_url, "/out");
    EXPECT_EQ(mapped.registration_type, "closed");
    EXPECT_EQ(mapped.error_message, "w");
    EXPECT_TRUE(mapped.session_expired);
  }
}

// --- One-time key and client arguments ----------------------------------------

TEST_F(Account, OneTimeKeyAndClientArgsArePassedOnUnchanged) {
  ASSERT_TRUE(login(*state_, "bob", "pw").ok());
  // The key's dates are arbitrary text, which shows they are passed on without being parsed.
  site_.set_next_one_time_key("k-1", "yesterday", "not a date");
  auto key = fetch_one_time_key(*state_);
  ASSERT_TRUE(key.ok()) << key.error().message;
  EXPECT_EQ(json::write(*key), R"({"oneTimeKey":"k-1","createdAt":"yesterday","expiresAt":"not a date"})");
  // The one-time-key POST goes out with an empty body.
  EXPECT_EQ(site_.requests_to(kOneTimeKey).back().body, "");

  // Arguments containing a space, and an empty argument, come back exactly as given; an empty list
  // comes back empty.
  site_.set_client_args({"-b", "a b", ""});
  auto args = fetch_client_args(*state_);
  ASSERT_TRUE(args.ok()) << args.error().message;
  EXPECT_EQ(*args, (std::vector<std::string>{"-b", "a b", ""}));
  site_.set_client_args({});
  EXPECT_EQ(fetch_client_args(*state_).value(), std::vector<std::string>{});
}

// --- With no Secret Service on the bus (run in a child) ---------------------

TEST_F(Account, ChildStoreFailuresEndTheCommands) {
  // Runs only as the child started by AccountStoreUnreachable.Child, where no secrets service
  // answers; elsewhere it is skipped.
  if (!launcher::testing::in_child_run()) GTEST_SKIP() << "runs inside AccountStoreUnreachable.Child";
  const std::string cause =
      "Platform secure storage failure: The name org.freedesktop.secrets was not provided by any .service files";

  // A sign-in reply without cookies: storing the login name is the first write.
  site_.route("POST", kLogin, FakeSite::envelope(200, "ok", R"({"provider":"local"})"));
  // With no cookies held, the sign-in's first store write fails with the removal text, and the
  // command reports that failure.
  EXPECT_EQ(error_of(login(*state_, "bob", "pw")),
            "Failed to remove launcher auth credentials from the OS keychain: " + cause);
  EXPECT_EQ(state_->persisted_login_name(), "bob");  // kept in memory

  // A capture that changes cookies fails with the save's text.
  site_.route("POST", kLogin, site_.login_handler());
  // This time the capture changes the cookies, so the failure carries the save text, while the
  // cookies stay in memory.
  EXPECT_EQ(error_of(login(*state_, "bob", "pw")), "Failed to store launcher auth credentials in the OS keychain: " + cause);
  ASSERT_TRUE(state_->has_auth_cookies());

  // An expired session is cleared in memory even when the store fails.
  site_.expire_sessions();
  // The restore finds the expired session and clears it in memory, and only then reports the
  // store's removal failure.
  EXPECT_EQ(error_of(auth_session(*state_)), "Failed to remove launcher auth credentials from the OS keychain: " + cause);
  EXPECT_FALSE(state_->has_auth_cookies());

  auto signed_in = make_state(site_.base_url(), {{"sid", "1"}});
  // A sign-out that got a reply clears the held cookie in memory even when the store fails.
  EXPECT_EQ(error_of(logout(*signed_in)), "Failed to remove launcher auth credentials from the OS keychain: " + cause);
  EXPECT_FALSE(signed_in->has_auth_cookies());
}

TEST(AccountStoreUnreachable, Child) {
  // Reruns the named test in a child process on a bare bus, where the secrets service is not
  // provided, and requires that run to pass.
  launcher::testing::expect_child_run_passes("Account.ChildStoreFailuresEndTheCommands",
                                             launcher::testing::ChildBus::bare, 1);
}

}  // namespace
}  // namespace launcher::auth
