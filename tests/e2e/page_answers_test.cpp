// Every kind of command answer as the launcher's page receives it: the real
// launcher in its window, the stand-in site on loopback, a private keyring
// and the demo client. Each answer is shown as the page's JSON.stringify
// writes it, so the keys must arrive in the order the launcher writes them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "demo_client.h"
#include "page_driver.h"
#include "standin_site.h"

namespace {

namespace fs = std::filesystem;
using launcher::standin::StandinSite;
using launcher::testing::LaunchOptions;
using launcher::testing::PageDriver;

const fs::path kData = STANDIN_DATA_DIR;

// The command's answer through the page's bridge, as JSON.stringify writes
// it, or "rejected: " and the error text.
std::string answer(PageDriver& page, const std::string& call) {
  auto r = page.evaluate("window.__LAUNCHER__.core.invoke(" + call +
                             ").then(v => JSON.stringify(v), e => 'rejected: ' + e)",
                         std::chrono::seconds(60));
  EXPECT_TRUE(r.ok()) << call << ": " << (r.ok() ? "" : r.error().message);
  if (!r.ok()) return "";
  // The evaluation answers a JSON string; its text is what JSON.stringify wrote.
  std::string text = r.value().substr(1, r.value().size() - 2);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

TEST(PageAnswers, EveryResultShapeReachesThePageWithItsKeysInOrder) {
  const char* root = std::getenv("LAUNCHER_TEST_ROOT");
  const fs::path work = fs::path(root ? root : fs::temp_directory_path().string()) / "page-answers";
  const fs::path client = work / "client";
  fs::remove_all(work);
  fs::create_directories(client);

  auto site = StandinSite::start({kData, 0, "app://localhost", LAUNCHER_VERSION_TEXT});
  ASSERT_TRUE(site.ok()) << site.error().message;
  auto local_version = launcher::standin::generate_demo_client({kData, client, std::nullopt, 3, false});
  ASSERT_TRUE(local_version.ok()) << local_version.error().message;
  auto build = launcher::standin::demo_build(kData);
  ASSERT_TRUE(build.ok()) << build.error().message;
  (*site)->site().set_next_one_time_key("page-key", "2026-01-01T00:00:00Z", "2026-01-01T00:05:00Z");
  (*site)->site().set_session_links("https://site.invalid/logout", "open");

  LaunchOptions options;
  options.program = LAUNCHER_PROGRAM;
  options.environment = {{"VQ_LAUNCHER_AUTH_BASE_URL", (*site)->base_url()},
                         {"VQ_LAUNCHER_UPDATE_URL", (*site)->base_url() + "/launcher/linux/version.json"}};
  auto started = PageDriver::launch(options);
  ASSERT_TRUE(started.ok()) << started.error().message;
  PageDriver& page = **started;

  const std::string game_args =
      "{clientFolder: " + ("'" + client.string() + "'") + ", clientVersionKey: '" + build->key + "'}";
  const std::string current = std::to_string(*local_version);

  // The page's own start-up ends signed out, at the login modal, before the
  // test signs in: a sign-in that came first would send the page on to fetch
  // a one-time key of its own, taking the key the site holds for this test.
  ASSERT_TRUE(page.wait_until("!!document.getElementById('login-modal-form')", std::chrono::seconds(120)).ok());
  EXPECT_EQ(answer(page, "'launcher_platform'"), R"({"os":"linux"})");
  EXPECT_EQ(answer(page, "'login', {username: 'demo', password: 'tolvar-demo'}"), R"({"displayName":"demo"})");
  EXPECT_EQ(answer(page, "'auth_session'"),
            R"({"user":{"username":"demo","email":"demo@example.invalid","playpoints":1250,"provider":"local"},)"
            R"("logoutUrl":"https://site.invalid/logout","registrationType":"open","errorMessage":null,)"
            R"("sessionExpired":false})");
  EXPECT_EQ(answer(page, "'fetch_one_time_key'"),
            R"({"oneTimeKey":"page-key","createdAt":"2026-01-01T00:00:00Z","expiresAt":"2026-01-01T00:05:00Z"})");
  EXPECT_EQ(answer(page, "'check_self_update'"),
            std::string(R"({"currentVersion":")") + LAUNCHER_VERSION_TEXT + R"(","latestVersion":")" +
                LAUNCHER_VERSION_TEXT + R"(","updateAvailable":false,"downloadUrl":")" + (*site)->base_url() +
                R"(/downloads/launcher-update.zip","notes":null,"manifestUrl":")" + (*site)->base_url() +
                R"(/launcher/linux/version.json"})");
  const std::string patch_status = R"({"clientKey":")" + build->key + R"(","clientLabel":"Tolvar Quenn",)" +
                                   R"("currentVersion":)" + current + R"(,"targetVersion":5,"fileCount":6,)" +
                                   R"("patchAvailable":true})";
  EXPECT_EQ(answer(page, "'check_game_patches', " + game_args), patch_status);
  EXPECT_EQ(answer(page, "'download_game_patches', " + game_args), patch_status);
  const std::string repacked = answer(page, "'repack_client', " + game_args);
  EXPECT_TRUE(std::regex_match(repacked, std::regex(R"(\{"fileCount":[1-9][0-9]*,"bytesWritten":[1-9][0-9]*\})")))
      << repacked;
  // With no user signed in the user key is still there, as null.
  EXPECT_EQ(answer(page, "'logout'"), "null");
  const std::string signed_out = answer(page, "'auth_session'");
  EXPECT_TRUE(std::regex_match(signed_out, std::regex(R"(\{"user":null,"logoutUrl":"[^"]*","registrationType":"[^"]*",)"
                                                      R"("errorMessage":(null|"[^"]*"),"sessionExpired":(true|false)\})")))
      << signed_out;

  fs::remove_all(work);
}

}  // namespace
