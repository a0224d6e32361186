/*
 * Serves loopback HTTP on one background thread. The constructor starts serve(), which accepts one
 * connection at a time, reads one request, stores its raw bytes under the mutex and writes the
 * fixed reply. The destructor ends the thread by writing a byte to a pipe that serve() and hold()
 * poll beside their socket. The byte is never read, so once written the pipe stays readable and
 * every later poll returns at once.
 */
#include "raw_capture.h"

#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace launcher::testing {

RawHttpCapture::RawHttpCapture(std::string reply, AfterReply after) : reply_(std::move(reply)), after_(after) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) throw std::runtime_error("raw capture: cannot make its wake-up pipe");
  wake_read_ = File(wake[0]);
  wake_write_ = File(wake[1]);
  // Started last, once both pipe ends are set, because serve() polls the read end from its first
  // loop.
  thread_ = std::thread([this] { serve(); });
}

RawHttpCapture::~RawHttpCapture() {
  (void)!::write(wake_write_.fd(), "x", 1);
  thread_.join();
}

std::string RawHttpCapture::base_url() const { return port_.url(); }

std::vector<std::string> RawHttpCapture::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> RawHttpCapture::last_header_lines() const {
  std::vector<std::string> lines;
  std::lock_guard lock(mutex_);
  if (requests_.empty()) return lines;
  const std::string& r = requests_.back();
  const std::size_t head_end = r.find("\r\n\r\n");
  // Skips the request line: for "GET / HTTP/1.1\r\nHost: a\r\n\r\n" parsing starts at "Host: a"
  // and stops at the blank line.
  std::size_t pos = r.find("\r\n") + 2;
  while (pos < head_end) {
    const std::size_t end = r.find("\r\n", pos);
    lines.push_back(r.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

void RawHttpCapture::serve() {
  for (;;) {
    pollfd fds[2] = {{port_.fd(), POLLIN, 0}, {wake_read_.fd(), POLLIN, 0}};
    // A failed poll, such as one cut short by a signal, is simply retried.
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const File connection(::accept4(port_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    const int fd = connection.fd();
    if (fd < 0) continue;
    // One request per connection: read the head, then the announced body.
    std::string data;
    char buffer[4096];
    std::size_t wanted = std::string::npos;
    while (data.size() < wanted) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
      if (wanted == std::string::npos) {
        const std::size_t head_end = data.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        std::size_t length = 0;
        for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
          const std::size_t at = data.find(name);
          // The offset 17 is the length of the searched name, so strtoul starts just after the
          // colon and skips the spaces itself.
          if (at != std::string::npos && at < head_end) length = std::strtoul(data.c_str() + at + 17, nullptr, 10);
        }
        // Example: a head whose blank line starts at 120, with Content-Length: 5, gives 120 + 4 +
        // 5 = 129 bytes in all; a head without the header stops right after the blank line.
        wanted = head_end + 4 + length;
      }
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(data);
    }
    std::size_t sent = 0;
    while (sent < reply_.size()) {
      const ssize_t n = ::write(fd, reply_.data() + sent, reply_.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (after_ == AfterReply::hold_open) hold(fd);
    ::shutdown(fd, SHUT_WR);
  }
}

void RawHttpCapture::hold(int fd) {
  char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read_.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    if (fds[0].revents && ::read(fd, buffer, sizeof buffer) <= 0) return;
  }
}

}  // namespace launcher::testing
