// The session document in a real gnome-keyring: load's decisions, save and
// the legacy-file migration.

#include "state/persisted_cookies.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "file_fixture.h"
#include "other_user.h"
#include "scoped_env.h"
#include "session_store_fixture.h"

namespace launcher::testing {
namespace {

using Cookies = std::map<std::string, std::string>;

// One row of the load table: what sits in the secret store and in the legacy file beforehand, and
// what load must give back and leave behind.
struct LoadCase {
  const char* name;
  std::optional<std::string> stored;  // the secret before the load
  std::optional<std::string> legacy;  // the legacy file before the load
  Cookies cookies;
  std::optional<std::string> login_name;
  std::optional<std::string> warning;  // none: no warning; {path} stands for the legacy file
  // Only counts when a legacy file was written: the check after load ands it with
  // legacy.has_value().
  bool legacy_stays;
  std::optional<std::string> stored_after;  // the secret after the load
};

// Stands at the end of an expected warning for the JSON library's text.
const std::string kReaderText = "{reader's text}";

// Runs each LoadCase on the SessionStoreTest fixture; the row's stored secret and legacy file are
// written only when the row gives them.
class LoadDecisions : public SessionStoreTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadDecisions, GiveSessionWarningAndStoreState) {
  const LoadCase& c = GetParam();
  if (c.stored) store_secret(*c.stored);
  if (c.legacy) write_legacy(*c.legacy);

  // The checks below expect the session to carry the fixture's service, account and legacy path,
  // whatever the load decided.
  LoadedSession loaded = load();

  EXPECT_EQ(loaded.session.cookies, c.cookies);
  EXPECT_EQ(loaded.session.login_name, c.login_name);
  EXPECT_EQ(loaded.session.keychain_service, kService);
  EXPECT_EQ(loaded.session.keychain_user, kAccount);
  EXPECT_EQ(loaded.session.file_path, legacy_path());
  if (c.warning) {
    std::string expected = *c.warning;
    // Only the first {path} is replaced, 6 being its length; kLegacyUnread, for example, becomes
    // the parse message with the real legacy path before the colon.
    if (auto at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, legacy_path().string());
    // Such a warning is matched only as a prefix, and it must be longer than the prefix so that
    // some cause follows it.
    if (expected.ends_with(kReaderText)) {
      // The JSON library's own description of the fault is its own wording.
      expected.resize(expected.size() - kReaderText.size());
      ASSERT_TRUE(loaded.warning.has_value());
      EXPECT_TRUE(loaded.warning->starts_with(expected)) << *loaded.warning;
      EXPECT_GT(loaded.warning->size(), expected.size()) << "no cause after the prefix";
    } else {
      EXPECT_EQ(loaded.warning, expected);
    }
  } else {
    // The streamed *loaded.warning is evaluated only when the expectation fails, that is only when
    // a warning exists.
    EXPECT_FALSE(loaded.warning.has_value()) << *loaded.warning;
  }
  // A legacy file is expected afterwards only when the row wrote one and says it stays; rows
  // without one expect no file.
  EXPECT_EQ(std::filesystem::exists(legacy_path()), c.legacy_stays && c.legacy.has_value());
  // stored_after is the exact secret text, so a migration's rewrite shows as the compact document
  // with sorted keys and an explicit null login.
  EXPECT_EQ(stored_secret(), c.stored_after);
}

// One cookie and a login name; as the stored secret it takes precedence over any legacy file.
const std::string kDoc = R"({"cookies":{"a":"1"},"login_name":"bob"})";
const std::string kEntryUnread = "Failed to parse launcher auth credentials from the OS keychain: ";
const std::string kLegacyUnread = "Failed to parse migrated launcher cookie file {path}: ";

// Fields run stored, legacy, cookies, login_name, warning, legacy_stays, stored_after. A readable
// entry wins and leaves the legacy file; an unreadable entry stays as it was and warns; a legacy
// file migrates and is removed unless it cannot be read or parsed; a login-only legacy file leaves
// no stored secret; an entry without cookies is unreadable, so the legacy file replaces it.
INSTANTIATE_TEST_SUITE_P(
    Session, LoadDecisions,
    ::testing::Values(
        LoadCase{"EntryPresentLegacyIgnored", kDoc, R"({"cookies":{"x":"9"}})", {{"a", "1"}}, "bob", std::nullopt,
                 true, kDoc},
        LoadCase{"EntryWithLoginOnly", R"({"cookies":{},"login_name":"amy"})", std::nullopt, {}, "amy", std::nullopt,
                 false, R"({"cookies":{},"login_name":"amy"})"},
        LoadCase{"EntryInArrayForm", R"([{"k":"v"},null])", std::nullopt, {{"k", "v"}}, std::nullopt, std::nullopt,
                 false, R"([{"k":"v"},null])"},
        LoadCase{"EntryUnreadable", "not json", std::nullopt, {}, std::nullopt,
                 kEntryUnread + "invalid JSON: " + kReaderText, false, "not json"},
        LoadCase{"EntryNotADocument", R"("cookies")", std::nullopt, {}, std::nullopt,
                 kEntryUnread + "invalid document: expected struct PersistedCookiesFile, found a string", false,
                 R"("cookies")"},
        LoadCase{"EntryArrayTooShort", R"([{"k":"v"}])", std::nullopt, {}, std::nullopt,
                 kEntryUnread + "invalid document: expected struct PersistedCookiesFile with 2 elements, found 1",
                 false,
                 R"([{"k":"v"}])"},
        LoadCase{"EntryWithoutCookiesMigratesLegacy", R"({"login_name":"x"})",
                 R"({"cookies":{"f":"2"},"login_name":"file"})", {{"f", "2"}}, "file",
                 kEntryUnread + "invalid document at cookies: required field missing", false,
                 R"({"cookies":{"f":"2"},"login_name":"file"})"},
        LoadCase{"NothingAnywhere", std::nullopt, std::nullopt, {}, std::nullopt, std::nullopt, false, std::nullopt},
        LoadCase{"LegacyEmpty", std::nullopt, R"({"cookies":{}})", {}, std::nullopt, std::nullopt, false,
                 std::nullopt},
        LoadCase{"LegacyEmptyNullLogin", std::nullopt, R"( {"cookies":{},"login_name":null} )", {}, std::nullopt,
                 std::nullopt, false, std::nullopt},
        LoadCase{"LegacyWithCookies", std::nullopt, R"({"login_name":"zed","cookies":{"b":"2","a":"1"},"x":1})",
                 {{"a", "1"}, {"b", "2"}}, "zed", std::nullopt, false,
                 R"({"cookies":{"a":"1","b":"2"},"login_name":"zed"})"},
        LoadCase{"LegacyLoginOnly", std::nullopt, R"({"cookies":{},"login_name":"solo"})", {}, "solo", std::nullopt,
                 false, std::nullopt},
        LoadCase{"LegacyBrokenJson", std::nullopt, "{broken", {}, std::nullopt,
                 kLegacyUnread + "invalid JSON: " + kReaderText, true, std::nullopt},
        LoadCase{"LegacyRepeatedKey", std::nullopt, R"({"cookies":{},"cookies":{}})", {}, std::nullopt,
                 kLegacyUnread + "invalid document at cookies: key given twice", true, std::nullopt},
        LoadCase{"LegacyNotADocument", std::nullopt, "42", {}, std::nullopt,
                 kLegacyUnread + "invalid document: expected struct PersistedCookiesFile, found a number", true,
                 std::nullopt},
        LoadCase{"LegacyNotUtf8", std::nullopt, "{\"cookies\":{\"a\":\"\xff\"}}", {}, std::nullopt,
                 "Failed to read migrated launcher cookie file {path}: stream did not contain valid UTF-8", true,
                 std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A secret holding a byte that is not UTF-8 fails at get rather than at parsing, so the warning
// carries the load wording and the legacy file migrates over it.
TEST_F(SessionStoreTest, EntryThatIsNotTextWarnsAndMigrates) {
  // The item's attributes must match the launcher's service and account so that load finds it.
  command_output(std::string("printf 'a\\377' | secret-tool store --label=x service ") + kService + " username " +
                 kAccount + " target default");
  write_legacy(R"({"cookies":{"m":"1"}})");
  LoadedSession loaded = load();
  EXPECT_EQ(loaded.warning,
            "Failed to load launcher auth credentials from the OS keychain: Data is not UTF-8 encoded");
  // The migration replaced the unreadable entry.
  EXPECT_EQ(loaded.session.cookies, (Cookies{{"m", "1"}}));
  // The migrated document is written in full, with login_name null since the legacy file gave
  // none.
  EXPECT_EQ(stored_secret(), R"({"cookies":{"m":"1"},"login_name":null})");
  EXPECT_FALSE(std::filesystem::exists(legacy_path()));
}

// A folder at the legacy path passes the metadata check, so the migration tries to read it and
// fails; save's clean-up then tries unlink, which refuses folders.
TEST_F(SessionStoreTest, LegacyPathThatIsAFolderIsLeftAlone) {
  std::filesystem::create_directories(legacy_path());
  LoadedSession loaded = load();
  EXPECT_EQ(loaded.warning, "Failed to read migrated launcher cookie file " + legacy_path().string() + ": Is a directory");
  PersistedCookies session = loaded.session;
  auto saved = session.save();  // deleting the entry then tries the leftover "file"
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message,
            "Failed to remove migrated launcher cookie file " + legacy_path().string() + ": Is a directory");
  // Neither load nor save removes the folder.
  EXPECT_TRUE(std::filesystem::is_directory(legacy_path()));
}

// Keys must come back sorted bytewise, uppercase B before a; the value holds a quote, a backslash,
// a control byte, a tab and a two-byte UTF-8 character.
TEST_F(SessionStoreTest, SaveWritesCompactDocumentAndLoadReadsItBack) {
  PersistedCookies session = load().session;
  session.cookies = {{"z", "last"}, {"B", "upper"}, {"a", "q\"\\\x01\t\xc3\xa9"}};
  ASSERT_TRUE(session.save().ok());
  EXPECT_EQ(stored_secret(),
            "{\"cookies\":{\"B\":\"upper\",\"a\":\"q\\\"\\\\\\u0001\\t\xc3\xa9\",\"z\":\"last\"},\"login_name\":null}");
  // Saving changes nothing in memory, and the document reads back unchanged.
  LoadedSession again = load();
  EXPECT_EQ(again.session.cookies, session.cookies);
  EXPECT_EQ(again.session.login_name, std::nullopt);
  EXPECT_FALSE(again.warning);
}

// A session is stored first and a legacy file planted after it, so the cookie-less save must
// delete both the entry and the file.
TEST_F(SessionStoreTest, SaveWithoutCookiesDeletesEntryAndLeftoverLegacyFile) {
  PersistedCookies session = load().session;
  session.cookies = {{"a", "1"}};
  session.login_name = "kept";
  auto stored = session.save();
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  write_legacy("{broken");  // a file an earlier migration could not remove

  session.cookies.clear();
  ASSERT_TRUE(session.save().ok());
  // Clearing the cookies while keeping login_name still deletes: save looks only at the cookie
  // map.
  EXPECT_EQ(stored_secret(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(legacy_path()));
  // The login name alone is not kept across a restart.
  EXPECT_EQ(load().session.login_name, std::nullopt);
  // Deleting a missing entry is no failure.
  EXPECT_TRUE(session.save().ok());
}

// Each row sets or unsets the three variables, nullptr meaning unset; only an absolute
// XDG_DATA_HOME or HOME counts, so empty or relative values fall through to the next source.
TEST(PersistentCookiePath, FollowsTheDataFolderRules) {
  struct Env {
    const char* xdg;
    const char* home;
    const char* tmpdir;
    const char* expected;
  };
  const Env cases[] = {
      {"/data", "/home/u", "/t", "/data/com.tolvarquenn.launcher/auth-cookies.json"},
      {nullptr, "/home/u", "/t", "/home/u/.local/share/com.tolvarquenn.launcher/auth-cookies.json"},
      {"", "/home/u", "/t", "/home/u/.local/share/com.tolvarquenn.launcher/auth-cookies.json"},
      {"relative", "/home/u", "/t", "/home/u/.local/share/com.tolvarquenn.launcher/auth-cookies.json"},
      // Without HOME, the password database's home folder.
      {nullptr, nullptr, "/t", "{passwd home}/.local/share/com.tolvarquenn.launcher/auth-cookies.json"},
      {nullptr, "relative", nullptr, "{passwd home}/.local/share/com.tolvarquenn.launcher/auth-cookies.json"},
  };
  // The rows that expect the password database's home need an absolute entry for the running user.
  const passwd* entry = ::getpwuid(::geteuid());
  ASSERT_TRUE(entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/')
      << "the test runs as a user with a home folder in the password database";
  const std::string passwd_home = entry->pw_dir;
  const launcher::testing::ScopedEnv saved_xdg("XDG_DATA_HOME"), saved_home("HOME"), saved_tmpdir("TMPDIR");
  auto put = [](const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  };
  RecordingApp app;
  for (const Env& c : cases) {
    put("XDG_DATA_HOME", c.xdg);
    put("HOME", c.home);
    put("TMPDIR", c.tmpdir);
    std::string expected = c.expected;
    // 13 is the length of "{passwd home}", so a home of /home/p gives /home/p/.local/share/... as
    // the expected path.
    if (expected.starts_with("{passwd home}")) expected.replace(0, 13, passwd_home);
    // TMPDIR never shows in these rows, since each of them finds some home folder.
    EXPECT_EQ(persistent_cookie_path(app), expected);
  }
}

// A user without a home folder anywhere (not in the password database)
// falls back to the temporary folder.
TEST(PersistentCookiePath, WithoutAnyHomeFolderFallsBackToTheTemporaryFolder) {
  const launcher::testing::ScopedEnv saved_xdg("XDG_DATA_HOME"), saved_home("HOME"), saved_tmpdir("TMPDIR");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // Both a set TMPDIR and an unset one are tried; unset falls back to /tmp.
  for (const char* tmpdir : {"/t", static_cast<const char*>(nullptr)}) {
    if (tmpdir) ::setenv("TMPDIR", tmpdir, 1);
    else ::unsetenv("TMPDIR");
    // A user id that no password entry has.
    const std::string path = launcher::testing::in_child_as_user(4242, [] {
      // Computed in the child, whose effective user has no password entry and no HOME or
      // XDG_DATA_HOME, so only the temporary folder remains.
      RecordingApp app;
      return persistent_cookie_path(app).string();
    });
    EXPECT_EQ(path, std::string(tmpdir ? tmpdir : "/tmp") + "/launcher/auth-cookies.json");
  }
}

// In the shared temporary folder, a session document that another local
// user planted (a file of theirs, or a link of theirs to a file of the
// player's) is neither moved into the secret store nor removed; the player's
// own regular file there still migrates.
TEST_F(SessionStoreTest, SharedFallbackMigratesOnlyThePlayersOwnFile) {
  // TMPDIR points at this folder so that the session's file_path equals the shared fallback and
  // the ownership checks apply to it.
  SharedTempDir shared;
  const ScopedEnv saved_tmpdir("TMPDIR");
  ::setenv("TMPDIR", shared.path().c_str(), 1);
  const std::filesystem::path fallback = shared / "launcher" / "auth-cookies.json";
  // Built directly rather than by load, so that file_path is the fallback whatever HOME holds.
  const PersistedCookies session{fallback, kService, kAccount, {}, std::nullopt};
  // A file of the player's that the second plant links to; its content must come through
  // unchanged.
  const std::filesystem::path victim = data_home_ / "victim.json";
  std::ofstream(victim) << R"({"cookies":{"sid":"players"}})";
  // Two plants by another user in a folder open to everyone: a regular file of theirs, and a
  // symbolic link of theirs to the player's file.
  const std::string plants[] = {
      R"(mkdir -m 0777 "$T/launcher" && printf '{"cookies":{"sid":"attacker"},"login_name":"eve"}' > "$T/launcher/auth-cookies.json")",
      "mkdir -m 0777 \"$T/launcher\" && ln -s '" + victim.string() + "' \"$T/launcher/auth-cookies.json\"",
  };
  for (const std::string& plant : plants) {
    SCOPED_TRACE(plant);
    // The shell line runs as the other user, so the planted file or link is owned by that user.
    ASSERT_TRUE(as_other_user("T='" + shared.path().string() + "'; " + plant));
    auto migrated = session.migrate_file_cookies();
    ASSERT_FALSE(migrated.ok());
    EXPECT_EQ(migrated.error().message, "Failed to read migrated launcher cookie file " + fallback.string() +
                                            ": not a regular file of the current user");
    // The refusal comes before anything is written, so the secret store stays empty.
    EXPECT_EQ(stored_secret(), std::nullopt);
    // Signing out (a save without cookies) neither fails on it nor removes it.
    EXPECT_TRUE(session.save().ok());
    // symlink_status does not follow a link, so the planted link counts as present even though its
    // target lies elsewhere.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(fallback)));
    // The player's linked file keeps its content, so the link was neither removed through nor
    // written through.
    EXPECT_EQ(read_text(victim), R"({"cookies":{"sid":"players"}})");
    // Removed as the other user, who owns the folder and its contents, before the next plant.
    ASSERT_TRUE(as_other_user("rm -rf '" + (shared / "launcher").string() + "'"));
  }
  // With the folder and a regular file now the player's own, the same call migrates the file and
  // removes it.
  std::filesystem::create_directories(fallback.parent_path());
  std::ofstream(fallback) << R"({"cookies":{"sid":"mine"}})";
  auto migrated = session.migrate_file_cookies();
  ASSERT_TRUE(migrated.ok()) << migrated.error().message;
  ASSERT_TRUE(migrated->has_value());
  EXPECT_EQ((*migrated)->cookies, (Cookies{{"sid", "mine"}}));
  EXPECT_EQ(stored_secret(), R"({"cookies":{"sid":"mine"},"login_name":null})");
  EXPECT_FALSE(std::filesystem::exists(fallback));
}

// --- With no Secret Service on the bus (run in a child) ------------------

constexpr const char* kNoService =
    "Platform secure storage failure: The name org.freedesktop.secrets was not provided by any .service files";

// Runs only in the child that StoreUnreachable.Child starts on a bus without a Secret Service;
// anywhere else it skips.
TEST_F(SessionStoreTest, ChildNoServiceLoadWarns) {
  if (!in_child_run()) GTEST_SKIP() << "runs inside StoreUnreachable.Child";
  LoadedSession loaded = load();
  EXPECT_EQ(loaded.warning, std::string("Failed to load launcher auth credentials from the OS keychain: ") + kNoService);
  EXPECT_TRUE(loaded.session.cookies.empty());
}

// Both the load and the migration's save fail; the two messages are joined by one blank, and the
// legacy file stays because its removal comes only after a successful save.
TEST_F(SessionStoreTest, ChildNoServiceLegacyFileStays) {
  if (!in_child_run()) GTEST_SKIP() << "runs inside StoreUnreachable.Child";
  write_legacy(R"({"cookies":{"a":"1"},"login_name":"n"})");
  LoadedSession loaded = load();
  EXPECT_EQ(loaded.warning, std::string("Failed to load launcher auth credentials from the OS keychain: ") +
                                kNoService + " Failed to store launcher auth credentials in the OS keychain: " +
                                kNoService);
  EXPECT_TRUE(loaded.session.cookies.empty());
  EXPECT_EQ(loaded.session.login_name, std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(legacy_path()));
}

// Starts the child run of the ChildNoService tests on a bus without a secret store.
TEST(StoreUnreachable, Child) {
  expect_child_run_passes("SessionStoreTest.ChildNoService*", ChildBus::bare, 2);
}

// --- A locked keyring, met first by a fresh process (run in a child) ------

TEST_F(SessionStoreTest, ChildLockedLoadWarns) {
  if (!in_child_run()) GTEST_SKIP() << "runs inside LockedKeyring.Child";
  // Another client stores the document and the collection is locked over
  // D-Bus, so this process has seen neither the item nor the collection
  // unlocked: it meets the lock as a launcher starting on a locked desktop.
  int status = -1;
  // The exit status of each command is checked so that a failed setup does not pass for a lock.
  command_output(std::string("printf %s '") + kDoc + "' | secret-tool store --label=x service " + kService +
                     " username " + kAccount + " target default",
                 &status);
  ASSERT_EQ(status, 0);
  // Locking the login collection over D-Bus makes both this load's read and the migration's write
  // meet a locked collection.
  command_output("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                 "--method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\"",
                 &status);
  ASSERT_EQ(status, 0);
  write_legacy(R"({"cookies":{"f":"1"}})");

  LoadedSession loaded = load();
  // The legacy file's migration meets the same locked item.
  EXPECT_EQ(loaded.warning,
            std::string("Failed to load launcher auth credentials from the OS keychain: Couldn't access platform "
                        "secure storage: the collection is locked Failed to store launcher auth credentials in the "
                        "OS keychain: Couldn't access platform secure storage: the collection is locked"));
  // Neither the entry nor the legacy file is taken, so the session starts empty and the legacy
  // file keeps its exact text.
  EXPECT_TRUE(loaded.session.cookies.empty());
  EXPECT_EQ(loaded.session.login_name, std::nullopt);
  EXPECT_EQ(read_legacy(), R"({"cookies":{"f":"1"}})");
}

TEST(LockedKeyring, Child) {
  // Without a display the unlock prompt cannot be shown (with one it would
  // wait for the player).
  const ScopedEnv display("DISPLAY"), wayland("WAYLAND_DISPLAY");
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  expect_child_run_passes("SessionStoreTest.ChildLockedLoadWarns", ChildBus::keyring, 1);
}

// --- A secret store that refuses to delete (run in a child) --------------

TEST_F(SessionStoreTest, ChildDeleteRefusedLeavesTheLegacyFile) {
  if (!in_child_run()) GTEST_SKIP() << "runs inside DeleteRefused.Child";
  PersistedCookies session = load().session;
  session.cookies = {{"a", "1"}};
  session.login_name = "kept";
  auto stored = session.save();
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  write_legacy("{broken");  // a file an earlier migration could not remove

  session.cookies.clear();
  // The refused Delete makes save return before it reaches the legacy file, so both the stored
  // entry and the file stay as they were.
  auto saved = session.save();
  ASSERT_FALSE(saved.ok());
  EXPECT_THAT(saved.error().message,
              ::testing::MatchesRegex("Failed to remove launcher auth credentials from the OS keychain: Couldn't "
                                      "access platform secure storage: Rejected send message, .*"
                                      "interface=\"org\\.freedesktop\\.Secret\\.Item\" member=\"Delete\".*"));
  EXPECT_EQ(read_legacy(), "{broken");
  EXPECT_EQ(stored_secret(), std::string(R"({"cookies":{"a":"1"},"login_name":"kept"})"));
}

TEST(DeleteRefused, Child) {
  // Starts the ChildDeleteRefused tests in a child whose bus refuses the Secret Service item's
  // Delete call.
  expect_child_run_passes("SessionStoreTest.ChildDeleteRefused*", ChildBus::keyring_refusing_delete, 1);
}

}  // namespace
}  // namespace launcher::testing
