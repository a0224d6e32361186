// The whole self-update: the launcher side downloads a newer package from the
// fake site, starts the real updater program and asks to exit; the updater
// replaces the installation and starts the new launcher.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "fake_site.h"
#include "file_fixture.h"
#include "recording_app.h"
#include "scoped_env.h"
#include "update_site.h"
#include "updater/self_update.h"
#include "zip_fixture.h"

namespace fs = std::filesystem;

namespace launcher::updater {
namespace {

using launcher::testing::FakeSite;
using launcher::testing::FakeUpdateSite;
using launcher::testing::RecordingApp;
using launcher::testing::read_text;
using launcher::testing::TempDir;
using launcher::testing::write_file;
using launcher::testing::write_zip;

bool wait_for(const std::function<bool()>& done) { return launcher::testing::eventually(done); }

TEST(SelfUpdateHandOff, UpdaterReplacesTheInstallationAndStartsTheNewLauncher) {
  TempDir root;
  const fs::path install = root / "install";
  const fs::path tmp = root / "tmp";
  fs::create_directories(tmp);
  const launcher::testing::ScopedEnv tmpdir("TMPDIR");
  tmpdir.set(tmp.string());

  // The installed launcher: an old stand-in, and the real updater beside it.
  write_file(install / "launcher", "#!/bin/sh\necho old > ran-old.txt\n", 0755);
  write_file(install / "data/old.txt", "old data");
  fs::copy_file(UPDATER_PROGRAM, install / "updater");

  // The new launcher, from an archive made without Unix permission bits: it
  // stays executable because the file it replaces was.
  const std::string new_launcher = "#!/bin/sh\npwd > ran-new.txt\n";
  write_zip(root / "package.zip", {{"launcher", new_launcher, std::nullopt},
                                   {"data/", ""},
                                   {"data/new.txt", "new data", 0644}});
  FakeSite site;
  FakeUpdateSite update(site);
  update.publish("0.2.0", read_text(root / "package.zip"), "New launcher");

  RecordingApp app(install / "launcher");
  const auto installed = install_self_update_at(app, update.manifest_url(), "0.1.9");
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  EXPECT_TRUE(*installed);
  EXPECT_EQ(app.exit_status(), std::optional<int>(0));

  // The stand-in writes its line after the file appears.
  ASSERT_TRUE(wait_for([&] { return read_text(install / "ran-new.txt").ends_with("\n"); }))
      << read_text(install / "updater.log");
  EXPECT_EQ(read_text(install / "ran-new.txt"), install.string() + "\n");
  EXPECT_FALSE(fs::exists(install / "ran-old.txt"));
  EXPECT_EQ(read_text(install / "launcher"), new_launcher);
  EXPECT_EQ(read_text(install / "data/new.txt"), "new data");
  EXPECT_EQ(read_text(install / "data/old.txt"), "old data");

  // The updater deletes the package once the install has succeeded.
  ASSERT_TRUE(wait_for([&] { return fs::is_empty(tmp / "launcher-updates"); }));
  const std::string log = read_text(install / "updater.log");
  EXPECT_NE(log.find("Restarting launcher directly: " + (install / "launcher").string() + "\n"), std::string::npos);
  EXPECT_TRUE(log.ends_with("Update install completed successfully.\n")) << log;
}

}  // namespace
}  // namespace launcher::updater
