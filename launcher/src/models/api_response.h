#pragma once

// The envelope of every reply of the site's launcher API:
// {"status": <site status>, "message": <text>, "data": <payload or null>},
// or the same three values as an array. Success is decided by the HTTP status
// of the reply, never by `status`, which is read but not consulted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/http.h"
#include "platform/json.h"

namespace launcher {

template <class T>
struct ApiResponse {
  std::uint16_t status = 0;
  std::string message;
  std::optional<T> data;  // null and absent both mean none
};

// Reads a whole reply body as the envelope of T. Any fault anywhere gives the
// HTTP client's "error decoding response body"; nothing of the body is used.
template <class T>
Result<ApiResponse<T>> read_api_response(std::string_view body) {
  return http::decode_json<ApiResponse<T>>(body);
}

}  // namespace launcher

template <class T>
struct launcher::json::Model<launcher::ApiResponse<T>> {
  static constexpr auto fields = std::make_tuple(json::field("status", &launcher::ApiResponse<T>::status),
                                                 json::field("message", &launcher::ApiResponse<T>::message),
                                                 json::field("data", &launcher::ApiResponse<T>::data));
};
