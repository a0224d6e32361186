/*
 * Builds the account requests and sends them through the session's shared client. account_post and
 * account_get join the auth base URL and a path with absolute_url, and always set a Cookie header
 * from the session. send_and_capture and send_for_status stream the request and do their work in
 * the head callback: the first hands Set-Cookie headers to the session before any body arrives,
 * and the second keeps only the status. Both turn a request that got no head into the caller's
 * prefix followed by the client's text.
 */
#include "auth/account_requests.h"

#include <optional>

#include "config/endpoints.h"

namespace launcher::auth {

std::string origin_of(std::string_view auth_base_url) {
  while (!auth_base_url.empty() && auth_base_url.back() == '/') auth_base_url.remove_suffix(1);
  return std::string(auth_base_url);
}

std::string referer_of(std::string_view auth_base_url) { return origin_of(auth_base_url) + "/"; }

http::Request account_post(LauncherState& state, std::string_view path) {
  http::Request request;
  request.method = "POST";
  request.url = absolute_url(state.auth_base_url, path);
  request.headers = {{"Origin", origin_of(state.auth_base_url)},
                     {"Referer", referer_of(state.auth_base_url)},
                     {"Cookie", state.auth_cookie_header()}};
  return request;
}

http::Request account_get(LauncherState& state, std::string_view path) {
  http::Request request;
  request.method = "GET";
  request.url = absolute_url(state.auth_base_url, path);
  request.headers = {{"Cookie", state.auth_cookie_header()}};
  return request;
}

Result<AccountReply> send_and_capture(LauncherState& state, const http::Request& request,
                                      std::string_view no_reply_prefix, FailedReplyBody failed_body) {
  AccountReply reply;
  // head_seen tells a request that got no reply apart from one whose transfer the head callback
  // ended on purpose.
  bool head_seen = false;
  bool body_skipped = false;
  std::optional<Error> capture_error;
  std::string body;
  std::string answered_by;
  auto streamed = state.client.stream(
      request,
      [&](const http::ResponseHead& head) -> Result<void> {
        head_seen = true;
        answered_by = head.url;
        reply.status = head.status;
        if (auto captured = state.persist_cookies_from_response(head.headers); !captured) {
          capture_error = captured.error();
          return captured;
        }
        // An error returned from the head callback stops the stream. body_skipped marks that stop
        // as wanted, so it is not later taken for a body failure.
        if (failed_body == FailedReplyBody::skip && !head.success()) {
          body_skipped = true;
          return make_error("the reply's body is not wanted");  // ends the transfer here
        }
        return success();
      },
      [&](std::string_view chunk) -> Result<void> { return http::append_whole_body(body, chunk, answered_by); });
  // A failed cookie capture wins over everything else, including a status that was already
  // received.
  if (capture_error) return *capture_error;
  if (!head_seen) {
    // Without a head, a stream that still reports success carries no cause of its own, so a
    // generic text is made under the prefix.
    if (streamed.ok()) return make_error(std::string(no_reply_prefix) + "error sending request");
    return std::move(streamed).error().prefixed(no_reply_prefix);
  }
  if (body_skipped) reply.body = std::string();
  else if (!streamed) reply.body = std::move(streamed).error();
  else reply.body = std::move(body);
  return reply;
}

Result<std::uint16_t> send_for_status(LauncherState& state, const http::Request& request,
                                      std::string_view no_reply_prefix) {
  std::optional<std::uint16_t> status;
  auto streamed = state.client.stream(
      request,
      [&](const http::ResponseHead& head) -> Result<void> {
        // The head callback always returns an error, so no body is read. The stream's resulting
        // error is expected whenever a status arrived, and the status alone is returned.
        status = head.status;
        return make_error("the reply's body is not wanted");  // ends the transfer here
      },
      [](std::string_view) -> Result<void> { return success(); });
  // No cookies are captured here, so a bad Set-Cookie on a sign-out reply cannot fail the command.
  if (status) return *status;
  if (streamed.ok()) return make_error(std::string(no_reply_prefix) + "error sending request");
  return std::move(streamed).error().prefixed(no_reply_prefix);
}

}  // namespace launcher::auth
