#pragma once

// What the kept session takes from one Set-Cookie header value: the name, the
// value and whether Max-Age (or an empty value) removes the cookie; every
// other attribute is ignored. The value is read by platform/set_cookie.h,
// after a check that it is text the session can keep.

#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/set_cookie.h"

namespace launcher {

struct SetCookie {
  std::string name;   // trimmed of blanks and tabs, never empty
  std::string value;  // trimmed of blanks and tabs; surrounding quotes stay
  bool removes = false;  // empty value, or a Max-Age of zero or less
};

// Header values must be visible ASCII, blanks and tabs only.
Result<SetCookie> parse_set_cookie(std::string_view header_value);

}  // namespace launcher
