// The Set-Cookie reader: any header value either fails or gives a cookie
// whose name is never empty and whose name and value are trimmed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "state/set_cookie.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  launcher::is_set_cookie_header(text);
  auto cookie = launcher::parse_set_cookie(text);
  if (!cookie) return 0;
  const auto trimmed = [](std::string_view s) {
    return s.empty() || (s.front() != ' ' && s.front() != '\t' && s.back() != ' ' && s.back() != '\t');
  };
  if (cookie->name.empty() || !trimmed(cookie->name) || !trimmed(cookie->value)) std::abort();
  // Nothing is made up: the name and the value are taken from the header.
  if (text.find(cookie->name) == std::string_view::npos || text.find(cookie->value) == std::string_view::npos)
    std::abort();
  return 0;
}
