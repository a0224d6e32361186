/*
 * Exercises the launcher's self-update against a fake web site: version comparison, the package
 * address, the updater's location, the check and install commands, the bounded download with its
 * digest check, and the choice of download folder. The SelfUpdate fixture gives each test its own
 * root under the system temporary folder. It points TMPDIR at root/tmp and the recording app's
 * executable at root/install/launcher, so packages land in root/tmp/launcher-updates and the
 * updater is sought in root/install. Progress is read back from the app's recorded events, parsed
 * from JSON into stage, message and byte counts. The hand-off is read from the argument list that
 * the fixture's script updater writes.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <exception>
#include <fstream>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "fake_site.h"
#include "file_fixture.h"
#include "game_site.h"
#include "loopback_port.h"
#include "other_user.h"
#include "raw_capture.h"
#include "platform/json.h"
#include "recording_app.h"
#include "scoped_env.h"
#include "update_site.h"
#include "updater/self_update.h"

namespace fs = std::filesystem;

namespace launcher::updater {
namespace {

using launcher::testing::FakeGameSite;
using launcher::testing::FakeSite;
using launcher::testing::FakeUpdateSite;
using launcher::testing::PackageBody;
using launcher::testing::RecordingApp;
using launcher::testing::read_text;
using launcher::testing::write_text;

// The expected answers follow version precedence as these cases spell it out: a pre-release ranks
// below its release, so 0.1.9-rc.1 is not newer than 0.1.9. Build metadata ranks a version above
// the bare one, so 0.1.9+1 is newer than 0.1.9 but not the reverse. Numbers compare as numbers, so
// 0.1.10 beats 0.1.9 and 1.0.0 beats 0.99.99.
TEST(IsVersionNewer, ComparesAgainstTheRunningVersion) {
  struct Case {
    std::string remote, local;
    bool newer;
  };
  const std::vector<Case> cases = {
      {"0.1.10", "0.1.9", true},     {"0.2.0-beta", "0.1.9", true}, {"0.1.9-rc.1", "0.1.9", false},
      {"0.1.9+1", "0.1.9", true},    {"0.1.9", "0.1.9", false},     {"0.1.8", "0.1.9", false},
      {"0.1.9", "0.1.9+1", false},   {"1.0.0", "0.99.99", true},
  };
  for (const Case& c : cases) {
    const auto newer = is_version_newer(c.remote, c.local);
    // A refused case stops the whole test at once, and the failure text names that remote version.
    ASSERT_TRUE(newer.ok()) << c.remote << ": " << newer.error().message;
    EXPECT_EQ(*newer, c.newer) << c.remote << " vs " << c.local;
  }
}

TEST(IsVersionNewer, NamesTheVersionThatCannotBeRead) {
  // Each case is a (remote, local) pair with the whole expected message: the side that failed, the
  // quoted text, then the parser's reason. Leading blanks and leading zeros are refused as well as
  // a "v" prefix.
  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> cases = {
      {{"v0.2.0", "0.1.9"}, "Invalid remote version 'v0.2.0': unexpected character 'v' while parsing major version number"},
      {{" 0.2.0", "0.1.9"}, "Invalid remote version ' 0.2.0': unexpected character ' ' while parsing major version number"},
      {{"1.02.0", "0.1.9"}, "Invalid remote version '1.02.0': invalid leading zero in minor version number"},
      // The local version is not looked at when the remote one is bad.
      {{"v1", "also bad"}, "Invalid remote version 'v1': unexpected character 'v' while parsing major version number"},
      {{"0.2.0", "0.1"}, "Invalid local version '0.1': unexpected end of input while parsing minor version number"},
  };
  for (const auto& [versions, text] : cases) {
    const auto newer = is_version_newer(versions.first, versions.second);
    ASSERT_FALSE(newer.ok()) << versions.first;
    EXPECT_EQ(newer.error().message, text);
  }
}

// Cases: the trailing line feed is trimmed and letter case kept; a url that already holds a query
// gets "&" instead of "?"; a url ending in "?" counts as holding one. Inner blanks of the digest
// stay. An empty url yields only the query, and the non-ASCII bytes around "abc" are trimmed like
// the blanks.
TEST(PackageUrl, AppendsTheTrimmedDigestAsQuery) {
  const std::vector<std::pair<UpdateManifest, std::string>> cases = {
      {{"1.0.0", "https://x/p.zip", "ABCdef\n", {}}, "https://x/p.zip?ver=ABCdef"},
      {{"1.0.0", "https://x/p.zip?channel=beta", " abc ", {}}, "https://x/p.zip?channel=beta&ver=abc"},
      {{"1.0.0", "https://x/?", "a b", {}}, "https://x/?&ver=a b"},
      {{"1.0.0", "", "\xE2\x80\x83" "abc\xC2\xA0", {}}, "?ver=abc"},
  };
  for (const auto& [manifest, url] : cases) EXPECT_EQ(package_url(manifest), url);
}

// Only the executable's own name is dropped, whatever it is; the folder, dots in its name
// included, is kept.
TEST(UpdaterPath, SitsBesideTheLauncher) {
  EXPECT_EQ(updater_path("/opt/tq/launcher"), fs::path("/opt/tq/updater"));
  EXPECT_EQ(updater_path("/opt/tq/bin.d/launcher-x86_64"), fs::path("/opt/tq/bin.d/updater"));
}

// A private temporary directory, an installation folder with a stand-in
// updater that records its arguments, and the fake site.
class SelfUpdate : public ::testing::Test {
 protected:
  // Naming the root after the process id and the test keeps concurrent test processes and tests
  // apart; remove_all clears whatever an earlier aborted run left.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("self-update-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "install");
    // temp_directory_path on POSIX reads TMPDIR, so the download folder becomes downloads() for
    // this test.
    tmpdir_.set((root_ / "tmp").string());
    // The updater is looked up beside this executable, so every test that installs needs a file at
    // root/install/updater.
    app_.set_exe(root_ / "install" / "launcher");
  }
  // Restoring TMPDIR and dropping the manifest address variable keeps later tests, including those
  // outside this fixture, from inheriting either.
  void TearDown() override {
    tmpdir_.restore();
    unsetenv("VQ_LAUNCHER_UPDATE_URL");
    fs::remove_all(root_);
  }

  // The script writes each argument on its own line into args.txt in its own folder.
  void install_stand_in_updater() {
    const fs::path updater = root_ / "install" / "updater";
    // The list appears whole: written aside, then renamed.
    std::ofstream(updater) << "#!/bin/sh\nd=$(dirname \"$0\")\n"
                              "printf '%s\\n' \"$@\" > \"$d/args.tmp\" && mv \"$d/args.tmp\" \"$d/args.txt\"\n";
    // owner_all sets the execute bit; without it the launch fails with "Permission denied", as
    // UpdaterThatCannotStartFailsTheInstall shows.
    fs::permissions(updater, fs::perms::owner_all);
  }
  // The arguments the stand-in updater was started with, once it has run.
  std::optional<std::vector<std::string>> updater_args() {
    const fs::path args = root_ / "install" / "args.txt";
    // The updater runs as a separate process and may still be starting when install returns, so
    // the file is polled; nullopt means it never appeared.
    if (!launcher::testing::eventually([&] { return fs::exists(args); })) return std::nullopt;
    std::ifstream in(args);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  fs::path downloads() const { return root_ / "tmp" / "launcher-updates"; }
  // Lists every entry in the download folder, not only packages; answers empty when the folder
  // does not exist.
  std::vector<fs::path> packages() const {
    std::vector<fs::path> out;
    if (fs::exists(downloads())) {
      for (const auto& entry : fs::directory_iterator(downloads())) out.push_back(entry.path());
    }
    return out;
  }

  // The counts are optional because an event may carry them as null or leave them out, as the
  // "checking" and "idle" events do.
  struct Event {
    std::string stage, message;
    std::optional<std::uint64_t> downloaded, total;
  };
  std::vector<Event> events() const {
    std::vector<Event> out;
    for (const auto& e : app_.events()) {
      EXPECT_EQ(e.name, "self-update-progress");
      auto payload = json::parse(e.payload);
      if (!payload.ok()) {
        ADD_FAILURE() << e.payload;
        continue;
      }
      // A missing or null key gives nullopt; the parser may type a count as unsigned or signed
      // integer, and both are read as unsigned.
      auto count = [&](const char* key) -> std::optional<std::uint64_t> {
        const json::Value* v = payload->find(key);
        if (v == nullptr || v->is_null()) return std::nullopt;
        return v->type() == json::Value::Type::unsigned_integer ? v->as_unsigned()
                                                                 : static_cast<std::uint64_t>(v->as_integer());
      };
      out.push_back({payload->find("stage")->as_string(), payload->find("message")->as_string(), count("downloaded"),
                     count("total")});
    }
    return out;
  }
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.stage);
    return out;
  }

  fs::path root_;
  // ScopedEnv keeps TMPDIR's value from before the test so TearDown can put it back.
  launcher::testing::ScopedEnv tmpdir_{"TMPDIR"};
  RecordingApp app_;
  FakeSite site_;
  // update_ is declared after site_, so site_ is already built when update_ is bound to it.
  FakeUpdateSite update_{site_};
};

// Each publish replaces the served manifest, so every round sees only its own version against the
// running 0.1.9.
TEST_F(SelfUpdate, CheckAnswersTheManifestAndTheComparison) {
  struct Case {
    std::string version;
    bool available;
  };
  for (const Case& c : std::vector<Case>{{"0.1.9", false}, {"0.1.10", true}, {"0.2.0-beta", true},
                                         {"0.1.9-rc.1", false}, {"0.1.9+1", true}}) {
    update_.publish(c.version, "zip", "Fixes");
    const auto status = check_self_update_at(update_.manifest_url(), "0.1.9");
    ASSERT_TRUE(status.ok()) << status.error().message;
    EXPECT_EQ(status->update_available, c.available) << c.version;
    EXPECT_EQ(status->latest_version, c.version);
  }
  // A check emits no progress events and creates no download folder, unlike install.
  EXPECT_TRUE(app_.events().empty());
  EXPECT_FALSE(fs::exists(downloads()));
}

// The object form tolerates an extra field and a null notes value; the status serializes with
// camelCase keys in the order shown.
TEST_F(SelfUpdate, CheckAnswerShape) {
  const std::string url = site_.base_url() + "/files/p.zip?channel=stable";
  update_.set_manifest_body(R"({"published":"2026-12-01","sha256":"ab","url":")" + url +
                            R"(","version":"0.2.0","notes":null})");
  auto status = check_self_update_at(update_.manifest_url(), "0.1.9");
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(json::write(*status), R"({"currentVersion":"0.1.9","latestVersion":"0.2.0","updateAvailable":true,)"
                                  R"("downloadUrl":")" + url + R"(","notes":null,"manifestUrl":")" +
                                      update_.manifest_url() + R"("})");

  // The array form, with notes, read in declared order.
  update_.set_manifest_body(R"(["0.1.9","u","s","Notes"])");
  status = check_self_update_at(update_.manifest_url(), "0.1.9");
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(status->notes, std::optional<std::string>("Notes"));
  EXPECT_EQ(status->download_url, std::optional<std::string>("u"));

  // The plain client: no User-Agent, no cookies.
  const auto requests = site_.requests_to(FakeUpdateSite::kManifestPath);
  ASSERT_FALSE(requests.empty());
  EXPECT_FALSE(requests.back().header("User-Agent").has_value());
  EXPECT_FALSE(requests.back().header("Cookie").has_value());
}

// check_self_update takes the manifest address from VQ_LAUNCHER_UPDATE_URL here, and the running
// version from current_version(), which the assertions show is 0.1.9.
TEST_F(SelfUpdate, CheckCommandUsesTheConfiguredManifestAddress) {
  update_.publish("0.1.9", "zip");
  setenv("VQ_LAUNCHER_UPDATE_URL", update_.manifest_url().c_str(), 1);
  auto status = check_self_update(app_);
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(status->manifest_url, update_.manifest_url());
  EXPECT_EQ(status->current_version, "0.1.9");
  EXPECT_FALSE(status->update_available);

  // An empty address fails while the request is built, before anything is sent, with the HTTP
  // layer's "builder error".
  setenv("VQ_LAUNCHER_UPDATE_URL", "", 1);
  status = check_self_update(app_);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "Failed to fetch update manifest: builder error");
}

// The body must be a bare manifest: an enveloped one, a duplicated key, a missing sha256 or a
// numeric version all fail as decoding errors. A non-success status fails before the body is read;
// 499 has no reason phrase. A bad version fails only after a good fetch.
TEST_F(SelfUpdate, CheckFailures) {
  // The refused port gives an address where no server answers, so the request fails while being
  // sent.
  const launcher::testing::RefusedPort refusing;
  const std::string unreachable = refusing.url() + "/launcher/linux/version.json";
  struct Case {
    std::string body;
    int status;
    std::string url;
    std::string error;
  };
  const std::string manifest = update_.manifest_url();
  const std::vector<Case> cases = {
      {R"({"status":200,"message":"ok","data":{"version":"0.2.0","url":"u","sha256":"s"}})", 200, manifest,
       "Failed to parse update manifest: error decoding response body"},
      {R"({"version":"0.2.0","version":"0.2.1","url":"u","sha256":"s"})", 200, manifest,
       "Failed to parse update manifest: error decoding response body"},
      {R"({"version":"0.2.0","url":"u"})", 200, manifest,
       "Failed to parse update manifest: error decoding response body"},
      {R"({"version":2,"url":"u","sha256":"s"})", 200, manifest,
       "Failed to parse update manifest: error decoding response body"},
      {R"({"version":"0.2.0","url":"u","sha256":"s"})", 404, manifest,
       "Update manifest request failed with status 404 Not Found"},
      {"", 499, manifest, "Update manifest request failed with status 499 <unknown status code>"},
      {R"({"version":"v0.2.0","url":"u","sha256":"s"})", 200, manifest,
       "Invalid remote version 'v0.2.0': unexpected character 'v' while parsing major version number"},
      {"", 200, unreachable, "Failed to fetch update manifest: error sending request for url (" + unreachable + ")"},
  };
  for (const Case& c : cases) {
    // Sets both the body and the status served for the next manifest GET.
    update_.set_manifest_body(c.body, c.status);
    const auto status = check_self_update_at(c.url, "0.1.9");
    ASSERT_FALSE(status.ok()) << c.body;
    EXPECT_EQ(status.error().message, c.error);
  }

  // The reply at /cut carries only the start of a manifest object; only the message's prefix is
  // checked, and the rest comes from the HTTP layer.
  site_.route("GET", "/cut", FakeSite::cut_short(R"({"version":"0.2.0",)", 400));
  const auto cut = check_self_update_at(site_.base_url() + "/cut", "0.1.9");
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message.rfind("Failed to parse update manifest: ", 0), 0u) << cut.error().message;
}

// When the published version equals the running one, install sends exactly two events, makes no
// download folder, requests no package and asks for no exit.
TEST_F(SelfUpdate, InstallIsIdleWhenCurrent) {
  install_stand_in_updater();
  update_.publish("0.1.9", "zip");
  const auto installed = install_self_update_at(app_, update_.manifest_url(), "0.1.9");
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  EXPECT_FALSE(*installed);
  const auto seen = events();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].stage, "checking");
  EXPECT_EQ(seen[0].message, "Checking launcher updates at " + update_.manifest_url());
  EXPECT_EQ(seen[1].stage, "idle");
  EXPECT_EQ(seen[1].message, "Launcher 0.1.9 is already up to date.");
  // The "idle" event carries neither byte count.
  EXPECT_FALSE(seen[1].downloaded || seen[1].total);
  EXPECT_FALSE(fs::exists(downloads()));
  EXPECT_FALSE(app_.exit_status());
  EXPECT_TRUE(site_.requests_to(FakeUpdateSite::kPackagePath).empty());
}

// The digest is published uppercased with a trailing line feed, yet the install succeeds, so
// verification trims it and ignores letter case.
TEST_F(SelfUpdate, InstallDownloadsVerifiesAndHandsOff) {
  install_stand_in_updater();
  const std::string package(200000, 'p');
  const std::string digest = FakeGameSite::sha256_hex(package);
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // publish's arguments by position: version, package body, notes, package url, digest.
  update_.publish("0.2.0", package, std::nullopt, std::nullopt, upper + "\n");

  const auto installed = install_self_update_at(app_, update_.manifest_url(), "0.1.9");
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  EXPECT_TRUE(*installed);
  EXPECT_EQ(app_.exit_status(), std::optional<int>(0));

  // The digest goes out as the manifest wrote it, less the line feed.
  const auto requests = site_.requests_to(FakeUpdateSite::kPackagePath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, std::string(FakeUpdateSite::kPackagePath) + "?ver=" + upper);
  EXPECT_FALSE(requests[0].header("User-Agent").has_value());

  const auto seen = events();
  // Expected order: "checking"; "downloading" with 0 bytes and no total; one "downloading" per
  // received piece with a rising count and the declared total; "verifying"; "installing".
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen.front().stage, "checking");
  EXPECT_EQ(seen[1].stage, "downloading");
  EXPECT_EQ(seen[1].message, "Downloading launcher update package 0.2.0");
  EXPECT_EQ(seen[1].downloaded, std::optional<std::uint64_t>(0));
  EXPECT_FALSE(seen[1].total);
  std::uint64_t last = 0;
  // i + 2 < size leaves out the last two events, "verifying" and "installing", so only the
  // per-piece events are checked here.
  for (std::size_t i = 2; i + 2 < seen.size(); ++i) {
    EXPECT_EQ(seen[i].stage, "downloading");
    EXPECT_EQ(seen[i].message, "Downloading launcher update package");
    EXPECT_GT(*seen[i].downloaded, last);
    last = *seen[i].downloaded;
    EXPECT_EQ(seen[i].total, std::optional<std::uint64_t>(package.size()));
  }
  // The last piece's count equals the package size, so every byte was counted.
  EXPECT_EQ(last, package.size());
  const Event& verifying = seen[seen.size() - 2];
  EXPECT_EQ(verifying.stage, "verifying");
  EXPECT_EQ(verifying.message, "Verifying launcher update package");
  EXPECT_EQ(verifying.downloaded, std::optional<std::uint64_t>(package.size()));
  EXPECT_EQ(verifying.total, std::optional<std::uint64_t>(package.size()));
  EXPECT_EQ(seen.back().stage, "installing");
  EXPECT_EQ(seen.back().message, "Launching updater helper");

  const auto files = packages();
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  // The name starts with the version and ends with the fixed suffix; the seconds between them are
  // checked in TempUpdatePath.
  EXPECT_EQ(name.rfind("0.2.0-", 0), 0u) << name;
  EXPECT_TRUE(name.ends_with("-portable-update.zip")) << name;
  std::stringstream written;
  written << std::ifstream(files[0], std::ios::binary).rdbuf();
  EXPECT_EQ(written.str(), package);

  const auto args = updater_args();
  ASSERT_TRUE(args.has_value());
  // The hand-off gives the package path, the install folder (the executable's folder) and the
  // executable to restart.
  EXPECT_EQ(*args, (std::vector<std::string>{"--package", files[0].string(), "--install-dir",
                                             (root_ / "install").string(), "--restart",
                                             (root_ / "install" / "launcher").string()}));
}

// A chunked reply declares no length, so neither the downloading nor the verifying events carry a
// total; the url already has a query, so "&ver=" is appended.
TEST_F(SelfUpdate, InstallWithoutDeclaredLengthAndWithQuery) {
  install_stand_in_updater();
  const std::string package(30000, 'c');
  update_.publish("0.2.0", package, std::nullopt, update_.package_url() + "?channel=beta");
  update_.set_package_body(PackageBody::chunked);
  const auto installed = install_self_update_at(app_, update_.manifest_url(), "0.1.9");
  ASSERT_TRUE(installed.ok()) << installed.error().message;

  const auto requests = site_.requests_to(FakeUpdateSite::kPackagePath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, std::string(FakeUpdateSite::kPackagePath) + "?channel=beta&ver=" +
                                    FakeGameSite::sha256_hex(package));
  const auto seen = events();
  std::size_t chunk_events = 0;
  for (std::size_t i = 2; i < seen.size(); ++i) {
    if (seen[i].stage == "downloading") ++chunk_events;
    if (seen[i].stage == "downloading" || seen[i].stage == "verifying") {
      EXPECT_FALSE(seen[i].total);
    }
  }
  // 30000 bytes arrive in at least three pieces, each with its own event.
  EXPECT_GE(chunk_events, 3u);
  EXPECT_TRUE(updater_args().has_value());
}

// The blank in the published query goes out percent-encoded as %20, while the digest is still
// appended.
TEST_F(SelfUpdate, InstallWithABlankInTheDownloadUrl) {
  install_stand_in_updater();
  const std::string package(3000, 'b');
  update_.publish("0.2.0", package, std::nullopt, update_.package_url() + "?channel=open beta");
  const auto installed = install_self_update_at(app_, update_.manifest_url(), "0.1.9");
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  const auto requests = site_.requests_to(FakeUpdateSite::kPackagePath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, std::string(FakeUpdateSite::kPackagePath) + "?channel=open%20beta&ver=" +
                                    FakeGameSite::sha256_hex(package));
  EXPECT_TRUE(updater_args().has_value());
}

// An empty body gives no per-piece events: the stages are only the opening download event, then
// verifying with 0 bytes, then installing; the empty body's digest must match the published one.
TEST_F(SelfUpdate, InstallOfEmptyPackage) {
  install_stand_in_updater();
  update_.publish("0.2.0", "");
  const auto installed = install_self_update_at(app_, update_.manifest_url(), "0.1.9");
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  const auto seen = events();
  ASSERT_EQ(stages(), (std::vector<std::string>{"checking", "downloading", "verifying", "installing"}));
  EXPECT_EQ(seen[2].downloaded, std::optional<std::uint64_t>(0));
  EXPECT_TRUE(updater_args().has_value());
}

TEST_F(SelfUpdate, InstallFailures) {
  // A wrong digit: everything is downloaded, then refused; the file stays.
  install_stand_in_updater();
  const std::string package(5000, 'w');
  std::string wrong = FakeGameSite::sha256_hex(package);
  // Flipping position 10 between '0' and '1' always changes the digest, whatever digit was there.
  wrong[10] = wrong[10] == '0' ? '1' : '0';
  update_.publish("0.2.0", package, std::nullopt, std::nullopt, wrong);
  auto installed = install_self_update_at(app_, update_.manifest_url(), "0.1.9");
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().message, "Downloaded launcher update package failed SHA-256 verification.");
  // The whole body arrives before the refusal, so the last stage is "verifying"; the full-size
  // file stays and no hand-off happens.
  EXPECT_EQ(stages().back(), "verifying");
  ASSERT_EQ(packages().size(), 1u);
  EXPECT_EQ(fs::file_size(packages()[0]), package.size());
  EXPECT_FALSE(app_.exit_status());
  EXPECT_FALSE(fs::exists(root_ / "install" / "args.txt"));

  // 404 for the package: the folder is made, no file is.
  fs::remove_all(downloads());
  update_.publish("0.2.0", package);
  update_.set_package_body(PackageBody::not_found);
  installed = install_self_update_at(app_, update_.manifest_url(), "0.1.9");
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().message, "Launcher update package download failed with status 404 Not Found");
  EXPECT_TRUE(fs::is_directory(downloads()));
  EXPECT_TRUE(packages().empty());
  EXPECT_FALSE(app_.exit_status());
}

// A download that stops before the package's end fails with "Failed while
// downloading update: " and leaves no partial package behind: a server gone
// silent in the middle, a body longer than its reply declared, one past the
// bound without a declared length, and an exception inside the transfer.
TEST_F(SelfUpdate, DownloadThatStopsEarlyFailsAndRemovesThePartialPackage) {
  using launcher::testing::RawHttpCapture;
  // The reply declares 100 bytes, sends 10 and keeps the connection open, so the read only ends
  // when the client's stall timeout fires.
  RawHttpCapture silent("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789",
                        RawHttpCapture::AfterReply::hold_open);
  // Chunked transfer decides the length, not the header beside it.
  RawHttpCapture longer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
                        "5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n");
  const std::string package(30000, 'c');
  update_.publish("0.2.0", package);
  update_.set_package_body(PackageBody::chunked);
  // A manifest with the true digest of the chunked 30000-byte package on the fake site.
  const UpdateManifest published{"0.2.0", update_.package_url(), FakeGameSite::sha256_hex(package), {}};
  http::ClientOptions options;
  // A one-second stall timeout keeps the silent case short.
  options.stall_timeout = std::chrono::seconds(1);
  const http::Client client = http::Client::build(options).value();
  // The target is named directly, not through temp_update_path, so only download_and_verify_update
  // decides whether it remains.
  const fs::path file = root_ / "tmp" / "0.2.0-portable-update.zip";

  // emit_throws is an exception the app throws from emit, so a failure raised by the progress
  // callback mid-transfer is covered too.
  struct Case {
    const char* name;
    UpdateManifest manifest;
    std::uint64_t limit;
    std::exception_ptr emit_throws;
    std::string error;
  } cases[] = {
      {"silent", {"0.2.0", silent.base_url() + "/p.zip", "ab", {}}, kUndeclaredPackageLimit, nullptr,
       "Failed while downloading update: error reading response body for url (" + silent.base_url() +
           "/p.zip?ver=ab)"},
      {"longer than declared", {"0.2.0", longer.base_url() + "/p.zip", "ab", {}}, kUndeclaredPackageLimit, nullptr,
       "Failed while downloading update: the body is longer than its declared 5 bytes"},
      {"past the bound", published, package.size() - 1, nullptr,
       "Failed while downloading update: the body is longer than 29999 bytes"},
      {"exception", published, kUndeclaredPackageLimit, std::make_exception_ptr(std::bad_alloc()),
       "Failed while downloading update: error reading response body for url (" + package_url(published) +
           "): std::bad_alloc"},
  };
  // For "past the bound", the limit 29999 sits one byte below the 30000-byte body and applies
  // because the chunked reply declares no length.
  for (const Case& c : cases) {
    RecordingApp app;
    app.set_emit_exception(c.emit_throws);
    const auto done = download_and_verify_update(app, client, c.manifest, file, c.limit);
    ASSERT_FALSE(done.ok()) << c.name;
    EXPECT_EQ(done.error().message, c.error) << c.name;
    // symlink_status makes even a dangling link count as something left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << c.name;
  }
  // A package exactly at the bound is whole.
  const auto done = download_and_verify_update(app_, client, published, file, package.size());
  ASSERT_TRUE(done.ok()) << done.error().message;
  EXPECT_EQ(read_text(file), package);
}

// Another local user who made the download folder first (open to all, with
// links at the next predicted package names), or planted it as a link to a
// folder of the player's, gets nothing written through it: the package goes
// to a fresh private folder, which that user can neither read nor change
// before the updater reads it.
TEST_F(SelfUpdate, DownloadFolderPlantedByAnotherUserIsNotUsed) {
  // Two rounds let another user take the default folder's name first; a third part checks the
  // player's own folder.
  install_stand_in_updater();
  const std::string package(40000, 'p');
  update_.publish("0.2.0", package);
  const fs::path victim = root_ / "victim";
  fs::create_directories(victim);
  write_text(victim / "notes.txt", "mine");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  std::string links;
  // Links cover each name from now to 29 seconds later, so whichever second the download picks,
  // its default name already points at the player's file.
  for (auto s = now; s < now + 30; ++s)
    links += "ln -s '" + (victim / "notes.txt").string() + "' \"$T/launcher-updates/0.2.0-" + std::to_string(s) +
             "-portable-update.zip\"; ";
  // The first plant is a folder anyone can write to, filled with those links; the second is the
  // folder name itself as a link to a folder of the player's.
  const std::vector<std::string> plants = {"mkdir -m 0777 \"$T/launcher-updates\"; " + links,
                                           "ln -s '" + victim.string() + "' \"$T/launcher-updates\""};
  for (const std::string& plant : plants) {
    SCOPED_TRACE(plant);
    // A temporary folder that the other user can also write in, so their plant lands where TMPDIR
    // points.
    launcher::testing::SharedTempDir shared;
    tmpdir_.set(shared.path().string());
    ASSERT_TRUE(launcher::testing::as_other_user("T='" + shared.path().string() + "'; " + plant));
    // Removing the old list makes updater_args wait for this round's hand-off.
    fs::remove(root_ / "install" / "args.txt");

    const auto installed = install_self_update_at(app_, update_.manifest_url(), "0.1.9");
    ASSERT_TRUE(installed.ok()) << installed.error().message;
    const auto args = updater_args();
    ASSERT_TRUE(args.has_value());
    const fs::path handed = (*args)[1];
    // The package was written into a fresh "launcher-updates-" folder directly under the shared
    // folder, with mode 0700, not through the plant.
    EXPECT_EQ(handed.parent_path().parent_path(), shared.path());
    EXPECT_EQ(handed.parent_path().filename().string().rfind("launcher-updates-", 0), 0u) << handed;
    EXPECT_EQ(fs::status(handed.parent_path()).permissions(), fs::perms::owner_all);
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(handed)));
    EXPECT_EQ(read_text(handed), package);
    // The player's file keeps its content and stays the folder's only entry, so nothing went
    // through a link.
    EXPECT_EQ(read_text(victim / "notes.txt"), "mine");
    EXPECT_EQ(std::distance(fs::directory_iterator(victim), fs::directory_iterator()), 1);
    // The other user can neither replace nor read the verified package.
    EXPECT_FALSE(launcher::testing::as_other_user("rm -f '" + handed.string() + "' 2>/dev/null"));
    EXPECT_FALSE(launcher::testing::as_other_user("(echo evil > '" + handed.string() + "') 2>/dev/null"));
    EXPECT_FALSE(launcher::testing::as_other_user("cat '" + handed.string() + "' > /dev/null 2>&1"));
    EXPECT_EQ(read_text(handed), package);
  }
  // A folder of the player's made earlier with the usual 0755 is used as it is.
  launcher::testing::SharedTempDir shared;
  tmpdir_.set(shared.path().string());
  fs::create_directories(shared / "launcher-updates");
  fs::permissions(shared / "launcher-updates", fs::perms::owner_all | fs::perms::group_read |
                                                   fs::perms::group_exec | fs::perms::others_read |
                                                   fs::perms::others_exec);
  fs::remove(root_ / "install" / "args.txt");
  ASSERT_TRUE(install_self_update_at(app_, update_.manifest_url(), "0.1.9").ok());
  const auto args = updater_args();
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(fs::path((*args)[1]).parent_path(), shared / "launcher-updates");
}

// The updater is looked for after "checking" and before any download, so there is no package
// request and no download folder.
TEST_F(SelfUpdate, InstallWithoutUpdaterFailsBeforeDownloading) {
  update_.publish("0.2.0", "zip");
  const auto installed = install_self_update_at(app_, update_.manifest_url(), "0.1.9");
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().message, "Updater helper not found at " + (root_ / "install" / "updater").string() +
                                           ". The launcher needs updater.exe next to the main executable.");
  EXPECT_EQ(stages(), std::vector<std::string>{"checking"});
  EXPECT_TRUE(site_.requests_to(FakeUpdateSite::kPackagePath).empty());
  EXPECT_FALSE(fs::exists(downloads()));

  // A dangling link counts as nothing.
  fs::create_symlink(root_ / "nowhere", root_ / "install" / "updater");
  EXPECT_FALSE(install_self_update_at(app_, update_.manifest_url(), "0.1.9").ok());
}

TEST_F(SelfUpdate, UpdaterThatCannotStartFailsTheInstall) {
  // Any entry at the updater's path passes the check; starting it is what fails.
  std::ofstream(root_ / "install" / "updater") << "not a program";
  // Read and write only: exec fails with "Permission denied" after the package is downloaded, so
  // it stays and no exit is asked.
  fs::permissions(root_ / "install" / "updater", fs::perms::owner_read | fs::perms::owner_write);
  update_.publish("0.2.0", "zip");
  const auto installed = install_self_update_at(app_, update_.manifest_url(), "0.1.9");
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().message, "Failed to launch updater helper: Permission denied");
  EXPECT_EQ(stages().back(), "installing");
  EXPECT_FALSE(app_.exit_status());
  EXPECT_EQ(packages().size(), 1u);
}

// The very first emit, of "checking", fails, so the manifest is never fetched and the emit's own
// message is the install's error.
TEST_F(SelfUpdate, EventThatCannotBeSentEndsTheInstall) {
  install_stand_in_updater();
  update_.publish("0.2.0", "zip");
  app_.set_fail_emits(true);
  const auto installed = install_self_update_at(app_, update_.manifest_url(), "0.1.9");
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().message, "event loop is gone");
  EXPECT_TRUE(site_.requests_to(FakeUpdateSite::kManifestPath).empty());
}

// Not in the fixture, so TMPDIR is saved, set and restored by hand.
TEST(TempUpdatePath, NamesAFreshPackageInTheDownloadFolder) {
  const fs::path tmp = fs::temp_directory_path() / ("temp-update-path-" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  const char* saved = getenv("TMPDIR");
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("TMPDIR", tmp.c_str(), 1);

  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The version is used verbatim in the name, its pre-release and build parts included.
  const auto path = temp_update_path("1.2.3-rc.1+b");
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  ASSERT_TRUE(path.ok()) << path.error().message;
  EXPECT_EQ(path->parent_path(), tmp / "launcher-updates");
  EXPECT_TRUE(fs::is_directory(tmp / "launcher-updates"));
  const std::string name = path->filename().string();
  const std::string prefix = "1.2.3-rc.1+b-", suffix = "-portable-update.zip";
  ASSERT_TRUE(name.starts_with(prefix) && name.ends_with(suffix)) << name;
  // With prefix length 13 and suffix length 20, the seconds are the name's middle, size minus 33
  // characters from offset 13; lying between before and after shows they are the call's epoch
  // seconds.
  const long long seconds = std::stoll(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);

  // A file where the folder should be: a fresh private folder beside it.
  fs::remove_all(tmp / "launcher-updates");
  // A plain file at the folder's name sends the package to a fresh private folder beside it and
  // leaves the file untouched.
  std::ofstream(tmp / "launcher-updates") << "x";
  const auto beside = temp_update_path("1.0.0");
  ASSERT_TRUE(beside.ok()) << beside.error().message;
  EXPECT_EQ(beside->parent_path().filename().string().rfind("launcher-updates-", 0), 0u) << *beside;
  EXPECT_EQ(fs::status(beside->parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(read_text(tmp / "launcher-updates"), "x");

  // A temporary folder that cannot hold folders fails with the system's text.
  setenv("TMPDIR", (tmp / "launcher-updates").c_str(), 1);
  const auto failed = temp_update_path("1.0.0");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "Not a directory");

  // Restores TMPDIR as it was, unsetting it if it was absent.
  if (old) setenv("TMPDIR", old->c_str(), 1);
  else unsetenv("TMPDIR");
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace launcher::updater
