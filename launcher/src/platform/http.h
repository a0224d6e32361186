#pragma once

// HTTP/1.1 and HTTP/2 client over libcurl.
//
// A Client is a shared handle: copies use one pool of connections (and one
// cookie jar when the client has one), and any number of threads may send
// through it at once. Requests are blocking calls, made on task threads.
//
// Failure texts (the "cause" that callers put after their own prefix):
//   "builder error"                             the request cannot be formed (relative or empty URL,
//                                                a scheme other than http/https, a bad header)
//   "error sending request for url (URL)"       no reply head came (name, connection, TLS, ...)
//   "error following redirect for url (URL)"    too many redirects, or a redirect that cannot be followed
//   "error reading response body for url (URL)" the connection failed after the head
//   "error decoding response body"              the body is not the JSON document expected
// Redirects (301, 302, 303, 307, 308 with a Location) are followed up to ten
// times. A request that still carries its body on the next hop (307, 308) is
// never sent on to another origin (https to http included): that redirect
// fails. A redirect's body is never read: when its head announces one, the
// transfer ends with the head and the next hop takes a new connection. Proxy
// settings come from the environment (http_proxy or HTTP_PROXY, https_proxy,
// no_proxy, ...) and TLS uses the system's root certificates.
//
// Time: a transfer fails once no byte has moved for the client's stall time
// (60 s unless set): while connecting, while waiting for the reply head, and
// between two pieces of a body. That gives the send failure when no head had
// come, the body read failure after. A transfer that keeps moving, however
// slowly, is never cut short: there is no limit on its whole length.
//
// Nothing thrown inside the transfer (a handler's exception, memory
// exhausted) leaves it: the transfer ends and fails with the send or read
// failure, followed by ": " and the exception's text.
//
// Cookie jar (cookie_jar.h): a client built with one keeps every Set-Cookie of every reply
// (redirects included) in memory, and adds the matching cookies to requests
// that carry no Cookie header of their own. A request with its own Cookie
// header gets nothing from the jar, but its reply's cookies still go in.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace launcher::http {

// The user agent of the launcher's shared client: the fixed text the site
// expects of the launcher, which does not follow the application's version
// (0.1.9) on purpose. Requests to the site carry exactly this; do not build it
// from the version.
inline constexpr std::string_view kLauncherUserAgent = "launcher/0.1.8";

// How long a transfer may go without moving a byte before it fails.
inline constexpr std::chrono::milliseconds kStallTimeout = std::chrono::seconds(60);

// The most bytes of a body that is read whole (a reply envelope, the update
// manifest): far above any such document, so that an endless reply cannot
// exhaust memory. Send reads at most this much unless the request says
// otherwise.
inline constexpr std::size_t kWholeBodyLimit = std::size_t{16} << 20;

struct ClientOptions {
  bool cookie_jar = false;
  // Without one, requests carry no User-Agent header at all.
  std::optional<std::string> user_agent;
  std::chrono::milliseconds stall_timeout = kStallTimeout;
};

// The options of the one client that the launcher shares between its account
// and game requests: cookie jar on, user agent "launcher/0.1.8".
inline ClientOptions shared_client_options() { return ClientOptions{true, std::string(kLauncherUserAgent)}; }

struct Header {
  std::string name;
  std::string value;  // raw bytes as received or to send
  friend bool operator==(const Header&, const Header&) = default;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // sent in this order
  std::string body;             // sent when not empty, or always for POST/PUT/PATCH
  // The most bytes of the reply's body that send reads (stream has none).
  std::size_t body_limit = kWholeBodyLimit;
};

// The head of the final reply (after redirects).
struct ResponseHead {
  std::uint16_t status = 0;
  std::vector<Header> headers;                 // in the order received
  std::optional<std::uint64_t> content_length;  // when the reply declares one
  std::string url;                              // the address that answered

  [[nodiscard]] bool success() const { return status >= 200 && status <= 299; }
  // The first header of that name (names compared without regard to ASCII case).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> header_values(std::string_view name) const;
  // Every Set-Cookie value, in the order received.
  [[nodiscard]] std::vector<std::string> set_cookies() const { return header_values("set-cookie"); }
  // "404 Not Found"
  [[nodiscard]] std::string status_text() const;
};

struct Response : ResponseHead {
  std::string body;
  // Set when the connection failed after the head: the body is incomplete.
  std::optional<Error> body_error;

  // The whole body, or the failure that cut it short.
  [[nodiscard]] Result<std::string> text() const;
  // The body read as T by the strict JSON rules; a body that cannot be read
  // gives "error decoding response body" (or the body's own read failure).
  template <class T>
  [[nodiscard]] Result<T> json() const;
};

// Called once with the final reply's head, before any of its body.
using HeadHandler = std::function<Result<void>(const ResponseHead&)>;
// Called once per received piece of the body, in order.
using ChunkHandler = std::function<Result<void>(std::string_view)>;

class Client {
 public:
  // Fails only when libcurl cannot be set up.
  static Result<Client> build(const ClientOptions& options);

  // Sends the request and reads the whole reply. Fails only when no reply
  // head came; a body cut short is reported in Response::body_error.
  [[nodiscard]] Result<Response> send(const Request& request) const;

  // Sends the request and streams the reply: on_head once, then on_chunk per
  // piece of the body. A handler answering an error aborts the transfer and
  // stream answers that error unchanged. Other failures are the texts above:
  // a send failure when on_head was never called, a body read failure after.
  [[nodiscard]] Result<void> stream(const Request& request, const HeadHandler& on_head,
                                    const ChunkHandler& on_chunk) const;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// "{code} {standard reason phrase}", or "{code} <unknown status code>".
std::string status_text(std::uint16_t code);

// Appends one piece of a body that is read whole. Past `limit` it fails with
// the body read failure of `url` (the address that answered), which ends the
// transfer when a chunk handler answers it.
Result<void> append_whole_body(std::string& body, std::string_view chunk, std::string_view url,
                               std::size_t limit = kWholeBodyLimit);

// The failure text of a body that is not the JSON document expected.
inline Error decode_error() { return make_error("error decoding response body"); }

// Reads T from a complete body by the strict JSON rules; any fault gives
// decode_error() (the reader's own description is dropped on purpose).
template <class T>
Result<T> decode_json(std::string_view body) {
  auto parsed = json::read<T>(body);
  if (!parsed) return decode_error();
  return std::move(parsed).value();
}

// The same for a body of no further use: it is dropped once parsed, before T
// is read from it.
template <class T>
Result<T> decode_json_owned(std::string body) {
  auto parsed = json::read_owned<T>(std::move(body));
  if (!parsed) return decode_error();
  return std::move(parsed).value();
}

template <class T>
Result<T> Response::json() const {
  if (body_error) return *body_error;
  return decode_json<T>(body);
}

}  // namespace launcher::http
