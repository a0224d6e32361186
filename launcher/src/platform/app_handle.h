#pragma once

// What command bodies need of the application shell, as a small interface so
// that tests can stand in for the shell: emitting an event to the page, asking
// the application to exit, and finding the running executable.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace launcher {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Queues `payload_json` (a compact JSON text) for every listener of `event`
  // in every page; callable from any thread. Events emitted from one thread
  // arrive in the order emitted. Fails only when the shell can no longer
  // deliver (its main loop is gone); the text is the shell's description.
  virtual Result<void> emit(std::string_view event, std::string payload_json) = 0;

  // Asks the application to exit with `status` as soon as the main loop gets
  // to it; callable from any thread. Never returns an error.
  virtual void request_exit(int status) = 0;

  // The path of the running launcher executable.
  virtual Result<std::filesystem::path> current_exe() const = 0;
};

}  // namespace launcher
