#pragma once

// The native folder chooser: the desktop portal's file chooser, else the
// `zenity` program.
//
// The chooser never holds the caller's thread while the player looks at it:
// `pick_folder_async` returns at once and answers from the caller's main
// context (the window goes on repainting, its other calls go on). It always
// answers:
// - The portal's OpenFile call has a bound (kOpenFileSeconds). A portal that
//   is missing, refuses the call or does not answer in time has shown no
//   dialog: zenity is asked instead (a late request is closed first).
// - Once the portal has taken the request, its dialog is the player's: a
//   cancel (response 1) or any other end (2: Escape, the window closed, the
//   back end gone) answers none, and zenity is not asked.
// - The portal's process is watched while the request is open: when it ends
//   (a crash, an update, a session restart), no answer would ever come; the
//   request is given up and answered as cancelled. Its back ends outlive it
//   and would keep their dialog up: each is asked to close the request.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace launcher::folder_picker {

// How long the portal may take to take the request (it may have to be
// started first).
inline constexpr int kOpenFileSeconds = 60;

// The chosen folder as text (byte sequences that are not UTF-8 become
// U+FFFD), or none when the player cancelled or no chooser could be shown.
using Answer = std::optional<std::string>;

// Opens the chooser and returns at once; `done` is called exactly once, from
// the thread-default main context of the caller, which must be iterated.
// `open_file_bound` replaces kOpenFileSeconds (for tests).
void pick_folder_async(std::function<void(Answer)> done,
                       std::chrono::milliseconds open_file_bound = std::chrono::seconds(kOpenFileSeconds));

// The same, waiting for the answer on a main context of its own: for a
// thread that runs no main loop.
Answer pick_folder(std::chrono::milliseconds open_file_bound = std::chrono::seconds(kOpenFileSeconds));

}  // namespace launcher::folder_picker
