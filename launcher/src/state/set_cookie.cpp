/*
 * Checks that the header value holds only visible ASCII, blanks and tabs, lets read_set_cookie
 * split it, then scans the attributes for Max-Age to decide whether the cookie is a removal.
 */
#include "state/set_cookie.h"

#include <optional>

#include "platform/ascii.h"

namespace launcher {

Result<SetCookie> parse_set_cookie(std::string_view header_value) {
  for (char c : header_value) {
    const auto byte = static_cast<unsigned char>(c);
    if (!((byte >= 0x21 && byte <= 0x7E) || byte == 0x20 || byte == 0x09))
      return make_error("Invalid Set-Cookie header: failed to convert header to a str");
  }
  auto parts = read_set_cookie(header_value);
  if (!parts) return std::move(parts).error();

  std::optional<std::int64_t> max_age;
  for (const SetCookieAttribute& attribute : parts->attributes) {
    if (!equals_ignoring_ascii_case(attribute.name, "Max-Age")) continue;
    // An attribute whose value max_age_seconds rejects leaves the earlier Max-Age in force.
    if (auto seconds = max_age_seconds(attribute.value)) max_age = seconds;  // the last one not ignored counts
  }
  return SetCookie{std::string(parts->name), std::string(parts->value),
                   parts->value.empty() || (max_age && *max_age <= 0)};
}

}  // namespace launcher
