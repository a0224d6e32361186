// The game launch end to end: a generated client whose SFrame.exe is a
// script that records how it was started, the fake site, and the session in a
// private gnome-keyring.

#include "game/launch.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "auth/account_commands.h"
#include "game/local_manifest.h"
#include "game/patch_download.h"
#include "eventually.h"
#include "game_site_fixture.h"
#include "other_user.h"

namespace launcher::game::testing {
namespace {

class LaunchTest : public PatchedClientTest {
 protected:
  void SetUp() override {
    PatchedClientTest::SetUp();
    record_ = root_ / "record";
    digest_ = install_recorder(client_folder_);
    game_.set_clients({{"live", "Live", "live", true, {digest_}}});
    site_.add_account("player", {.password = "pw"});
    state_ = std::make_unique<LauncherState>(std::move(*http::Client::build(http::shared_client_options())),
                                             site_.base_url(), PersistedCookies::load(app_).session, std::nullopt);
    ASSERT_TRUE(auth::login(*state_, "player", "pw").ok());
    site_.clear_requests();
    ::setenv("WINEPREFIX", "/inherited/prefix", 1);
  }
  void TearDown() override {
    ::unsetenv("WINEPREFIX");
    PatchedClientTest::TearDown();
  }

  // A stand-in SFrame.exe: writes its arguments (one a line), its working
  // folder and WINEPREFIX (or "<unset>") to the record, then moves it into
  // place. Answers its digest.
  std::string install_recorder(const fs::path& folder) {
    std::string script = "#!/bin/sh\n"
                         "out=\"" + record_.string() + "\"\n"
                         "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n"
                         "  printf 'cwd=%s\\n' \"$(pwd)\"\n"
                         "  printf 'WINEPREFIX=%s\\n' \"${WINEPREFIX-<unset>}\"; } > \"$out.part\"\n"
                         "mv \"$out.part\" \"$out\"\n";
    write_text(folder / client_program_name, script);
    fs::permissions(folder / client_program_name, fs::perms::owner_all);
    return FakeGameSite::sha256_hex(script);
  }

  // What the client recorded; empty when it did not run.
  std::string recorded() {
    launcher::testing::eventually([&] { return fs::exists(record_); });
    std::string text = read_text(record_);
    fs::remove(record_);
    return text;
  }

  Result<void> launch(std::string_view account, std::string_view key, std::string_view folder,
                      std::optional<std::string> prefix) {
    return launch_game(app_, *state_, account, key, folder, "live", prefix);
  }

  fs::path record_;
};

TEST_F(LaunchTest, PatchesFirstThenAsksForTheArgumentsAndStartsTheClient) {
  const std::string prefix = (root_ / "prefix").string();  // Wine makes it on the client's first start
  auto launched = launch(" player ", " key-123\n", client_folder_.string(), "  " + prefix + "  ");
  ASSERT_TRUE(launched.ok()) << launched.error().message;
  EXPECT_EQ(app_.exit_status(), 0);
  EXPECT_EQ(recorded(), "-windowed\n-server=test\n/account:player\n/password:key-123\ncwd=" + client_folder_.string() +
                            "\nWINEPREFIX=" + prefix + "\n");

  // Patched from 3 to 5 before the client arguments were asked for.
  EXPECT_EQ(entries(), (std::map<std::string, std::optional<std::string>>{
                           {town_, "town v4"}, {bell_, "bell"}, {fresh_, "fresh"}}));
  EXPECT_EQ(read_local_patch_manifest(client_folder_, "live")->patch_version, 5u);
  std::vector<std::string> paths;
  for (const auto& r : site_.requests()) paths.push_back(r.path);
  std::vector<std::string> expected{"/api/launcher/clients", "/api/launcher/patches", "/patch-files/1.zst",
                                    "/patch-files/2.zst", "/api/auth/client-args"};
  EXPECT_EQ(paths, expected);
  EXPECT_FALSE(app_.events().empty());
}

TEST_F(LaunchTest, ABlankOrAbsentPrefixRemovesAnInheritedOne) {
  write_local_version(5);
  for (std::optional<std::string> prefix : {std::optional<std::string>(), std::optional<std::string>(""),
                                           std::optional<std::string>(" \t ")}) {
    auto launched = launch("player", "key", client_folder_.string(), prefix);
    ASSERT_TRUE(launched.ok()) << launched.error().message;
    std::string text = recorded();
    EXPECT_NE(text.find("\nWINEPREFIX=<unset>\n"), std::string::npos) << text;
  }
}

TEST_F(LaunchTest, TheSiteArgumentsComeFirstExactlyAsReceived) {
  write_local_version(5);
  site_.set_client_args({});
  ASSERT_TRUE(launch("player", "key", client_folder_.string(), std::nullopt).ok());
  EXPECT_EQ(recorded(), "/account:player\n/password:key\ncwd=" + client_folder_.string() + "\nWINEPREFIX=<unset>\n");

  site_.set_client_args({" -a b ", "", "\"quoted\""});
  ASSERT_TRUE(launch("player", "key", client_folder_.string(), std::nullopt).ok());
  EXPECT_EQ(recorded(), " -a b \n\n\"quoted\"\n/account:player\n/password:key\ncwd=" + client_folder_.string() +
                            "\nWINEPREFIX=<unset>\n");
}

TEST_F(LaunchTest, ABlankFolderRunsTheClientOfTheLauncherDirectory) {
  std::string digest = install_recorder(launcher_dir_);
  game_.set_clients({{"bare", "Bare", "bare", true, {digest}}});
  game_.add_release("bare", 1, {});  // nothing to patch
  ASSERT_TRUE(launch("player", "key", "   ", std::nullopt).ok());
  EXPECT_NE(recorded().find("cwd=" + launcher_dir_.string() + "\n"), std::string::npos);
}

TEST_F(LaunchTest, RefusesABlankAccountOrKeyBeforeAnyRequest) {
  struct Case {
    const char* account;
    const char* key;
    std::string error;
  } cases[] = {
      {" \t", "key", "Account name is required before launching."},
      {"player", "  ", "One-time key is required before launching."},
      {"", "", "Account name is required before launching."},
  };
  for (const auto& c : cases) {
    auto launched = launch(c.account, c.key, client_folder_.string(), std::nullopt);
    ASSERT_FALSE(launched.ok()) << c.account;
    EXPECT_EQ(launched.error().message, c.error);
  }
  EXPECT_TRUE(site_.requests().empty());
  EXPECT_FALSE(app_.exit_status());
}

TEST_F(LaunchTest, StartsNothingWhenTheArgumentsOrTheStartFail) {
  write_local_version(5);
  ASSERT_TRUE(auth::logout(*state_).ok());
  auto signed_out = launch("player", "key", client_folder_.string(), std::nullopt);
  ASSERT_FALSE(signed_out.ok());
  EXPECT_TRUE(site_.requests_to("/api/auth/client-args").size() == 1);

  ASSERT_TRUE(auth::login(*state_, "player", "pw").ok());
  fs::permissions(client_folder_ / client_program_name, fs::perms::owner_read | fs::perms::owner_write);
  auto not_runnable = launch("player", "key", client_folder_.string(), std::nullopt);
  ASSERT_FALSE(not_runnable.ok());
  EXPECT_EQ(not_runnable.error().message, "Failed to launch Live from " + client_folder_.string() + ": Permission denied");
  EXPECT_FALSE(app_.exit_status());
  EXPECT_FALSE(fs::exists(record_));
}

// Wine would end the client at once on any of these, after the launcher has
// closed: the launch stops before it starts anything, with the reason, and
// the launcher stays open.
TEST_F(LaunchTest, APrefixThatWineRefusesStopsTheLaunchBeforeTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  write_local_version(5);
  fs::create_directories(root_ / "theirs");
  ASSERT_EQ(::chown((root_ / "theirs").c_str(), launcher::testing::kOtherUserId, launcher::testing::kOtherUserId), 0);
  for (const std::string prefix : {std::string("games/prefix"), (root_ / "no-such-folder" / "prefix").string(),
                                   (root_ / "theirs").string()}) {
    auto launched = launch("player", "key", client_folder_.string(), prefix);
    ASSERT_FALSE(launched.ok()) << prefix;
    EXPECT_EQ(launched.error().message.rfind("Wine prefix " + prefix + " ", 0), 0u) << launched.error().message;
  }
  EXPECT_FALSE(app_.exit_status());
  EXPECT_FALSE(fs::exists(record_));
}

TEST(WinePrefix, IsRefusedWhereWineWouldRefuseIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  launcher::testing::TempDir root("wine-prefix-test.");
  const fs::path base = root.path();
  fs::create_directories(base / "mine" / "prefix");
  fs::create_directories(base / "theirs" / "prefix");
  fs::create_directories(base / "theirs-parent");
  write_text(base / "file", "");
  const auto other = launcher::testing::kOtherUserId;
  ASSERT_EQ(::chown((base / "theirs" / "prefix").c_str(), other, other), 0);
  ASSERT_EQ(::chown((base / "theirs-parent").c_str(), other, other), 0);
  const std::string b = base.string();
  struct Case {
    std::string prefix;
    std::string error;  // empty: accepted
  } cases[] = {
      {b + "/mine/prefix", ""},
      {b + "/mine/prefix//", ""},
      {b + "/mine/new", ""},  // Wine makes the prefix folder itself
      {b + "/mine/new/", ""},
      {"mine/prefix", "Wine prefix mine/prefix is not an absolute path."},
      {"~/.wine", "Wine prefix ~/.wine is not an absolute path."},
      {b + "/file", "Wine prefix " + b + "/file is not a folder."},
      {b + "/file/prefix", "Wine prefix " + b + "/file/prefix cannot be used: Not a directory"},
      {b + "/theirs/prefix", "Wine prefix " + b + "/theirs/prefix belongs to another user."},
      {b + "/missing/prefix",
       "Wine prefix " + b + "/missing/prefix cannot be created: its parent folder " + b + "/missing does not exist."},
      {b + "/missing//prefix/",
       "Wine prefix " + b + "/missing//prefix/ cannot be created: its parent folder " + b + "/missing does not exist."},
      {b + "/theirs-parent/prefix", "Wine prefix " + b + "/theirs-parent/prefix cannot be created: its parent folder " +
                                        b + "/theirs-parent belongs to another user."},
  };
  for (const auto& c : cases) {
    auto checked = check_wine_prefix(c.prefix);
    if (c.error.empty()) EXPECT_TRUE(checked.ok()) << c.prefix << ": " << checked.error().message;
    else EXPECT_EQ(checked.ok() ? "accepted" : checked.error().message, c.error) << c.prefix;
  }
  EXPECT_FALSE(fs::exists(base / "mine" / "new")) << "the check made the prefix";
}

// What the check answers for `prefix` to the other user (nobody), in a child
// process that has become that user.
std::string checked_as_other_user(const std::string& prefix) {
  return launcher::testing::in_child_as_user(launcher::testing::kOtherUserId, [&] {
    auto checked = check_wine_prefix(prefix);
    return checked.ok() ? std::string("accepted") : checked.error().message;
  });
}

// Where the prefix has to be made, the player needs the right to write in its
// parent folder, also in the root folder, whose owner Wine does not look at.
TEST(WinePrefix, IsRefusedWhereThePlayerCannotCreateIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  // In /tmp itself, so that the other user can reach it.
  launcher::testing::TempDir root("wine-prefix-test.", "/tmp");
  const fs::path kept = root.path() / "kept";
  fs::create_directories(kept);
  const auto other = launcher::testing::kOtherUserId;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(kept.c_str(), other, other), 0);
  ASSERT_EQ(::chmod(kept.c_str(), 0555), 0);
  EXPECT_EQ(checked_as_other_user((kept / "prefix").string()),
            "Wine prefix " + (kept / "prefix").string() + " cannot be created in " + kept.string() +
                ": Permission denied");
  EXPECT_EQ(checked_as_other_user("/tolvar-quenn-prefix"),
            "Wine prefix /tolvar-quenn-prefix cannot be created in /: Permission denied");
  EXPECT_EQ(checked_as_other_user(kept.string()), "accepted");
}

// Two players on one machine. Another user's launcher made the shared
// staging folder first, or another user planted a link at its name; a second
// player (a uid of this test's own, in a child process that has become that
// user) then launches the client, which downloads and applies the pending
// patches on the way: both work, in a staging folder of the player's own,
// and nothing is written through the link.
TEST_F(LaunchTest, ASecondPlayerPatchesAndLaunchesBesideAnotherUsersStagingFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  constexpr uid_t second = 61729;  // a uid of this test's own
  launcher::testing::SharedTempDir shared;
  tmpdir_.set(shared.path().string());
  const fs::path top = shared / "tolvarquenn-launcher";
  const fs::path own = shared / ("tolvarquenn-launcher-" + std::to_string(second));
  const fs::path victim = root_ / "victim";
  fs::create_directories(victim);
  write_text(victim / "kept", "precious");
  auto list = fetch_launcher_patch_list(*state_, "live", 3);
  ASSERT_TRUE(list.ok()) << list.error().message;
  const struct {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"the staging folder of another user's launcher",
       [&] {
         ASSERT_TRUE(download_patch_files_from_list(*state_, root_ / "their client", list->files, nullptr, 5).ok());
         ASSERT_EQ(fs::status(top).permissions(), fs::perms::owner_all);
       }},
      {"a link planted at its name",
       [&] { ASSERT_TRUE(launcher::testing::as_other_user("ln -s '" + victim.string() + "' '" + top.string() + "'")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    client_.build({{town_, "town v3"}, {bell_, "bell"}});
    write_local_version(3);
    // The second player's client and the record its client writes.
    ASSERT_EQ(std::system(("chown -R " + std::to_string(second) + ":" + std::to_string(second) + " " +
                           launcher::testing::shell_quoted(client_folder_.parent_path().string()) + " " +
                           launcher::testing::shell_quoted(root_.path().string()))
                              .c_str()),
              0);
    const std::string answer = launcher::testing::in_child_as_user(second, [&] {
      auto launched = launch("player", "key", client_folder_.string(), std::nullopt);
      return launched.ok() ? std::string("launched") : launched.error().message;
    });
    EXPECT_EQ(answer, "launched");
    EXPECT_NE(recorded(), "") << "the client started";
    auto local = read_local_patch_manifest(client_folder_, "live");
    ASSERT_TRUE(local.ok());
    EXPECT_EQ(local->patch_version, 5u);
    EXPECT_EQ(entries().at(town_), "town v4");
    struct stat info {};
    ASSERT_EQ(::lstat(own.c_str(), &info), 0) << "the second player's own staging folder";
    EXPECT_EQ(info.st_uid, second);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(read_text(victim / "kept"), "precious");
    EXPECT_EQ(std::distance(fs::directory_iterator(victim), fs::directory_iterator()), 1) << "nothing written through the link";
    fs::remove_all(top);
    fs::remove_all(own);
  }
}

TEST(GameLaunchCommand, DescribesTheClientProcess) {
  fs::path folder = "/nonexistent";
  EXPECT_EQ(game_launch_command(folder / "no-client-here", std::nullopt, {}, "a", "k").error().message,
            "Client executable SFrame.exe was not found in " + (folder / "no-client-here").string() + ".");
}

}  // namespace
}  // namespace launcher::game::testing
