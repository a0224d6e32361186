// The Set-Cookie reader: any header value either fails or gives a cookie
// whose name is never empty and whose parts are trimmed pieces of the value
// itself; any attribute value gives a Max-Age or none.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/set_cookie.h"

namespace {

bool trimmed(std::string_view s) {
  return s.empty() || (s.front() != ' ' && s.front() != '\t' && s.back() != ' ' && s.back() != '\t');
}

// Nothing is made up: a part is a piece of the header value.
bool inside(std::string_view part, std::string_view text) {
  return part.empty() || (part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size());
}

bool sound(std::string_view part, std::string_view text) { return trimmed(part) && inside(part, text); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  launcher::is_set_cookie_header(text);
  launcher::max_age_seconds(text);
  auto cookie = launcher::read_set_cookie(text);
  if (!cookie) return 0;
  if (cookie->name.empty() || !sound(cookie->name, text) || !sound(cookie->value, text)) std::abort();
  for (const launcher::SetCookieAttribute& attribute : cookie->attributes) {
    if (!sound(attribute.name, text) || !sound(attribute.value, text)) std::abort();
    if (auto seconds = launcher::max_age_seconds(attribute.value); seconds && *seconds > 9999999999LL) std::abort();
  }
  return 0;
}
