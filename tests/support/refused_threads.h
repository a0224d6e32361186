#pragma once

// Threads refused as a pids or TasksMax limit refuses them: while a
// RefusedThreads lives, every pthread_create of this process (std::thread and
// std::jthread included) fails with EAGAIN, after the first `allowed` calls.
// The test program itself defines pthread_create, which calls through to the
// system's otherwise; only a program that links this file is touched.

namespace launcher::testing {

class RefusedThreads {
 public:
  explicit RefusedThreads(int allowed = 0);
  ~RefusedThreads();
  RefusedThreads(const RefusedThreads&) = delete;
  RefusedThreads& operator=(const RefusedThreads&) = delete;

  // How many calls were refused so far.
  int refused() const;
};

}  // namespace launcher::testing
