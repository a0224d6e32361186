#pragma once

// Options are exact words followed by their value as the next word.

#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace updater {

// The word after the first word equal to `name` (the program's own name
// counts). Fails with "Missing argument {name}" when there is none and with
// "Missing value for argument {name}" when the match is the last word.
launcher::Result<std::string> arg_value(std::span<const std::string> words, std::string_view name);

}  // namespace updater
