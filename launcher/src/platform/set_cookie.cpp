/*
 * Splits a Set-Cookie value into views without copying anything. The text before the first ";" is
 * the name/value pair, split at its first "=". Each later ";"-separated piece becomes an attribute
 * split at its first "=". Only Max-Age values are turned into numbers.
 */
#include "platform/set_cookie.h"

#include <algorithm>
#include <string>

#include "platform/ascii.h"

namespace launcher {

namespace {

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_set_cookie_header(std::string_view name) { return equals_ignoring_ascii_case(name, "Set-Cookie"); }

Result<SetCookieParts> read_set_cookie(std::string_view header_value) {
  // Without a ";", find gives npos and the whole value is the pair.
  const std::string_view pair = header_value.substr(0, header_value.find(';'));
  const std::size_t equals = pair.find('=');
  if (equals == std::string_view::npos)
    return make_error("Failed to parse Set-Cookie header: the cookie is missing a name/value pair");
  SetCookieParts cookie;
  cookie.name = trim_blanks(pair.substr(0, equals));
  // Only the first "=" splits the pair: "a=b=c" gives name "a" and value "b=c".
  cookie.value = trim_blanks(pair.substr(equals + 1));
  if (cookie.name.empty()) return make_error("Failed to parse Set-Cookie header: the cookie's name is empty");

  std::string_view rest = header_value.substr(pair.size());
  while (!rest.empty()) {
    // rest always starts at a ";", since the pair and each attribute stop at one or at the end.
    // "a=b;" therefore yields one attribute with empty name and value.
    rest.remove_prefix(1);  // the ";" before each attribute
    const std::string_view attribute = rest.substr(0, rest.find(';'));
    rest.remove_prefix(attribute.size());
    const std::size_t eq = attribute.find('=');
    cookie.attributes.push_back(SetCookieAttribute{
        trim_blanks(attribute.substr(0, eq)),
        eq == std::string_view::npos ? std::string_view() : trim_blanks(attribute.substr(eq + 1))});
  }
  return cookie;
}

std::optional<std::int64_t> max_age_seconds(std::string_view value) {
  const bool negative = value.starts_with('-');
  const std::string_view digits = negative ? value.substr(1) : value;
  if (!all_digits(digits)) return std::nullopt;
  // More than ten digits are capped before stoll runs, so stoll never sees a number above
  // 9999999999. "-0" gives 0.
  const std::int64_t seconds = digits.size() > 10 ? 9999999999LL : std::stoll(std::string(digits));
  return negative ? -seconds : seconds;
}

}  // namespace launcher
