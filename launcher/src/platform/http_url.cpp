/*
 * Turns text into UrlParts with libcurl's URL API. parse_absolute sets one URL on a fresh handle,
 * while resolve sets a base and then a reference on the same handle so that libcurl resolves it.
 * Both pass the handle to parts_of, which keeps only http and https URLs that have a host.
 */
#include "platform/http_url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>

#include "platform/ascii.h"
#include "platform/unique_handle.h"

namespace launcher::http {
namespace {

using Url = UniqueHandle<CURLU, curl_url_cleanup>;
using CurlString = UniqueHandle<char, curl_free>;

std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  // Any failure or absent part gives an empty string, so callers cannot tell a missing part from
  // an empty one.
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK || !raw) return {};
  CurlString owned(raw);
  return std::string(raw);
}

std::optional<UrlParts> parts_of(CURLU* u) {
  UrlParts p;
  p.scheme = ascii_lower(url_part(u, CURLUPART_SCHEME));
  if (p.scheme != "http" && p.scheme != "https") return std::nullopt;
  p.host = ascii_lower(url_part(u, CURLUPART_HOST));
  // Brackets are stripped from an IPv6 host, e.g. "[::1]" becomes "::1", so is_ip_literal sees the
  // colon.
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') {
    p.host.pop_back();
    p.host.erase(0, 1);
  }
  if (p.host.empty()) return std::nullopt;
  // CURLU_DEFAULT_PORT yields "443" for an https URL without a port, so same_origin treats implied
  // and explicit default ports as equal.
  p.port = url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  p.path = url_part(u, CURLUPART_PATH);
  if (p.path.empty()) p.path = "/";
  p.url = url_part(u, CURLUPART_URL);
  if (p.url.empty()) return std::nullopt;
  return p;
}

// libcurl would refuse a blank, or make it "+" in a query.
std::string with_blanks_encoded(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) out += c == ' ' ? std::string_view("%20") : std::string_view(&c, 1);
  return out;
}

}  // namespace

std::optional<UrlParts> parse_absolute(const std::string& text) {
  Url u(curl_url());
  if (!u || text.empty()) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, with_blanks_encoded(text).c_str(), 0) != CURLUE_OK) return std::nullopt;
  return parts_of(u.get());
}

std::optional<UrlParts> resolve(const std::string& base, const std::string& location) {
  Url u(curl_url());
  if (!u) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // Setting a second URL on a handle that already holds one resolves it as a reference against the
  // first.
  if (curl_url_set(u.get(), CURLUPART_URL, with_blanks_encoded(location).c_str(), 0) != CURLUE_OK) return std::nullopt;
  return parts_of(u.get());
}

bool same_origin(const UrlParts& a, const UrlParts& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

bool is_ip_literal(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;  // IPv6
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

std::optional<std::string> upper_case_http_proxy(const UrlParts& url) {
  if (url.scheme != "http") return std::nullopt;
  const char* lower_case = std::getenv("http_proxy");
  // A set, non-empty lower-case http_proxy takes precedence, so nothing is returned.
  if (lower_case && *lower_case) return std::nullopt;
  const char* upper_case = std::getenv("HTTP_PROXY");
  if (!upper_case || !*upper_case) return std::nullopt;
  return std::string(upper_case);
}

}  // namespace launcher::http
