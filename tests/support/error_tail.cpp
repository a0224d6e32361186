/*
 * A detached thread polls the read end and drains it under the mutex. Each chunk goes to the
 * test's standard error and onto a kept tail, which is searched for the inspector's bind failure.
 * The thread holds State through a shared_ptr, so it reads on after ErrorTail is gone, until the
 * pipe ends. last_lines drains under the same lock first, so it sees what the thread has not yet
 * picked up.
 */
#include "error_tail.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/file_ops.h"

namespace launcher::testing {

namespace {

constexpr std::string_view kInspectorBindFailed = "Failed to start remote inspector HTTP server";

}  // namespace

struct ErrorTail::State {
  // Once the tail passes twice kKeep, it is cut back to its last kKeep bytes, so the erase seldom
  // runs.
  static constexpr std::size_t kKeep = 16 * 1024;
  File read_end;
  std::mutex mutex;
  std::string tail;
  std::atomic<bool> bind_failed{false};
  bool ended = false;

  void run() {
    pollfd pfd{read_end.fd(), POLLIN, 0};
    for (;;) {
      if (poll(&pfd, 1, -1) < 0 && errno != EINTR) break;
      std::lock_guard lock(mutex);
      if (!drain()) break;
    }
    std::lock_guard lock(mutex);
    ended = true;
    read_end = File();
  }

  // Reads what is there; false once the pipe has ended.
  bool drain() {
    if (ended) return false;
    char buffer[4096];
    for (;;) {
      ssize_t n = read(read_end.fd(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      if (n == 0) return false;
      for (ssize_t done = 0; done < n;) {
        ssize_t w = write(STDERR_FILENO, buffer + done, static_cast<std::size_t>(n - done));
        if (w <= 0 && errno != EINTR) break;
        if (w > 0) done += w;
      }
      // The search starts a pattern's length before the old end, so a message split across two
      // reads is still found: a 100-byte tail and a 45-byte pattern search from 55.
      const std::size_t from =
          tail.size() > kInspectorBindFailed.size() ? tail.size() - kInspectorBindFailed.size() : 0;
      tail.append(buffer, static_cast<std::size_t>(n));
      if (tail.find(kInspectorBindFailed, from) != std::string::npos) bind_failed = true;
      if (tail.size() > 2 * kKeep) tail.erase(0, tail.size() - kKeep);
    }
  }
};

ErrorTail::ErrorTail(File read_end) : state_(std::make_shared<State>()) {
  const int fd = read_end.fd();
  state_->read_end = std::move(read_end);
  // Non-blocking, so drain stops at EAGAIN instead of blocking with the mutex held.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  std::thread([state = state_] { state->run(); }).detach();
}

bool ErrorTail::inspector_bind_failed() const { return state_->bind_failed; }

std::string ErrorTail::last_lines(std::size_t count) {
  std::lock_guard lock(state_->mutex);
  state_->drain();
  std::vector<std::string_view> lines;
  std::string_view rest = state_->tail;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  std::string out;
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
    out += "\n  " + std::string(lines[i]);
  return out.empty() ? " (nothing)" : out;
}

}  // namespace launcher::testing
