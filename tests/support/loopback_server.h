#pragma once

// The one loopback HTTP server of the tests and benches: a cpp-httplib server
// on 127.0.0.1, answering from a thread of its own, stopped by the destructor.
//
// It binds with SO_REUSEADDR alone. cpp-httplib's own socket options set
// SO_REUSEPORT instead, with which a second server can listen on the same
// port at once and take part of its connections; here a port another socket
// listens on is refused, while a port whose last connections still linger
// (TIME_WAIT) can be bound again at once.

#include <httplib.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace launcher::testing {

class LoopbackServer {
 public:
  LoopbackServer() = default;
  // Sets up the server with `routes` and listens on a free port.
  explicit LoopbackServer(const std::function<void(httplib::Server&)>& routes);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // The server itself: its routes and timeouts are set before it serves.
  httplib::Server& http() { return server_; }

  // Binds 127.0.0.1:`port` (0: a free port of the kernel's choice) and
  // listens; connections wait in the backlog until serve(). Throws
  // std::runtime_error "cannot listen on 127.0.0.1:PORT: REASON" when the
  // port cannot be had (REASON the system's, "Address already in use" for a
  // port another socket listens on).
  void bind(int port = 0);
  // Starts answering, from the server's own thread; returns once it does.
  void serve();
  // bind(port), then serve().
  void listen(int port = 0);
  // Stops answering and waits for the requests being answered. An owner
  // whose handlers use its own members calls it before those members go.
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT", without a trailing slash.
  std::string base_url() const;
  // base_url() followed by `path`.
  std::string url(std::string_view path) const;

 private:
  httplib::Server server_;
  int port_ = 0;
  bool bound_ = false;  // and not yet stopped
  std::atomic<bool> loop_ended_{false};
  std::thread thread_;
};

}  // namespace launcher::testing
