#pragma once

#include <span>
#include <string>

#include "platform/result.h"

namespace updater {

// Finalize mode: only ever started by hand; it checks its four options and
// writes two log lines.
launcher::Result<void> run_finalize(std::span<const std::string> words);

// Install mode: reads its three options, then installs.
launcher::Result<void> run_install_mode(std::span<const std::string> words);

// The whole program: chooses the mode ("--finalize" anywhere, the program's
// own name included), runs it and answers the exit status, writing
// "Updater failed: {message}" to standard error on failure.
int run(std::span<const std::string> words);

}  // namespace updater
