#include "state/set_cookie.h"

#include <optional>

#include "platform/ascii.h"

namespace launcher {

namespace {

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Whether a Max-Age value ends the cookie now: none when the attribute is to
// be ignored. Digits are an age in seconds; "-" and digits is a negative age.
std::optional<bool> max_age_expires(std::string_view value) {
  if (all_digits(value)) return value.find_first_not_of('0') == std::string_view::npos;
  if (value.size() > 1 && value.front() == '-' && all_digits(value.substr(1))) return true;
  return std::nullopt;
}

}  // namespace

bool is_set_cookie_header(std::string_view name) { return equals_ignoring_ascii_case(name, "Set-Cookie"); }

Result<SetCookie> parse_set_cookie(std::string_view header_value) {
  for (char c : header_value) {
    const auto byte = static_cast<unsigned char>(c);
    if (!((byte >= 0x21 && byte <= 0x7E) || byte == 0x20 || byte == 0x09))
      return make_error("Invalid Set-Cookie header: failed to convert header to a str");
  }

  const std::size_t semicolon = header_value.find(';');
  const std::string_view pair = header_value.substr(0, semicolon);
  const std::size_t equals = pair.find('=');
  if (equals == std::string_view::npos)
    return make_error("Failed to parse Set-Cookie header: the cookie is missing a name/value pair");
  SetCookie cookie;
  cookie.name = std::string(trim_blanks(pair.substr(0, equals)));
  cookie.value = std::string(trim_blanks(pair.substr(equals + 1)));
  if (cookie.name.empty()) return make_error("Failed to parse Set-Cookie header: the cookie's name is empty");

  std::optional<bool> expires;
  std::string_view rest = header_value.substr(pair.size());
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the ";" before each attribute
    const std::string_view attribute = rest.substr(0, rest.find(';'));
    rest.remove_prefix(attribute.size());
    const std::size_t eq = attribute.find('=');
    const std::string_view name = trim_blanks(attribute.substr(0, eq));
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : trim_blanks(attribute.substr(eq + 1));
    if (equals_ignoring_ascii_case(name, "Max-Age")) {
      if (auto e = max_age_expires(value)) expires = e;  // the last one not ignored counts
    }
  }
  cookie.removes = cookie.value.empty() || expires.value_or(false);
  return cookie;
}

}  // namespace launcher
