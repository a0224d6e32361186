#pragma once

// Reading of one Set-Cookie header value as RFC 6265 section 5.2 does, without
// percent-decoding. Only the name, the value and Max-Age matter here; every
// other attribute is ignored.

#include <string>
#include <string_view>

#include "platform/result.h"

namespace launcher {

struct SetCookie {
  std::string name;   // trimmed of blanks and tabs, never empty
  std::string value;  // trimmed of blanks and tabs; surrounding quotes stay
  bool removes = false;  // empty value, or a Max-Age of zero or less
};

// Whether a header name is Set-Cookie, in any ASCII letter case.
bool is_set_cookie_header(std::string_view name);

// Header values must be visible ASCII, blanks and tabs only.
Result<SetCookie> parse_set_cookie(std::string_view header_value);

}  // namespace launcher
