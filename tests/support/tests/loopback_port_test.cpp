// What each use of a held loopback port lets others do with it, as the
// kernel decides: whether a connection is refused, whether a plain bind or a
// bind with SO_REUSEADDR gets the port, and, for the port lent to a program,
// that the program's listener keeps everyone else off it.

#include "loopback_port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace launcher::testing {
namespace {

// A socket of this test's own, closed at the end.
class Socket {
 public:
  explicit Socket(bool reuse_address) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int one = 1;
    if (reuse_address) {
      EXPECT_EQ(::setsockopt(socket_.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    }
  }

  // 0, or the errno of the failed call.
  int bind(int port) { return answer(::bind(socket_.fd(), address(port), sizeof address_)); }
  int listen() { return answer(::listen(socket_.fd(), 4)); }
  int connect(int port) { return answer(::connect(socket_.fd(), address(port), sizeof address_)); }

 private:
  static int answer(int result) { return result == 0 ? 0 : errno; }
  const sockaddr* address(int port) {
    address_ = {};
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address_.sin_port = htons(static_cast<std::uint16_t>(port));
    return reinterpret_cast<const sockaddr*>(&address_);
  }

  File socket_;
  sockaddr_in address_{};
};

TEST(LoopbackPort, EachUseKeepsThePortFromOthers) {
  struct {
    LoopbackPort::Use use;
    const char* name;
    int connect;        // what a connection gets
    int reusing_bind;   // what a bind with SO_REUSEADDR gets
  } cases[] = {
      {LoopbackPort::Use::refuse, "refuse", ECONNREFUSED, EADDRINUSE},
      {LoopbackPort::Use::listen, "listen", 0, EADDRINUSE},
      {LoopbackPort::Use::lend, "lend", ECONNREFUSED, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LoopbackPort held(c.use);
    EXPECT_EQ(held.url(), "http://127.0.0.1:" + std::to_string(held.port()));
    EXPECT_EQ(Socket(false).connect(held.port()), c.connect);
    EXPECT_EQ(Socket(false).bind(held.port()), EADDRINUSE);
    EXPECT_EQ(Socket(true).bind(held.port()), c.reusing_bind);
  }
}

TEST(LoopbackPort, ALentPortIsTheBorrowersAloneOnceItListens) {
  const LoopbackPort lent(LoopbackPort::Use::lend);
  Socket borrower(true);
  ASSERT_EQ(borrower.bind(lent.port()), 0);
  ASSERT_EQ(borrower.listen(), 0);
  EXPECT_EQ(Socket(false).connect(lent.port()), 0);
  EXPECT_EQ(Socket(true).bind(lent.port()), EADDRINUSE);
  EXPECT_EQ(Socket(false).bind(lent.port()), EADDRINUSE);
}

}  // namespace
}  // namespace launcher::testing
