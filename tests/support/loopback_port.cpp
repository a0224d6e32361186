/*
 * Binds a loopback TCP socket to a port of the kernel's choice, prepares it for the requested use,
 * and records the port it got.
 */
#include "loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

namespace launcher::testing {

LoopbackPort::LoopbackPort(Use use) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  const int fd = socket_.fd();
  const int one = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The chain stops at the first failing step, so errno still holds that step's error when the
  // message is built. The address carries port 0, which lets the kernel choose, and getsockname
  // then reads the chosen port back.
  if (fd < 0 || (use == Use::lend && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (use == Use::listen && ::listen(fd, 16) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error(errno_error().prefixed("holding a loopback port: ").message);
  port_ = ntohs(addr.sin_port);
}

std::string LoopbackPort::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace launcher::testing
