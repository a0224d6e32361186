#pragma once

// The game API requests of the site: a plain GET on the shared client with no
// header of the launcher's own, whose reply envelope carries the data.

#include <string>
#include <string_view>
#include <utility>

#include "models/api_response.h"
#include "platform/http.h"
#include "platform/result.h"

namespace launcher::game {

// The texts of one request's failures.
struct SiteRequestTexts {
  std::string_view load_failed;   // prefix of a transport failure
  std::string_view parse_failed;  // prefix of a body that cannot be read or decoded
  std::string_view missing_data;  // a 2xx reply without data
};

// The body is read before the status is looked at, so an error page that is
// not an envelope fails as unreadable whatever its status; on another status
// than 2xx the envelope's message is the failure.
template <class T>
Result<T> fetch_site_data(const http::Client& client, std::string url, const SiteRequestTexts& texts) {
  http::Request request;
  request.method = "GET";
  request.url = std::move(url);
  auto response = client.send(request);
  if (!response) return std::move(response).error().prefixed(texts.load_failed);
  auto envelope = response->template json<ApiResponse<T>>();
  if (!envelope) return std::move(envelope).error().prefixed(texts.parse_failed);
  if (!response->success()) return make_error(std::move(envelope->message));
  if (!envelope->data) return make_error(std::string(texts.missing_data));
  return std::move(*envelope->data);
}

}  // namespace launcher::game
