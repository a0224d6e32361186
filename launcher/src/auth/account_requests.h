#pragma once

// The common form of the account requests: the URL from the auth base URL and
// a path of the endpoints document, Origin and Referer for the POST requests,
// and always a Cookie header built from the session (empty when no cookie is
// held), so the shared client's own cookie jar adds nothing. Replies hand
// their Set-Cookie headers to the session as soon as their head is there.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "platform/result.h"
#include "state/launcher_state.h"

namespace launcher::auth {

// Origin: the base without any trailing "/"; Referer: that and one "/".
std::string origin_of(std::string_view auth_base_url);
std::string referer_of(std::string_view auth_base_url);

// A POST with Origin, Referer and Cookie, in this order.
http::Request account_post(LauncherState& state, std::string_view path);
// A GET with the Cookie header only.
http::Request account_get(LauncherState& state, std::string_view path);

struct AccountReply {
  std::uint16_t status = 0;
  // The whole body, or the failure that cut it short.
  Result<std::string> body = std::string();

  [[nodiscard]] bool success() const { return status >= 200 && status <= 299; }
};

// Whether the body of a reply outside 200 to 299 is read at all.
enum class FailedReplyBody { read, skip };

// Sends the request; as soon as the reply head is there its cookies are
// captured, before any of the body is read. No reply: `no_reply_prefix`
// followed by the client's text. A failed capture: the capture's own text.
Result<AccountReply> send_and_capture(LauncherState& state, const http::Request& request,
                                      std::string_view no_reply_prefix,
                                      FailedReplyBody failed_body = FailedReplyBody::read);

// Sends the request and takes only the status of the reply; its cookies and
// its body are left alone.
Result<std::uint16_t> send_for_status(LauncherState& state, const http::Request& request,
                                      std::string_view no_reply_prefix);

// The body read as the envelope of T; unreadable gives `prefix` and the cause.
template <class T>
Result<T> read_reply(const AccountReply& reply, std::string_view prefix) {
  if (!reply.body) return reply.body.error().prefixed(prefix);
  auto parsed = http::decode_json<T>(reply.body.value());
  if (!parsed) return std::move(parsed).error().prefixed(prefix);
  return parsed;
}

}  // namespace launcher::auth
