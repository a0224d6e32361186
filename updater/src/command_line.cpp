/*
 * Finds the first word equal to the option name and returns the word after it, failing when the
 * name is missing or is the last word.
 */
#include "command_line.h"

#include <algorithm>

namespace updater {

launcher::Result<std::string> arg_value(std::span<const std::string> words, std::string_view name) {
  const auto match = std::find(words.begin(), words.end(), name);
  if (match == words.end()) return launcher::make_error("Missing argument " + std::string(name));
  if (match + 1 == words.end()) return launcher::make_error("Missing value for argument " + std::string(name));
  return *(match + 1);
}

}  // namespace updater
