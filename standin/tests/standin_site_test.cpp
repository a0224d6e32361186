// The stand-in site over real HTTP on loopback, set up from the shipped data
// folder and from small broken ones.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <future>

#include "file_fixture.h"
#include "game/zstd_decode.h"
#include "standin_site.h"

namespace {

namespace fs = std::filesystem;
using launcher::standin::SiteOptions;
using launcher::testing::read_text;
using launcher::standin::StandinSite;

// Folder of the shipped data, set at compile time through STANDIN_DATA_DIR.
const fs::path kData = STANDIN_DATA_DIR;

class StandinSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 makes the site take a free port; base_url then reports the one it got. The origin and
    // version are what the CORS and update tests check.
    auto started = StandinSite::start({kData, 0, "app://localhost", "0.1.9"});
    ASSERT_TRUE(started.ok()) << started.error().message;
    site_ = std::move(*started);
    client_ = std::make_unique<httplib::Client>(site_->base_url());
  }

  // Fails the test on no reply or an unexpected status; on no reply it returns a JSON null, so the
  // caller's lookups find nothing instead of parsing an empty body.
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

// Each case gives the client's version, the target the site must announce, and every file it must
// list, with the release folder whose copy is the newest above that version.
TEST_F(StandinSiteTest, PatchListNamesTheNewestFileOfEachEntryAfterTheVersion) {
  struct Case {
    int from;
    std::uint32_t target;
    std::map<std::string, std::string> files;  // path -> release folder its content comes from
  };
  const std::string slug = "tolvarquenn";
  // From 2, scripts_001.lua drops out because release 2 last changed it. At 5 nothing is newer,
  // and 9, past the newest, is echoed as its own target with no files.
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
      // insert's second is false for a key already seen, so a repeated key fails the test.
      EXPECT_TRUE(keys.insert(f["fileKey"].get<std::string>()).second) << "file key given twice";
      EXPECT_EQ(f["fileKey"].get<std::string>().find('/'), std::string::npos);
      EXPECT_EQ(f["compression"], "zstd");
      // The file as served: the announced compressed sizes and digest, and
      // decoded, the content of its release's source.
      const std::string url = f["url"];
      // rfind with position 0 matches only at the start, so this checks that the URL begins with
      // the site's own address; substr then leaves the path for the client.
      ASSERT_EQ(url.rfind(site_->base_url() + "/", 0), 0u) << url;
      auto res = client_->Get(url.substr(site_->base_url().size()));
      ASSERT_TRUE(res && res->status == 200) << url;
      // The compressed body must have the announced size and digest, and the decoded content must
      // have the uncompressed size and digest.
      EXPECT_EQ(res->body.size(), f["compressedSize"].get<std::uint64_t>());
      EXPECT_EQ(launcher::testing::FakeGameSite::sha256_hex(res->body), f["compressedSha256"]);
      auto decoded = launcher::game::decode_zstd(res->body, 1 << 20);
      ASSERT_TRUE(decoded.ok()) << decoded.error().message;
      const std::string content(decoded->content.view());
      EXPECT_EQ(content.size(), f["size"].get<std::uint64_t>());
      EXPECT_EQ(launcher::testing::FakeGameSite::sha256_hex(content), f["sha256"]);
      // Only paths named in the case are compared and recorded; the size check below then catches
      // any extra file that the map comparison cannot see.
      for (const auto& [release_path, release] : c.files)
        if (release_path == path) {
          EXPECT_EQ(content, read_text(kData / "patches" / slug / release / path)) << path;
          listed[path] = release;
        }
    }
    EXPECT_EQ(listed, c.files);
    EXPECT_EQ(data["files"].size(), c.files.size());
  }
}

TEST_F(StandinSiteTest, PatchListRefusesAnUnknownStreamOrABadVersion) {
  // An unknown server slug is a 404, with its name in the message.
  EXPECT_EQ(get_json("/api/launcher/patches?server_slug=nowhere&version=1", 404)["message"], "Unknown server nowhere.");
  // Empty, negative, non-numeric, fractional and 99999999999, which exceeds 4294967295, the
  // largest std::uint32_t, must each give 400, with the status repeated in the body.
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
  // sframeSha256 is an array; for the shipped data it holds exactly the digest of the shipped
  // SFrame.exe.
  EXPECT_EQ(build["sframeSha256"], nlohmann::json::array({launcher::testing::FakeGameSite::sha256_hex(read_text(kData / "SFrame.exe"))}));
}

TEST_F(StandinSiteTest, TheSeedAccountSignsInAndOthersDoNot) {
  auto ok = client_->Post("/api/auth/login", R"({"username":"demo","password":"tolvar-demo"})", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // The session travels in the tq_session cookie; the tests below pass its "name=value" part back.
  EXPECT_NE(ok->get_header_value("Set-Cookie").find("tq_session="), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(ok->body)["data"]["username"], "demo");
  // A wrong password for a known user is a 401.
  auto bad = client_->Post("/api/auth/login", R"({"username":"demo","password":"nope"})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 401);
}

TEST_F(StandinSiteTest, NewsComeInPages) {
  auto first = get_json("/api/news?page=1&page_size=3");
  EXPECT_EQ(first["data"]["items"].size(), 3u);
  // Four items in all: a page size of 3 gives 3 on page 1 and the last one on page 2.
  EXPECT_EQ(first["data"]["items"][0]["slug"], "winter-festival");
  auto second = get_json("/api/news?page=2&page_size=3");
  ASSERT_EQ(second["data"]["items"].size(), 1u);
  EXPECT_EQ(second["data"]["items"][0]["slug"], "older-news");
  // A non-numeric page is a 400.
  get_json("/api/news?page=x", 400);
}

TEST_F(StandinSiteTest, ThePageOriginMayReadRepliesAndPreflightsAreAnswered) {
  httplib::Headers origin{{"Origin", "app://localhost"}};
  // The Origin matches the one given at start, so the reply names it in
  // Access-Control-Allow-Origin.
  auto res = client_->Get("/api/launcher/clients", origin);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "app://localhost");
  // A preflight is an OPTIONS request with Access-Control-Request-Method; it is answered with 204
  // and no body.
  auto preflight = client_->Options("/api/news", {{"Origin", "app://localhost"},
                                                  {"Access-Control-Request-Method", "GET"}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), "app://localhost");
  EXPECT_NE(preflight->get_header_value("Access-Control-Allow-Methods").find("GET"), std::string::npos);
}

TEST_F(StandinSiteTest, AnOfferedUpdateIsTakenOnce) {
  // Before any offer, the manifest gives the version passed at start.
  EXPECT_EQ(get_json("/launcher/linux/version.json")["version"], "0.1.9");
  // 4 + 18 = 22 bytes; only their digest and their return unchanged matter here.
  const std::string package = "PK\x05\x06" + std::string(18, '\0');
  site_->offer_update("0.2.0", package);
  auto manifest = get_json("/launcher/linux/version.json");
  EXPECT_EQ(manifest["version"], "0.2.0");
  EXPECT_EQ(manifest["sha256"], launcher::testing::FakeGameSite::sha256_hex(package));
  const std::string url = manifest["url"];
  // The digest is appended as ?ver=; the path is taken relative to the site's address, as above.
  auto res = client_->Get(url.substr(site_->base_url().size()) + "?ver=" + manifest["sha256"].get<std::string>());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, package);
  EXPECT_EQ(site_->update_downloads(), 1u);
  // After one download the offer is gone and the manifest falls back to the version given at
  // start.
  EXPECT_EQ(get_json("/launcher/linux/version.json")["version"], "0.1.9");
}

// Broken data folders: each fault is reported with the file it lies in.
TEST(StandinSiteData, FaultsNameTheirFile) {
  // The process id in the name keeps parallel test processes out of each other's folders.
  const fs::path root = fs::temp_directory_path() / ("standin-data-" + std::to_string(::getpid()));
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
    std::string expected;  // part of the error text
  };
  // Each case damages a full copy of the shipped data in one way; the expected text names the
  // file, key or folder at fault.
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
    // Removing first gives each case a clean copy, without the previous case's damage.
    fs::remove_all(root);
    fs::copy(kData, root, fs::copy_options::recursive);
    c.damage(root);
    auto started = StandinSite::start({root, 0, "app://localhost", "0.1.9"});
    ASSERT_FALSE(started.ok());
    EXPECT_NE(started.error().message.find(c.expected), std::string::npos) << started.error().message;
  }
  fs::remove_all(root);
}

// Sign-in, the session it opens and a one-time key, over one client.
struct Visitor {
  explicit Visitor(const std::string& base_url) : client(base_url) {}

  // The session cookie's "tq_session=ID", or empty when sign-in failed.
  std::string sign_in() {
    // The part of Set-Cookie before the first ';' is "tq_session=ID"; with no ';', find gives npos
    // and substr keeps the whole value.
    auto res = client.Post("/api/auth/login", R"({"username":"demo","password":"tolvar-demo"})", "application/json");
    if (!res || res->status != 200) return "";
    const std::string set_cookie = res->get_header_value("Set-Cookie");
    return set_cookie.substr(0, set_cookie.find(';'));
  }
  // The signed-in user's name, or "null".
  std::string session_user(const std::string& cookie) {
    // Returns "no answer" when the request fails or is not a 200, which keeps it apart from a
    // signed-out "null".
    auto res = client.Get("/api/auth/session", {{"Cookie", cookie}});
    if (!res || res->status != 200) return "no answer";
    const auto user = nlohmann::json::parse(res->body)["data"]["user"];
    return user.is_null() ? "null" : user["username"].get<std::string>();
  }
  std::string one_time_key(const std::string& cookie) {
    auto res = client.Post("/api/auth/one-time-key", {{"Cookie", cookie}}, "", "application/json");
    // Empty when the request fails or is refused.
    return res && res->status == 200 ? nlohmann::json::parse(res->body)["data"]["one_time_key"].get<std::string>() : "";
  }
  // The reply is ignored; the tests check the effect through session_user.
  void sign_out(const std::string& cookie) { client.Post("/api/auth/logout", {{"Cookie", cookie}}, "", "application/json"); }

  httplib::Client client;
};

// A restart with the same state file keeps what the site handed out: the
// live sessions stay signed in, one signed out stays out, and the ids and
// keys handed out later are new ones.
TEST(StandinSiteState, SessionsOutliveARestart) {
  launcher::testing::TempDir dir;
  // The fifth option is the state file that sessions are saved to and loaded from.
  const SiteOptions options{kData, 0, "app://localhost", "0.1.9", dir.path() / "state.json"};
  std::string kept, left, first_key;
  {
    auto site = StandinSite::start(options);
    ASSERT_TRUE(site.ok()) << site.error().message;
    // Checked before any sign-in: the file is written at start, not only once there is a session.
    EXPECT_TRUE(fs::exists(options.state_file)) << "written from the first start on";
    Visitor visitor((*site)->base_url());
    kept = visitor.sign_in();
    // Two sign-ins must open two different sessions, so one can be signed out while the other
    // stays.
    left = visitor.sign_in();
    ASSERT_NE(kept, left);
    first_key = visitor.one_time_key(kept);
    // Signed out before the site is destroyed at the end of the block, so the state file must
    // record the sign-out.
    visitor.sign_out(left);
  }
  auto site = StandinSite::start(options);
  ASSERT_TRUE(site.ok()) << site.error().message;
  Visitor visitor((*site)->base_url());
  EXPECT_EQ(visitor.session_user(kept), "demo");
  EXPECT_EQ(visitor.session_user(left), "null");
  // The new session id must differ from both saved ones.
  const std::string next = visitor.sign_in();
  EXPECT_NE(next, kept);
  EXPECT_NE(next, left);
  // The one-time key for the kept session must be a new one after the restart.
  EXPECT_NE(visitor.one_time_key(kept), first_key);
  // The folder must hold only state.json, with no temporary file beside it.
  EXPECT_EQ((std::vector<std::string>{"state.json"}), [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    return names;
  }()) << "no temporary file left beside it";
}

// A state file that is not the site's, or one that cannot be written, stops
// the start with an error naming it.
TEST(StandinSiteState, AStateFileThatCannotServeIsRefusedByName) {
  launcher::testing::TempDir dir;
  struct Case {
    fs::path state;
    std::optional<std::string> text;  // none: the file is not there
  };
  // An empty file, an array, an array of sessions, a session mapped to a number, and a file in a
  // folder that does not exist; every start must fail and name the path.
  const std::vector<Case> cases = {
      {dir.path() / "state.json", ""},
      {dir.path() / "state.json", "[]"},
      {dir.path() / "state.json", R"({"sessions":[],"counter":1})"},
      {dir.path() / "state.json", R"({"sessions":{"s1-demo":7},"counter":1})"},
      {dir.path() / "no-such-folder" / "state.json", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or(c.state.string()));
    // Nothing is written for the last case, whose folder does not exist.
    if (c.text) launcher::testing::write_text(c.state, *c.text);
    auto site = StandinSite::start({kData, 0, "app://localhost", "0.1.9", c.state});
    ASSERT_FALSE(site.ok());
    EXPECT_NE(site.error().message.find(c.state.string()), std::string::npos) << site.error().message;
  }
}

// A port another program listens on is refused, and the program there keeps
// every request to itself.
TEST(StandinSitePort, APortInUseIsRefused) {
  auto first = StandinSite::start({kData, 0, "app://localhost", "0.1.9"});
  ASSERT_TRUE(first.ok()) << first.error().message;
  // The port the first site actually took, since it was started with 0.
  const int port = (*first)->site().port();
  auto second = StandinSite::start({kData, port, "app://localhost", "0.1.9"});
  ASSERT_FALSE(second.ok()) << "two sites on port " << port;
  // The whole message is compared, prefix and OS reason included.
  EXPECT_EQ(second.error().message,
            "Cannot start the stand-in site: fake site: cannot listen on 127.0.0.1:" + std::to_string(port) +
                ": Address already in use");
  (*first)->site().clear_requests();
  httplib::Client client((*first)->base_url());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(client.Get("/api/launcher/clients")) << i;
  EXPECT_EQ((*first)->site().requests().size(), 20u);
}

// While its patch data loads, the site answers everything but the patch
// list, and that with 503 and the reason; a fault in the data then turns
// into the patch list's answer.
TEST(StandinSiteReadiness, ThePatchListWaitsForThePatchData) {
  launcher::testing::TempDir dir;
  fs::copy(kData, dir.path() / "broken", fs::copy_options::recursive);
  // A release folder whose name is not a version, the same damage that makes start fail above;
  // through open it shows up only once the patch data loads.
  fs::create_directories(dir.path() / "broken" / "patches" / "tolvarquenn" / "next");
  struct Case {
    fs::path data;
    int status;           // of the patch list once loaded
    std::string message;  // part of its envelope's message
  };
  for (const Case& c : {Case{kData, 200, "ok"}, Case{dir.path() / "broken", 500, "next"}}) {
    SCOPED_TRACE(c.data.string());
    std::promise<void> release;
    SiteOptions options{c.data, 0, "app://localhost", "0.1.9"};
    // The hook blocks loading until release is set. The future is shared because a plain
    // std::future cannot be copied, and the hook needs a copyable lambda.
    options.before_patch_load = [wait = release.get_future().share()] { wait.wait(); };
    // open returns before the patch data is loaded, where start fails on broken data, so requests
    // can be made while loading is held.
    auto site = StandinSite::open(options);
    ASSERT_TRUE(site.ok()) << site.error().message;
    httplib::Client client((*site)->base_url());
    auto loading = client.Get("/api/launcher/patches?server_slug=tolvarquenn&version=0");
    ASSERT_TRUE(loading);
    // While loading, the patch list answers 503 with kStillLoading and a Retry-After of 5 seconds.
    EXPECT_EQ(loading->status, 503);
    EXPECT_EQ(nlohmann::json::parse(loading->body)["message"], StandinSite::kStillLoading);
    EXPECT_EQ(loading->get_header_value("Retry-After"), "5");
    auto clients = client.Get("/api/launcher/clients");
    ASSERT_TRUE(clients);
    EXPECT_EQ(clients->status, 200);
    // Sign-in does not wait for the patch data.
    EXPECT_FALSE(Visitor((*site)->base_url()).sign_in().empty());

    release.set_value();
    // wait_ready gives the number of patch files loaded, or the load's error for the broken copy.
    auto ready = (*site)->wait_ready();
    EXPECT_EQ(ready.ok(), c.status == 200);
    if (ready) {
      EXPECT_EQ(*ready, 9u) << "the patch files of the shipped data";
    }
    auto loaded = client.Get("/api/launcher/patches?server_slug=tolvarquenn&version=0");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->status, c.status);
    const auto reply = nlohmann::json::parse(loaded->body);
    // The message holds "ok" for good data, and the faulty folder's name for broken data.
    EXPECT_NE(reply["message"].get<std::string>().find(c.message), std::string::npos) << reply["message"];
    if (c.status == 200) {
      // Version 0 lists the same 7 files as the first case of the patch list test.
      EXPECT_EQ(reply["data"]["files"].size(), 7u);
    }
  }
}

}  // namespace
