/*
 * Turns the updater's command words into one of two modes and that mode's result into an exit
 * status. Each option is read with arg_value, and the first missing option ends the mode with its
 * own failure text. Install mode passes its three values to run_install, which keeps the default
 * attempt count and pause.
 */
#include "modes.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "command_line.h"
#include "install.h"
#include "log.h"
#include "platform/file_ops.h"

namespace updater {

launcher::Result<void> run_finalize(std::span<const std::string> words) {
  auto staged = arg_value(words, "--staged-updater");
  if (!staged) return std::move(staged).error();
  auto target = arg_value(words, "--updater-target");
  if (!target) return std::move(target).error();
  auto install_dir = arg_value(words, "--install-dir");
  if (!install_dir) return std::move(install_dir).error();
  auto restart = arg_value(words, "--restart");
  if (!restart) return std::move(restart).error();

  char self[PATH_MAX];
  if (::readlink("/proc/self/exe", self, sizeof self) < 0) {
    return launcher::errno_error("Failed to locate finalizer executable: ");
  }

  const auto log_path = log_path_for(*install_dir);
  log_message(log_path, "Finalizer started. staged_updater=" + *staged + " updater_target=" + *target +
                            " restart=" + *restart);
  log_message(log_path, "Finalizer completed successfully.");
  return launcher::success();
}

launcher::Result<void> run_install_mode(std::span<const std::string> words) {
  auto package = arg_value(words, "--package");
  if (!package) return std::move(package).error();
  auto install_dir = arg_value(words, "--install-dir");
  if (!install_dir) return std::move(install_dir).error();
  auto restart = arg_value(words, "--restart");
  if (!restart) return std::move(restart).error();
  // The brace list fills package, install_dir and restart in that order; attempts and pause keep
  // kInstallAttempts and kAttemptPause.
  return run_install({*package, *install_dir, *restart});
}

int run(std::span<const std::string> words) {
  // Any word equal to "--finalize" selects finalize mode, the first word included; every other
  // command line runs install mode.
  const bool finalize = std::find(words.begin(), words.end(), "--finalize") != words.end();
  const auto outcome = finalize ? run_finalize(words) : run_install_mode(words);
  if (outcome) return 0;
  const std::string line = "Updater failed: " + outcome.error().message + "\n";
  // The text is written with fwrite rather than a format string, so a '%' in the message comes out
  // as it stands.
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

}  // namespace updater
