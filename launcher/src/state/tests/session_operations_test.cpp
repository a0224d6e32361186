// The session operations of the shared state against a real gnome-keyring.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "session_store_fixture.h"
#include "state/launcher_state.h"

namespace launcher::testing {
namespace {

using Cookies = std::map<std::string, std::string>;

// Builds a reply header list with a JSON Content-Type first, then one Set-Cookie header per value
// in the given order; order matters because a later value for the same name replaces an earlier
// one.
std::vector<http::Header> set_cookies(std::initializer_list<const char*> values) {
  std::vector<http::Header> headers{{"Content-Type", "application/json"}};
  for (const char* v : values) headers.push_back({"Set-Cookie", v});
  return headers;
}

// make_state returns a state whose stored entry and warning can be compared afterwards, which
// tells whether an operation wrote to the store or cleared the warning.
class SessionOperations : public SessionStoreTest {
 protected:
  // A state as start-up makes it, with a warning standing and, in the store,
  // a sentinel that shows whether an operation wrote.
  std::unique_ptr<LauncherState> make_state(Cookies cookies = {}, std::optional<std::string> login = {}) {
    // Starting from load() keeps every other field of the stored session as loaded; only the
    // cookies and the login name are replaced.
    PersistedCookies session = load().session;
    session.cookies = std::move(cookies);
    session.login_name = std::move(login);
    // Written after the in-memory session is built, so the store no longer matches memory; a later
    // stored_secret() still equal to the sentinel proves the operation did not write.
    store_secret(kSentinel);
    auto client = http::Client::build(http::shared_client_options());
    // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(client.ok());
    return std::make_unique<LauncherState>(std::move(client).value(), "http://127.0.0.1:9", std::move(session),
                                           std::string("start-up warning"));
  }
  static constexpr const char* kSentinel = "sentinel";
};

// One row gives the cookies held before, the raw Set-Cookie values sent, and the cookies expected
// after. It also says whether the store must be written, and gives the exact error expected, or
// null for success.
struct CaptureCase {
  const char* name;
  Cookies before;
  std::vector<const char*> headers;
  Cookies after;
  bool writes;
  const char* error = nullptr;
};

class Capture : public SessionOperations, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(Capture, ChangesCookiesAndWritesOnlyOnChange) {
  const CaptureCase& c = GetParam();
  // The login is fixed at "player" so that a write can be predicted exactly as the JSON of the
  // expected cookies under that name.
  auto state = make_state(c.before, "player");
  std::vector<http::Header> headers{{"Content-Type", "application/json"}};
  // Lower-case header names, unlike set_cookies, so the capture must find Set-Cookie headers
  // regardless of case.
  for (const char* v : c.headers) headers.push_back({"set-cookie", v});

  auto result = state->persist_cookies_from_response(headers);

  if (c.error) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.error);
  } else {
    // The streamed message is read only when the expectation fails, that is, when result holds an
    // error.
    EXPECT_TRUE(result.ok()) << result.error().message;
  }
  // Checked in both branches: when processing stops part way, cookies taken from earlier headers
  // stay in memory, as the BadByte and NoPair rows show.
  EXPECT_EQ(state->cookies.lock()->cookies, c.after);
  if (c.writes) {
    // A write that leaves no cookies deletes the entry, so stored_secret() is nullopt, rather than
    // storing an empty map; any write also clears the start-up warning.
    EXPECT_EQ(stored_secret(), c.after.empty() ? std::nullopt
                                               : std::optional(json::write(PersistedCookiesFile{c.after, "player"})));
    EXPECT_EQ(state->current_launcher_error(), std::nullopt);
  } else {
    // With no write the sentinel still stands and the start-up warning is kept.
    EXPECT_EQ(stored_secret(), kSentinel);
    EXPECT_EQ(state->current_launcher_error(), "start-up warning");
  }
}

constexpr const char* kNotText = "Invalid Set-Cookie header: failed to convert header to a str";
constexpr const char* kNoPair = "Failed to parse Set-Cookie header: the cookie is missing a name/value pair";

// An unchanged value writes nothing, and an empty value or a Max-Age of zero or below removes the
// name. Removing a name not held writes nothing, and Expires is not read, so a past date still
// stores. Processing stops at the first unreadable header, keeping earlier cookies in memory
// without writing.
INSTANTIATE_TEST_SUITE_P(
    Session, Capture,
    ::testing::Values(
        CaptureCase{"NewCookie", {}, {"sid=1; Path=/"}, {{"sid", "1"}}, true},
        CaptureCase{"NoSetCookie", {{"sid", "1"}}, {}, {{"sid", "1"}}, false},
        CaptureCase{"SameValueAgain", {{"sid", "1"}}, {"sid=1"}, {{"sid", "1"}}, false},
        CaptureCase{"NewValue", {{"sid", "1"}}, {"sid=2"}, {{"sid", "2"}}, true},
        CaptureCase{"EmptyValueRemoves", {{"sid", "1"}, {"x", "y"}}, {"sid="}, {{"x", "y"}}, true},
        CaptureCase{"RemovingUnknownChangesNothing", {{"x", "y"}}, {"sid=; Max-Age=0"}, {{"x", "y"}}, false},
        CaptureCase{"NegativeMaxAgeRemovesLast", {{"sid", "1"}}, {"sid=1; Max-Age=-1"}, {}, true},
        CaptureCase{"PastExpiresKeeps", {}, {"sid=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT"}, {{"sid", "1"}}, true},
        CaptureCase{"SecondOfSameNameWins", {}, {"sid=1", "sid=2"}, {{"sid", "2"}}, true},
        CaptureCase{"SecondRemoves", {}, {"sid=1", "sid=; Max-Age=0"}, {}, true},
        CaptureCase{"BadByteStopsKeepingEarlierUnsaved", {}, {"a=1", "b=\xc3\xa9", "c=3"}, {{"a", "1"}}, false,
                    kNotText},
        CaptureCase{"NoPairStops", {{"old", "v"}}, {"a=1", "garbage", "c=3"}, {{"a", "1"}, {"old", "v"}}, false,
                    kNoPair}),
    [](const auto& info) { return std::string(info.param.name); });

// The stored session loads on a task, locked before load_session returns: an
// operation made at once works on the loaded session (not on the empty one
// start-up begins with), and the load's warning stands once that operation
// has run.
TEST_F(SessionOperations, OperationsRightAfterTheBackgroundLoadSeeWhatItLoaded) {
  // Each case stores a document before the state exists; the state starts with an empty session
  // and no warning, so anything it reports afterwards came from load_session.
  struct Case {
    const char* stored;
    const char* header;
    std::optional<std::string> login;
    std::optional<std::string> warning_start;
  } cases[] = {
      {R"({"cookies":{"sid":"stored"},"login_name":"player"})", "sid=stored", "player", std::nullopt},
      {"not a document", "", std::nullopt, "Failed to parse launcher auth credentials from the OS keychain: "},
  };
  for (const Case& c : cases) {
    store_secret(c.stored);
    auto client = http::Client::build(http::shared_client_options());
    ASSERT_TRUE(client.ok());
    LauncherState state(std::move(client).value(), "http://127.0.0.1:9", PersistedCookies{}, std::nullopt);
    state.load_session(app_);
    // For the unreadable document the header stays empty and the login absent, because the failed
    // load leaves the empty session in place.
    EXPECT_EQ(state.auth_cookie_header(), c.header) << c.stored;
    EXPECT_EQ(state.persisted_login_name(), c.login) << c.stored;
    // The service name is recorded even when the stored document could not be parsed.
    EXPECT_EQ(state.cookies.lock()->keychain_service, kService) << c.stored;
    const auto warning = state.current_launcher_error();
    EXPECT_EQ(warning.has_value(), c.warning_start.has_value()) << c.stored;
    // Only the start is compared, because the rest of the warning carries the parser's own text.
    if (warning && c.warning_start) EXPECT_TRUE(warning->starts_with(*c.warning_start)) << *warning;
  }
}

TEST_F(SessionOperations, CookieHeaderListsCookiesInNameOrder) {
  auto state = make_state({}, "name only");
  // A login name alone does not count as an auth cookie.
  EXPECT_EQ(state->auth_cookie_header(), "");
  EXPECT_FALSE(state->has_auth_cookies());
  // The second value holds quotes and a space and is kept as written; "a" is listed before "b" in
  // the header although it was sent after it.
  ASSERT_TRUE(state->persist_cookies_from_response(set_cookies({"b=2", "a=\"q\" x"})).ok());
  EXPECT_EQ(state->auth_cookie_header(), "a=\"q\" x; b=2");
  EXPECT_TRUE(state->has_auth_cookies());
}

TEST_F(SessionOperations, LoginNameIsTrimmedAndWrittenOnlyWhenItChanges) {
  auto state = make_state({{"sid", "1"}});
  // Space, tab and newline are trimmed, along with a multibyte sequence the trimming also treats
  // as whitespace; the inner space stays.
  ASSERT_TRUE(state->persist_login_name(" \t\xe3\x80\x80 Player One\n ").ok());
  EXPECT_EQ(state->persisted_login_name(), "Player One");
  // The stored JSON keeps the cookies from make_state and puts them before login_name.
  EXPECT_EQ(stored_secret(), R"({"cookies":{"sid":"1"},"login_name":"Player One"})");

  // The sentinel and a fresh warning show that passing the name already held writes nothing but
  // still clears the warning.
  store_secret(kSentinel);
  *state->launcher_error.lock() = "again";
  ASSERT_TRUE(state->persist_login_name("Player One").ok());
  EXPECT_EQ(stored_secret(), kSentinel);
  EXPECT_EQ(state->current_launcher_error(), std::nullopt);

  // Whitespace only, including a non-ASCII byte sequence, trims to empty and is refused; the held
  // name stays unchanged.
  auto blank = state->persist_login_name(" \t\xc2\xa0");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().message, "Login name is required for launcher session storage.");
  EXPECT_EQ(state->persisted_login_name(), "Player One");
}

TEST_F(SessionOperations, ClearingEmptiesMemoryAndDeletesEntry) {
  auto state = make_state({{"sid", "1"}}, "p");
  // Clearing empties the in-memory cookies and login name, deletes the stored entry instead of
  // writing an empty one, and clears the warning.
  ASSERT_TRUE(state->clear_persisted_cookies().ok());
  EXPECT_FALSE(state->has_auth_cookies());
  EXPECT_EQ(state->persisted_login_name(), std::nullopt);
  EXPECT_EQ(stored_secret(), std::nullopt);
  EXPECT_EQ(state->current_launcher_error(), std::nullopt);
}

// Looks up the self-check's probe entry directly with secret-tool, using the service name with
// ".probe" appended. Any non-zero exit status gives nullopt; otherwise the tool's output is
// returned.
std::optional<std::string> probe_secret() {
  int status = -1;
  std::string out = command_output(std::string("secret-tool lookup service ") + kService +
                                       ".probe username self-check target default",
                                   &status);
  if (status != 0) return std::nullopt;
  return out;
}

TEST_F(SessionOperations, SelfCheckPassesAndLeavesNoProbe) {
  auto state = make_state({{"sid", "1"}});
  ASSERT_TRUE(state->auth_storage_self_check().ok());
  EXPECT_EQ(probe_secret(), std::nullopt);
  // The session credential and the warning are not touched.
  EXPECT_EQ(stored_secret(), kSentinel);
  EXPECT_EQ(state->current_launcher_error(), "start-up warning");
}

TEST_F(SessionOperations, SelfCheckMeetingUnexpectedDataDeletesProbe) {
  auto state = make_state();
  std::string written;
  // The factory wraps the real probe store: set records the token it writes, and get appends a
  // suffix so the value read back no longer matches.
  auto result = state->auth_storage_self_check_with([&](secret_store::Entry entry) {
    ProbeStore real = probe_store(entry);
    ProbeStore altered = real;
    altered.set = [&written, real](std::string_view token) {
      written = std::string(token);
      return real.set(token);
    };
    // The store answers something else than what was written.
    altered.get = [real]() -> Result<std::optional<std::string>> {
      auto got = real.get();
      if (got.ok() && got->has_value()) **got += "-changed";
      return got;
    };
    return altered;
  });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message,
            "Secure storage self-check failed because the OS keychain returned unexpected data.");
  // The token is "probe-" followed only by digits, the first of which is not zero.
  EXPECT_TRUE(written.starts_with("probe-")) << written;
  EXPECT_EQ(written.find_first_not_of("0123456789", 6), std::string::npos);
  EXPECT_NE(written[6], '0');
  // The probe entry is deleted even though the check failed on a mismatch.
  EXPECT_EQ(probe_secret(), std::nullopt);
}

TEST_F(SessionOperations, SelfCheckReportsAProbeThatVanished) {
  auto state = make_state();
  auto result = state->auth_storage_self_check_with([](secret_store::Entry entry) {
    ProbeStore probe = probe_store(entry);
    // Removing the entry before reading it makes the read find nothing, which the check reports as
    // a read failure carrying the store's message rather than as unexpected data.
    probe.get = [entry]() -> Result<std::optional<std::string>> {
      (void)entry.remove();
      return entry.get();
    };
    return probe;
  });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message,
            "Secure storage self-check failed while reading from the OS keychain: No matching entry found in secure "
            "storage");
}

TEST_F(SessionOperations, HolderEndingAbnormallyPoisonsTheLock) {
  auto state = make_state();
  // Leaving a guard's scope by an exception marks that mutex poisoned, and the next lock of it
  // ends the process with a message naming the mutex. Each mutex is poisoned on its own.
  try {
    auto session = state->cookies.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_DEATH(state->auth_cookie_header(), "cookie mutex poisoned");
  try {
    auto warning = state->launcher_error.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_DEATH(state->current_launcher_error(), "launcher error mutex poisoned");
}

// --- With no Secret Service on the bus (run in a child) ------------------

constexpr const char* kNoService =
    "Platform secure storage failure: The name org.freedesktop.secrets was not provided by any .service files";

TEST_F(SessionOperations, ChildUnreachableStoreFailures) {
  // Runs only when started by SessionStoreUnreachable.Child on a bus with no Secret Service; in an
  // ordinary run it is skipped.
  if (!in_child_run()) GTEST_SKIP() << "runs inside SessionStoreUnreachable.Child";
  PersistedCookies session = load().session;
  session.cookies = {{"sid", "1"}};
  auto client = http::Client::build(http::shared_client_options());
  ASSERT_TRUE(client.ok());
  LauncherState state(std::move(client).value(), "", std::move(session), std::string("warn"));

  // The write fails, yet the new cookie joins the old one in memory, and the warning stays because
  // nothing was written.
  auto captured = state.persist_cookies_from_response(set_cookies({"new=1"}));
  EXPECT_EQ(captured.error().message,
            std::string("Failed to store launcher auth credentials in the OS keychain: ") + kNoService);
  EXPECT_EQ(state.auth_cookie_header(), "new=1; sid=1");  // kept in memory for the next request
  EXPECT_EQ(state.current_launcher_error(), "warn");

  auto cleared = state.clear_persisted_cookies();
  EXPECT_EQ(cleared.error().message,
            std::string("Failed to remove launcher auth credentials from the OS keychain: ") + kNoService);
  // Clearing empties memory even though removing the stored entry failed.
  EXPECT_FALSE(state.has_auth_cookies());

  auto checked = state.auth_storage_self_check();
  // With no service the self-check fails at its first step, the write.
  EXPECT_EQ(checked.error().message,
            std::string("Secure storage self-check failed while writing to the OS keychain: ") + kNoService);
}

TEST(SessionStoreUnreachable, Child) {
  expect_child_run_passes("SessionOperations.ChildUnreachableStoreFailures", ChildBus::bare, 1);
}

// --- A secret store that refuses to delete (run in a child) --------------

TEST_F(SessionOperations, ChildDeleteRefusedFailsTheSelfCheckAtItsCleanUp) {
  // Runs only in the child started by SelfCheckDeleteRefused.Child, whose keyring refuses Delete
  // calls.
  if (!in_child_run()) GTEST_SKIP() << "runs inside SelfCheckDeleteRefused.Child";
  auto state = make_state({{"sid", "1"}});
  auto checked = state->auth_storage_self_check();
  ASSERT_FALSE(checked.ok());
  // The regex leaves the details of the bus rejection open, apart from the Delete member name.
  EXPECT_THAT(checked.error().message,
              ::testing::MatchesRegex("Secure storage self-check failed while cleaning up the OS keychain probe: "
                                      "Couldn't access platform secure storage: Rejected send message, .*"
                                      "member=\"Delete\".*"));
  // The probe was written and read back; only its deletion failed.
  EXPECT_TRUE(probe_secret().value_or("").starts_with("probe-")) << probe_secret().value_or("none");
  // The self-check touches neither the session entry nor the warning.
  EXPECT_EQ(stored_secret(), kSentinel);
  EXPECT_EQ(state->current_launcher_error(), "start-up warning");
}

TEST(SelfCheckDeleteRefused, Child) {
  // The wildcard selects every SessionOperations test whose name starts with ChildDeleteRefused.
  expect_child_run_passes("SessionOperations.ChildDeleteRefused*", ChildBus::keyring_refusing_delete, 1);
}

}  // namespace
}  // namespace launcher::testing
