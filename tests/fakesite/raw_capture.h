#pragma once

// A loopback server that records each request head byte for byte (header
// order, letter case and empty values included, which a parsing server
// hides) and answers every request with one fixed raw reply.

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace launcher::testing {

class RawHttpCapture {
 public:
  // `reply` is sent as it stands, e.g. "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n".
  explicit RawHttpCapture(std::string reply);
  ~RawHttpCapture();
  RawHttpCapture(const RawHttpCapture&) = delete;
  RawHttpCapture& operator=(const RawHttpCapture&) = delete;

  std::string base_url() const;
  // Each request's head up to and including the blank line, and its body as
  // far as Content-Length announces it.
  std::vector<std::string> requests() const;
  // The header lines of the last request (the request line left out).
  std::vector<std::string> last_header_lines() const;

 private:
  void serve();

  std::string reply_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace launcher::testing
