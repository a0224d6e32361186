#pragma once

// Install mode: extract the package into a private folder, copy it over the
// installation folder, put a staged updater in place and start the launcher
// again, retried as one attempt until the launcher's files can be replaced.

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/result.h"

namespace updater {

inline constexpr int kInstallAttempts = 120;
inline constexpr std::chrono::milliseconds kAttemptPause{250};

struct InstallRequest {
  std::string package;       // path of the update package, as given
  std::string install_dir;   // the launcher's installation folder, as given
  std::string restart;       // the program to start when done, as given
  int attempts = kInstallAttempts;
  std::chrono::milliseconds pause = kAttemptPause;  // after every failed attempt
};

// The log file of a run: "updater.log" in the installation folder.
std::filesystem::path log_path_for(const std::string& install_dir);

// "launcher-update-extract-{pid}" in the system temporary directory. When
// that name is taken by anything but a leftover folder of this user, the run
// extracts into a fresh private folder "launcher-update-extract-{pid}-XXXXXX"
// beside it instead.
std::filesystem::path extraction_dir_for_this_process();

// Runs install mode to its end. On success the package and the extraction
// directory are gone and the launcher has been started; after the last
// failed attempt the package is kept and the failure is that attempt's text.
launcher::Result<void> run_install(const InstallRequest& request);

}  // namespace updater
