#pragma once

// The pieces the tests of the site side of the game share: a throwaway folder
// (with TMPDIR pointed into it, so staged patch files stay inside), the fake
// site with its game API, and a LauncherState on the site as start-up makes
// it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "fake_site.h"
#include "game/client_folder_names.h"
#include "game/local_manifest.h"
#include "file_fixture.h"
#include "game_files_fixture.h"
#include "game_site.h"
#include "loopback_port.h"
#include "platform/http.h"
#include "recording_app.h"
#include "scoped_env.h"
#include "state/launcher_state.h"

namespace launcher::game::testing {

namespace fs = std::filesystem;
using launcher::testing::FakeClientBuild;
using launcher::testing::FakeGameSite;
using launcher::testing::FakePatchFile;
using launcher::testing::FakeSite;
using launcher::testing::PatchBody;
using launcher::testing::RecordingApp;

// An address that refuses connections, held for the whole test program.
inline std::string closed_port_url() {
  static const launcher::testing::RefusedPort port;
  return port.url();
}

class GameSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "tmp");
    tmpdir_.set((root_ / "tmp").string());
    // Where the staging folder goes when both names in TMPDIR are taken.
    cache_.set((root_ / "cache").string());
    client_folder_ = root_ / "client";
    fs::create_directories(client_folder_);
    state_ = make_state(site_.base_url());
  }
  void TearDown() override {
    tmpdir_.restore();
    cache_.restore();
  }

  static std::unique_ptr<LauncherState> make_state(std::string base_url) {
    auto client = http::Client::build(http::shared_client_options());
    EXPECT_TRUE(client.ok());
    return std::make_unique<LauncherState>(std::move(client).value(), std::move(base_url), PersistedCookies{},
                                           std::nullopt);
  }

  // Writes the client folder's SFrame.exe and answers its digest.
  std::string write_sframe(std::string_view bytes = "MZ client build one") {
    write_text(client_folder_ / client_program_name, bytes);
    return FakeGameSite::sha256_hex(bytes);
  }

  // Taken before any member of a derived fixture moves TMPDIR.
  launcher::testing::ScopedEnv tmpdir_{"TMPDIR"};
  launcher::testing::ScopedEnv cache_{"XDG_CACHE_HOME"};
  launcher::testing::TempDir root_{"gamesite-test."};
  fs::path client_folder_;
  FakeSite site_;
  FakeGameSite game_{site_};
  std::unique_ptr<LauncherState> state_;
};

// A generated client of the build "live" at local patch version 3, whose
// stream has releases 4 (a changed entry) and 5 (a new entry), and a launcher
// directory of its own.
class PatchedClientTest : public GameSiteTest {
 protected:
  void SetUp() override {
    GameSiteTest::SetUp();
    client_folder_ = client_.path();
    launcher_dir_ = root_ / "launcher";
    fs::create_directories(launcher_dir_);
    app_.set_exe(launcher_dir_ / "launcher");
    client_.build({{town_, "town v3"}, {bell_, "bell"}});
    write_local_version(3);
    digest_ = write_sframe();
    game_.set_clients({{"test", "Test", "test", false, {FakeGameSite::sha256_hex("other")}},
                       {"live", "Live", "live", true, {digest_}}});
    game_.add_release("live", 3, {file("p3", town_, "town v3")});
    game_.add_release("live", 4, {file("p4", town_, "town v4")});
    game_.add_release("live", 5, {file("p5", fresh_, "fresh")});
  }

  static FakePatchFile file(std::string key, std::string entry, std::string content) {
    FakePatchFile f;
    f.file_key = std::move(key);
    f.original_path = "Data/" + entry;
    f.target_entry = std::move(entry);
    f.content = std::move(content);
    return f;
  }

  void write_local_version(std::uint32_t version) {
    LocalPatchManifest manifest = LocalPatchManifest::clean("live");
    manifest.patch_version = version;
    write_text(client_folder_ / "data.00C", enciphered(local_patch_manifest_text(manifest)));
  }

  // The entries as the client reads them.
  std::map<std::string, std::optional<std::string>> entries() const { return client_.entries(); }

  const std::string town_ = name_in_pack(1, "Maps/Town");
  const std::string bell_ = name_in_pack(2, "Sound/Bell");
  const std::string fresh_ = name_in_pack(3, "Fresh");
  ClientFolder client_;
  fs::path launcher_dir_;
  std::string digest_;
  RecordingApp app_;
};

}  // namespace launcher::game::testing
