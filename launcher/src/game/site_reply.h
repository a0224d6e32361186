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
// than 2xx the envelope's message is the failure. The body is read up to
// `body_limit` bytes.
template <class T>
Result<T> fetch_site_data(const http::Client& client, std::string url, const SiteRequestTexts& texts,
                          std::size_t body_limit = http::kWholeBodyLimit) {
  http::Request request;
  request.method = "GET";
  request.url = std::move(url);
  request.body_limit = body_limit;
  auto response = client.send(request);
  if (!response) return std::move(response).error().prefixed(texts.load_failed);
  // The body goes once it is parsed: a long list is never held twice over.
  auto envelope = response->body_error ? Result<ApiResponse<T>>(*response->body_error)
                                       : http::decode_json_owned<ApiResponse<T>>(std::move(response->body));
  if (!envelope) return std::move(envelope).error().prefixed(texts.parse_failed);
  if (!response->success()) return make_error(std::move(envelope->message));
  if (!envelope->data) return make_error(std::string(texts.missing_data));
  return std::move(*envelope->data);
}

}  // namespace launcher::game
