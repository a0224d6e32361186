#pragma once

// The installation the end-to-end tests act on, made afresh in the test
// session's own folder: the launcher and the updater built for the stand-in
// site, side by side in install/ with a demo client some releases behind in
// the same folder (the launcher's folder is its client folder), a private
// temporary folder tmp/ for the launcher, and the stand-in site serving its
// data on the port compiled into that launcher.
//
// Needs the compile definitions of the end-to-end tests: E2E_LAUNCHER,
// E2E_UPDATER, E2E_SITE_PORT and LAUNCHER_VERSION_TEXT.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "demo_client.h"
#include "platform/result.h"
#include "standin_site.h"

namespace launcher::testing::e2e {

struct Installation {
  std::filesystem::path root, install, tmp;
  std::unique_ptr<standin::StandinSite> site;
};

// LAUNCHER_TEST_ROOT/`name`: a folder of the test session's own (of the
// temporary folder outside a session).
inline std::filesystem::path session_folder(const std::string& name) {
  const char* root = std::getenv("LAUNCHER_TEST_ROOT");
  return std::filesystem::path(root ? root : std::filesystem::temp_directory_path().string()) / name;
}

// Makes the installation in session_folder(`name`), with the stand-in site's
// data folder `data`.
inline Result<Installation> make_installation(const std::string& name, const std::filesystem::path& data) {
  namespace fs = std::filesystem;
  Installation made;
  made.root = session_folder(name);
  made.install = made.root / "install";
  made.tmp = made.root / "tmp";
  fs::remove_all(made.root);
  fs::create_directories(made.install);
  fs::create_directories(made.tmp);
  for (const char* program : {E2E_LAUNCHER, E2E_UPDATER})
    fs::copy_file(program, made.install / fs::path(program).filename());
  auto site = standin::StandinSite::start({data, E2E_SITE_PORT, "app://localhost", LAUNCHER_VERSION_TEXT});
  if (!site) return std::move(site).error();
  made.site = std::move(*site);
  auto version = standin::generate_demo_client({data, made.install, std::nullopt, 3, false});
  if (!version) return std::move(version).error();
  return made;
}

// What an end-to-end suite keeps from one test to the next: its
// installation, the folder of its screenshots, and whether its set-up or an
// earlier step failed.
struct SuiteState : Installation {
  std::filesystem::path artifacts;
  bool failed = false;
};

// Makes the artifacts folder and the installation of `suite` (as
// make_installation does); where that fails, the running test (the suite's
// set-up) fails with the reason and the suite is marked failed.
inline void make_installation_or_fail(SuiteState& suite, const std::string& name, const std::filesystem::path& data) {
  std::filesystem::create_directories(suite.artifacts);
  auto made = make_installation(name, data);
  if (!made) {
    ADD_FAILURE() << made.error().message;
    suite.failed = true;
    return;
  }
  static_cast<Installation&>(suite) = std::move(*made);
}

}  // namespace launcher::testing::e2e
