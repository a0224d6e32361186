#pragma once

// A loopback port held for the life of the object. Its socket stays bound
// the whole time, so neither another process's bind to a free port nor an
// outgoing connection can be given the port meanwhile (a port found free and
// closed again could be taken by anyone before the test uses it). One of
// three uses:
//
//   refuse  bound, never listening: every connection to it is refused.
//   listen  listening: the holder accepts connections on fd().
//   lend    bound with SO_REUSEADDR, never listening: kept for a program the
//           test starts and tells the port, which binds it with SO_REUSEADDR
//           itself and listens there (GLib's socket listeners do, WebKit's
//           inspector server among them). The kernel lets such a binder in
//           while no one listens on the port, and no other binder once it
//           listens; a bind without SO_REUSEADDR or to port 0 never gets it.
//           Another process that names the port with SO_REUSEADDR before the
//           program listens can still take it.

#include <string>

#include "platform/file_ops.h"

namespace launcher::testing {

class LoopbackPort {
 public:
  enum class Use { refuse, listen, lend };

  // Binds a port of the kernel's choice on 127.0.0.1; throws
  // std::runtime_error when it cannot.
  explicit LoopbackPort(Use use);
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;

  int port() const { return port_; }
  // The socket, for accept() in the listen use.
  int fd() const { return socket_.fd(); }
  // "http://127.0.0.1:PORT"
  std::string url() const;

 private:
  File socket_;
  int port_ = 0;
};

// A loopback port where every connection is refused (the refuse use): a
// proxy or a site that is never there.
class RefusedPort : public LoopbackPort {
 public:
  RefusedPort() : LoopbackPort(Use::refuse) {}
};

}  // namespace launcher::testing
