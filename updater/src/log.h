#pragma once

#include <filesystem>
#include <string_view>

namespace updater {

// Appends `message` and a line feed to the log file in one write. The file is
// opened for every message and closed again; every error is ignored, so a
// missing installation folder simply leaves no log.
void log_message(const std::filesystem::path& log_path, std::string_view message);

}  // namespace updater
