// The stand-in site over real HTTP on loopback, set up from the shipped data
// folder and from small broken ones.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "game/zstd_decode.h"
#include "standin_site.h"

namespace {

namespace fs = std::filesystem;
using launcher::standin::SiteOptions;
using launcher::standin::StandinSite;

const fs::path kData = STANDIN_DATA_DIR;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class StandinSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = StandinSite::start({kData, 0, "app://localhost", "0.1.9"});
    ASSERT_TRUE(started.ok()) << started.error().message;
    site_ = std::move(*started);
    client_ = std::make_unique<httplib::Client>(site_->base_url());
  }

  nlohmann::json get_json(const std::string& target, int expected_status = 200) {
    auto res = client_->Get(target);
    EXPECT_TRUE(res) << target;
    if (!res) return nullptr;
    EXPECT_EQ(res->status, expected_status) << target << ": " << res->body;
    return nlohmann::json::parse(res->body);
  }

  std::unique_ptr<StandinSite> site_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(StandinSiteTest, PatchListNamesTheNewestFileOfEachEntryAfterTheVersion) {
  struct Case {
    int from;
    std::uint32_t target;
    std::map<std::string, std::string> files;  // path -> release folder its content comes from
  };
  const std::string slug = "tolvarquenn";
  const std::vector<Case> cases = {
      {0, 5, {{"data/strings/strings_000.txt", "4"}, {"data/scripts/scripts_001.lua", "2"},
              {"data/interface/interface_002.dds", "3"}, {"data/models/models_004.nx3", "3"},
              {"data/scripts/scripts_event_winter.lua", "4"}, {"data/textures/textures_010.tga", "5"},
              {"data/effects/effects_003.nfm", "5"}}},
      {2, 5, {{"data/strings/strings_000.txt", "4"}, {"data/interface/interface_002.dds", "3"},
              {"data/models/models_004.nx3", "3"}, {"data/scripts/scripts_event_winter.lua", "4"},
              {"data/textures/textures_010.tga", "5"}, {"data/effects/effects_003.nfm", "5"}}},
      {5, 5, {}},
      {9, 9, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("from version " + std::to_string(c.from));
    auto reply = get_json("/api/launcher/patches?server_slug=" + slug + "&version=" + std::to_string(c.from));
    const auto& data = reply["data"];
    EXPECT_EQ(data["currentVersion"], c.from);
    EXPECT_EQ(data["targetVersion"], c.target);
    std::map<std::string, std::string> listed;
    std::set<std::string> keys;
    for (const auto& f : data["files"]) {
      const std::string path = f["targetEntry"];
      EXPECT_EQ(f["originalPath"], path);
      EXPECT_TRUE(keys.insert(f["fileKey"].get<std::string>()).second) << "file key given twice";
      EXPECT_EQ(f["fileKey"].get<std::string>().find('/'), std::string::npos);
      EXPECT_EQ(f["compression"], "zstd");
      // The file as served: the announced compressed sizes and digest, and
      // decoded, the content of its release's source.
      const std::string url = f["url"];
      ASSERT_EQ(url.rfind(site_->base_url() + "/", 0), 0u) << url;
      auto res = client_->Get(url.substr(site_->base_url().size()));
      ASSERT_TRUE(res && res->status == 200) << url;
      EXPECT_EQ(res->body.size(), f["compressedSize"].get<std::uint64_t>());
      EXPECT_EQ(launcher::testing::FakeGameSite::sha256_hex(res->body), f["compressedSha256"]);
      auto decoded = launcher::game::decode_zstd(res->body, 1 << 20);
      ASSERT_TRUE(decoded.ok()) << decoded.error().message;
      const std::string content(decoded->content.view());
      EXPECT_EQ(content.size(), f["size"].get<std::uint64_t>());
      EXPECT_EQ(launcher::testing::FakeGameSite::sha256_hex(content), f["sha256"]);
      for (const auto& [release_path, release] : c.files)
        if (release_path == path) {
          EXPECT_EQ(content, file_text(kData / "patches" / slug / release / path)) << path;
          listed[path] = release;
        }
    }
    EXPECT_EQ(listed, c.files);
    EXPECT_EQ(data["files"].size(), c.files.size());
  }
}

TEST_F(StandinSiteTest, PatchListRefusesAnUnknownStreamOrABadVersion) {
  EXPECT_EQ(get_json("/api/launcher/patches?server_slug=nowhere&version=1", 404)["message"], "Unknown server nowhere.");
  for (const char* version : {"", "-1", "x", "1.5", "99999999999"})
    EXPECT_EQ(get_json(std::string("/api/launcher/patches?server_slug=tolvarquenn&version=") + version, 400)["status"],
              400)
        << version;
}

TEST_F(StandinSiteTest, ClientBuildsAcceptTheDigestOfTheShippedExecutable) {
  auto reply = get_json("/api/launcher/clients");
  ASSERT_EQ(reply["data"]["clients"].size(), 1u);
  const auto& build = reply["data"]["clients"][0];
  EXPECT_EQ(build["key"], "tq-live");
  EXPECT_EQ(build["slug"], "tolvarquenn");
  EXPECT_EQ(build["sframeSha256"], nlohmann::json::array({launcher::testing::FakeGameSite::sha256_hex(file_text(kData / "SFrame.exe"))}));
}

TEST_F(StandinSiteTest, TheSeedAccountSignsInAndOthersDoNot) {
  auto ok = client_->Post("/api/auth/login", R"({"username":"demo","password":"tolvar-demo"})", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_NE(ok->get_header_value("Set-Cookie").find("tq_session="), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(ok->body)["data"]["username"], "demo");
  auto bad = client_->Post("/api/auth/login", R"({"username":"demo","password":"nope"})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 401);
}

TEST_F(StandinSiteTest, NewsComeInPages) {
  auto first = get_json("/api/news?page=1&page_size=3");
  EXPECT_EQ(first["data"]["items"].size(), 3u);
  EXPECT_EQ(first["data"]["items"][0]["slug"], "winter-festival");
  auto second = get_json("/api/news?page=2&page_size=3");
  ASSERT_EQ(second["data"]["items"].size(), 1u);
  EXPECT_EQ(second["data"]["items"][0]["slug"], "older-news");
  get_json("/api/news?page=x", 400);
}

TEST_F(StandinSiteTest, ThePageOriginMayReadRepliesAndPreflightsAreAnswered) {
  httplib::Headers origin{{"Origin", "app://localhost"}};
  auto res = client_->Get("/api/launcher/clients", origin);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "app://localhost");
  auto preflight = client_->Options("/api/news", {{"Origin", "app://localhost"},
                                                  {"Access-Control-Request-Method", "GET"}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), "app://localhost");
  EXPECT_NE(preflight->get_header_value("Access-Control-Allow-Methods").find("GET"), std::string::npos);
}

TEST_F(StandinSiteTest, AnOfferedUpdateIsTakenOnce) {
  EXPECT_EQ(get_json("/launcher/linux/version.json")["version"], "0.1.9");
  const std::string package = "PK\x05\x06" + std::string(18, '\0');
  site_->offer_update("0.2.0", package);
  auto manifest = get_json("/launcher/linux/version.json");
  EXPECT_EQ(manifest["version"], "0.2.0");
  EXPECT_EQ(manifest["sha256"], launcher::testing::FakeGameSite::sha256_hex(package));
  const std::string url = manifest["url"];
  auto res = client_->Get(url.substr(site_->base_url().size()) + "?ver=" + manifest["sha256"].get<std::string>());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, package);
  EXPECT_EQ(site_->update_downloads(), 1u);
  EXPECT_EQ(get_json("/launcher/linux/version.json")["version"], "0.1.9");
}

// Broken data folders: each fault is reported with the file it lies in.
TEST(StandinSiteData, FaultsNameTheirFile) {
  const fs::path root = fs::temp_directory_path() / ("standin-data-" + std::to_string(::getpid()));
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
    std::string expected;  // part of the error text
  };
  const std::vector<Case> cases = {
      {"no site.json", [](const fs::path& d) { fs::remove(d / "site.json"); }, "site.json"},
      {"no executable", [](const fs::path& d) { fs::remove(d / "SFrame.exe"); }, "SFrame.exe"},
      {"site.json not an object", [](const fs::path& d) { std::ofstream(d / "site.json") << "[1,2"; },
       "is not a JSON object"},
      {"no accounts", [](const fs::path& d) { std::ofstream(d / "site.json") << R"({"clients":[]})"; },
       "\"accounts\""},
      {"release folder not a version",
       [](const fs::path& d) { fs::create_directories(d / "patches" / "tolvarquenn" / "next"); }, "next"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::copy(kData, root, fs::copy_options::recursive);
    c.damage(root);
    auto started = StandinSite::start({root, 0, "app://localhost", "0.1.9"});
    ASSERT_FALSE(started.ok());
    EXPECT_NE(started.error().message.find(c.expected), std::string::npos) << started.error().message;
  }
  fs::remove_all(root);
}

}  // namespace
