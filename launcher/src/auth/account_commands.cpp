/*
 * Runs the account commands against the site. Each command builds its request with account_post or
 * account_get and sends it with send_and_capture, so the session takes the reply's cookies before
 * any body is read. It then reads the body as an ApiResponse envelope with read_reply and maps the
 * envelope's data into the launcher's result types. Sign-in, the one-time key and the client
 * arguments read the envelope even on a failed status, so they can pass on its message. Session
 * restore judges the status first and skips a failed body. Sign-out takes only the status and
 * clears the stored cookies on any reply.
 */
#include "auth/account_commands.h"

#include <tuple>
#include <utility>

#include "auth/account_requests.h"
#include "config/endpoints.h"
#include "models/api_response.h"
#include "platform/unicode_trim.h"

namespace launcher::auth {

namespace {

// The sign-in body: "password" before "username", compact.
struct LoginBody {
  // The sign-in body holds two plain strings, with no other member.
  std::string password;
  std::string username;
};

}  // namespace
}  // namespace launcher::auth

template <>
struct launcher::json::Model<launcher::auth::LoginBody> {
  // The tuple order sets the key order of the written body, e.g.
  // {"password":"pw","username":"name"}, whatever order the struct's members are in.
  static constexpr auto fields = std::make_tuple(json::field("password", &launcher::auth::LoginBody::password),
                                                 json::field("username", &launcher::auth::LoginBody::username));
};

namespace launcher::auth {

Result<LauncherLoginResult> login(LauncherState& state, const std::string& username, const std::string& password) {
  // Only the name is trimmed, and the trimmed name is the one sent and stored. The password is
  // only checked for being blank; it is sent exactly as given, with leading and trailing spaces
  // kept.
  const std::string name(trim_unicode_whitespace(username));
  if (name.empty() || trim_unicode_whitespace(password).empty())
    return make_error("Username and password are required.");

  http::Request request = account_post(state, endpoints_config().paths.auth_login);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::write(LoginBody{password, name});

  auto reply = send_and_capture(state, request, "Failed to reach login endpoint: ");
  // No reply, or a failed cookie capture, ends the command here, before the body is looked at.
  if (!reply) return std::move(reply).error();
  auto envelope = read_reply<ApiResponse<RemoteAuthUser>>(*reply, "Failed to parse login response: ");
  if (!envelope) return std::move(envelope).error();
  // A refused sign-in still needs a readable envelope, and its message, even an empty one, becomes
  // the error text. The capture has already applied the reply's cookies by this point.
  if (!reply->success()) return make_error(std::move(envelope->message));
  // The name is stored before the data check, so a 200 reply with null data still leaves the login
  // name kept while the command fails.
  if (auto stored = state.persist_login_name(name); !stored) return std::move(stored).error();
  if (!envelope->data) return make_error("Login response is missing user data.");
  // The site's user name wins when it is present, even when it is empty; the trimmed typed name is
  // only the fallback for a missing one.
  return LauncherLoginResult{envelope->data->username.value_or(name)};
}

Result<void> logout(LauncherState& state) {
  auto status = send_for_status(state, account_post(state, endpoints_config().paths.auth_logout),
                                "Failed to reach logout endpoint: ");
  if (!status) return std::move(status).error();
  // Any reply ends the local session, whatever its status.
  if (auto cleared = state.clear_persisted_cookies(); !cleared) return cleared;
  // The status range is checked only after the local session is cleared, so a reply of 500 still
  // signs out here while the command reports the failure.
  if (*status < 200 || *status > 299) return make_error("Logout request failed with status " + http::status_text(*status));
  return success();
}

LauncherAuthSession map_auth_session(RemoteAuthSession remote, std::optional<std::string> login_name,
                                     std::optional<std::string> launcher_error, bool expired) {
  LauncherAuthSession session;
  if (remote.user) {
    RemoteAuthUser& user = *remote.user;
    // An engaged login name replaces the site's user name even when it is blank. With neither, the
    // user exists but has no name.
    session.user = LauncherAuthUser{login_name ? std::move(login_name) : std::move(user.username),
                                    std::move(user.email), user.playpoints, std::move(user.provider)};
  }
  session.logout_url = std::move(remote.logout_url);
  session.registration_type = std::move(remote.registration_type);
  session.error_message = std::move(launcher_error);
  session.session_expired = expired;
  return session;
}

Result<LauncherAuthSession> auth_session(LauncherState& state) {
  const bool had_cookies = state.has_auth_cookies();
  auto reply = send_and_capture(state, account_get(state, endpoints_config().paths.auth_session),
                                "Failed to load auth session: ", FailedReplyBody::skip);
  if (!reply) return std::move(reply).error();
  // The status is judged before the body is read.
  if (!reply->success()) return make_error("Auth session request failed with status " + http::status_text(reply->status));
  // Only a status from 200 to 299 gets this far, so the skipped body of a failed reply is never
  // parsed.
  auto envelope = read_reply<ApiResponse<RemoteAuthSession>>(*reply, "Failed to parse auth session response: ");
  if (!envelope) return std::move(envelope).error();
  if (!envelope->data) return make_error("Auth session response missing data: " + envelope->message);

  bool expired = false;
  // When the site knows no user while cookies were held, the session has lapsed at the site and is
  // cleared. With no cookies held it just means nobody is signed in, and nothing is cleared.
  if (!envelope->data->user && had_cookies) {
    if (auto cleared = state.clear_persisted_cookies(); !cleared) return std::move(cleared).error();
    expired = true;
  }
  // The login name is read after the clearing above, so an expired session maps with whatever the
  // clearing left.
  return map_auth_session(std::move(*envelope->data), state.persisted_login_name(), state.current_launcher_error(),
                          expired);
}

Result<LauncherOneTimeKey> fetch_one_time_key(LauncherState& state) {
  auto reply = send_and_capture(state, account_post(state, endpoints_config().paths.one_time_key),
                                "Failed to reach one-time-key endpoint: ");
  if (!reply) return std::move(reply).error();
  auto envelope = read_reply<ApiResponse<RemoteOneTimeKey>>(*reply, "Failed to parse one-time-key response: ");
  if (!envelope) return std::move(envelope).error();
  // As with sign-in, a failed status passes on the envelope's message unprefixed. A body that
  // cannot be decoded fails earlier with the parse prefix.
  if (!reply->success()) return make_error(std::move(envelope->message));
  if (!envelope->data) return make_error("One-time-key response is missing data.");
  RemoteOneTimeKey& key = *envelope->data;
  return LauncherOneTimeKey{std::move(key.one_time_key), std::move(key.created_at), std::move(key.expires_at)};
}

Result<std::vector<std::string>> fetch_client_args(LauncherState& state) {
  auto reply = send_and_capture(state, account_get(state, endpoints_config().paths.client_args),
                                "Failed to load client args: ");
  if (!reply) return std::move(reply).error();
  auto envelope = read_reply<ApiResponse<std::vector<std::string>>>(*reply, "Failed to parse client args response: ");
  if (!envelope) return std::move(envelope).error();
  if (!reply->success()) return make_error(std::move(envelope->message));
  if (!envelope->data) return make_error("Client args response is missing data.");
  // The list is passed on as given, including empty strings and an empty list.
  return std::move(*envelope->data);
}

}  // namespace launcher::auth
