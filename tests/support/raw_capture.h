#pragma once

// A loopback server that records each request head byte for byte (header
// order, letter case and empty values included, which a parsing server
// hides) and answers every request with one fixed raw reply.

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_port.h"

namespace launcher::testing {

class RawHttpCapture {
 public:
  // What follows the reply on its connection.
  enum class AfterReply {
    close,      // the connection is closed
    hold_open,  // nothing more is sent, and the connection stays open until the client closes it
  };

  // `reply` is sent as it stands, e.g. "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n".
  // With an empty reply and hold_open, the server accepts and never answers;
  // with a reply that ends inside its body, it goes silent in the middle.
  explicit RawHttpCapture(std::string reply, AfterReply after = AfterReply::close);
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

  // Waits until the client closes `fd` or the capture ends.
  void hold(int fd);

  std::string reply_;
  AfterReply after_;
  LoopbackPort port_{LoopbackPort::Use::listen};
  // The pipe whose write end wakes the server thread to end.
  File wake_read_, wake_write_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace launcher::testing
