#pragma once

#include <filesystem>
#include <string>

#include "platform/result.h"

namespace updater {

// Starts `program` with no arguments in `working_folder`, inheriting the
// environment and the standard streams, and does not wait for it. A value
// without a slash is looked up on the search path. Fails with the system's
// error text when the program cannot be started.
launcher::Result<void> start_detached(const std::string& program, const std::filesystem::path& working_folder);

}  // namespace updater
