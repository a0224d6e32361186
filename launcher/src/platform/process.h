#pragma once

// Starting another program without waiting for it: the game client, the
// updater. The started program is not a child of the launcher for long: it is
// started through a short-lived intermediate process, so it never lingers as
// a zombie while the launcher keeps running, and it runs on by itself when
// the launcher exits.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace launcher::process {

// What to start. The program is run as it is named (no search of PATH, no
// interpreter); its arguments follow it, each passed as one argument exactly
// as given. The environment is the launcher's own with `environment_changes`
// applied in order: a value sets the variable, none removes it. Standard
// input, output and error are inherited.
struct Command {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::optional<std::filesystem::path> working_folder;
  std::vector<std::pair<std::string, std::optional<std::string>>> environment_changes;

  Command& set_env(std::string name, std::string value) {
    environment_changes.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Command& remove_env(std::string name) {
    environment_changes.emplace_back(std::move(name), std::nullopt);
    return *this;
  }
};

// Starts `command` and returns once the program runs (its image has replaced
// the started process), answering its process id. Fails with the system's
// description of the first step that went wrong (the working folder cannot be
// entered, the program cannot be executed, no process can be made), in which
// case nothing runs.
Result<pid_t> start_detached(const Command& command);

}  // namespace launcher::process
