#include "loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

#include "platform/file_ops.h"

namespace launcher::testing {

namespace {

// Why binding 127.0.0.1:`port` fails, by trying it with the same options.
// cpp-httplib answers only that its bind failed.
std::string bind_failure(int port) {
  const File probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = probe.fd();
  if (fd < 0) return os_error_text(errno);
  const int one = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string reason = "the port cannot be bound";
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0)
    reason = os_error_text(errno);
  return reason;
}

}  // namespace

LoopbackServer::LoopbackServer(const std::function<void(httplib::Server&)>& routes) {
  routes(server_);
  listen();
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::bind(int port) {
  server_.set_socket_options([](socket_t sock) {
    const int one = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  });
  port_ = port == 0 ? server_.bind_to_any_port("127.0.0.1") : (server_.bind_to_port("127.0.0.1", port) ? port : -1);
  bound_ = port_ > 0;
  if (!bound_) {
    port_ = 0;
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + bind_failure(port));
  }
}

void LoopbackServer::serve() {
  if (!bound_ || thread_.joinable()) return;
  loop_ended_ = false;
  thread_ = std::thread([this] {
    server_.listen_after_bind();
    loop_ended_ = true;
  });
  // Connections made before the loop runs wait in the listen backlog, but
  // stop() must not race the loop's start.
  while (!server_.is_running() && !loop_ended_) std::this_thread::yield();
}

void LoopbackServer::listen(int port) {
  bind(port);
  serve();
}

void LoopbackServer::stop() {
  // A server bound but never served closes its socket only through its loop.
  serve();
  server_.stop();
  if (thread_.joinable()) thread_.join();
  bound_ = false;
}

std::string LoopbackServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string LoopbackServer::url(std::string_view path) const { return base_url() + std::string(path); }

}  // namespace launcher::testing
