#pragma once

// The standard error of a program the page driver started, read on a thread
// of its own: passed through to the driver's own standard error and kept
// (the end of it) for failure texts. WebKit's word that its inspector could
// not listen is noticed as it comes.
//
// The thread goes on passing through until every writer has closed the pipe,
// past the life of this object: what the program started (a game client, a
// restarted launcher) still writes there, and would die of SIGPIPE if the
// pipe had no reader.

#include <cstddef>
#include <memory>
#include <string>

#include "platform/file_ops.h"

namespace launcher::testing {

class ErrorTail {
 public:
  // Takes the read end of the program's standard error.
  explicit ErrorTail(File read_end);
  ErrorTail(const ErrorTail&) = delete;
  ErrorTail& operator=(const ErrorTail&) = delete;

  // Whether WebKit said that its inspector could not listen on its port
  // ("Failed to start remote inspector HTTP server on 127.0.0.1:PORT:
  // Address already in use"); it goes on without the inspector then.
  bool inspector_bind_failed() const;

  // The last `count` lines written so far, each on a line of its own and
  // indented, or " (nothing)".
  std::string last_lines(std::size_t count = 15);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace launcher::testing
