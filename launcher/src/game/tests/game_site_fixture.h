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
#include "game_files_fixture.h"
#include "game_site.h"
#include "platform/http.h"
#include "recording_app.h"
#include "state/launcher_state.h"

namespace launcher::game::testing {

namespace fs = std::filesystem;
using launcher::testing::FakeClientBuild;
using launcher::testing::FakeGameSite;
using launcher::testing::FakePatchFile;
using launcher::testing::FakeSite;
using launcher::testing::PatchBody;
using launcher::testing::RecordingApp;

// An address where nothing listens.
inline std::string closed_port_url() { return "http://127.0.0.1:1"; }

class GameSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "gamesite-test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "tmp");
    old_tmpdir_ = ::getenv("TMPDIR") ? std::optional<std::string>(::getenv("TMPDIR")) : std::nullopt;
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    client_folder_ = root_ / "client";
    fs::create_directories(client_folder_);
    state_ = make_state(site_.base_url());
  }
  void TearDown() override {
    if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  static std::unique_ptr<LauncherState> make_state(std::string base_url) {
    auto client = http::Client::build(http::shared_client_options());
    EXPECT_TRUE(client.ok());
    return std::make_unique<LauncherState>(std::move(client).value(), std::move(base_url), PersistedCookies{},
                                           std::nullopt);
  }

  // Writes the client folder's SFrame.exe and answers its digest.
  std::string write_sframe(std::string_view bytes = "MZ client build one") {
    write_text(client_folder_ / "SFrame.exe", bytes);
    return FakeGameSite::sha256_hex(bytes);
  }

  fs::path root_;
  fs::path client_folder_;
  std::optional<std::string> old_tmpdir_;
  FakeSite site_;
  FakeGameSite game_{site_};
  std::unique_ptr<LauncherState> state_;
};

}  // namespace launcher::game::testing
