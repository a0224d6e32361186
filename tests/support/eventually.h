#pragma once

// Waiting for what another process does (a file it writes, a request it
// makes) when the test has no way to be told.

#include <chrono>
#include <functional>
#include <thread>

namespace launcher::testing {

// Polls `condition` until it holds or `limit` has passed on the steady
// clock; answers whether it held. The default limit is generous on purpose:
// a passing test waits only as long as the condition takes, and on a busy
// machine a program may take many seconds to start.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace launcher::testing
