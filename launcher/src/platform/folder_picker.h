#pragma once

// The native folder chooser: the desktop portal's file chooser, else the
// `zenity` program. Blocks until the player chooses or cancels.

#include <optional>
#include <string>

namespace launcher::folder_picker {

// The chosen folder as text (byte sequences that are not UTF-8 become
// U+FFFD), or none when the player cancelled or no chooser could be shown.
std::optional<std::string> pick_folder();

}  // namespace launcher::folder_picker
