#pragma once

// Reading of one Set-Cookie header value as RFC 6265 section 5.2 reads it:
// the name/value pair, then each attribute split at ";" and "=", every part
// trimmed of blanks and tabs. Nothing is percent-decoded and no attribute is
// interpreted here but Max-Age's number (max_age_seconds); what an attribute
// means is the caller's (the HTTP client's cookie jar, the kept session).
//
// Failure texts:
//   "Failed to parse Set-Cookie header: the cookie is missing a name/value pair"
//   "Failed to parse Set-Cookie header: the cookie's name is empty"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace launcher {

struct SetCookieAttribute {
  std::string_view name;   // as written (compare without regard to ASCII case)
  std::string_view value;  // empty when the attribute has no "="
};

// Views into the header value that was read: they live as long as it does.
struct SetCookieParts {
  std::string_view name;   // never empty
  std::string_view value;  // surrounding quotes stay
  std::vector<SetCookieAttribute> attributes;  // in the order written
};

// Whether a header name is Set-Cookie, in any ASCII letter case.
bool is_set_cookie_header(std::string_view name);

Result<SetCookieParts> read_set_cookie(std::string_view header_value);

// A Max-Age value in seconds (zero or less: the cookie ends now), or nothing
// when the attribute is to be ignored: digits, or "-" and digits, only. Ages
// of more than ten digits are cut to 9999999999 s (about 317 years), which
// no clock overflows.
std::optional<std::int64_t> max_age_seconds(std::string_view value);

}  // namespace launcher
