#pragma once

// The addresses the HTTP client sends to, read by libcurl's URL parser: only
// absolute http and https URLs with a host are taken.

#include <optional>
#include <string>
#include <string_view>

namespace launcher::http {

struct UrlParts {
  std::string url;     // normalised by libcurl
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets
  std::string port;    // explicit or the scheme's default
  std::string path;    // begins with "/"
};

// An absolute http or https URL, or nothing. A blank is sent as %20, as a
// browser sends it, in the path, the query and the fragment alike; where no
// blank may stand (scheme, host, port) the URL stays invalid.
std::optional<UrlParts> parse_absolute(const std::string& text);

// `location` (absolute or relative, blanks as above) resolved against `base`
// (absolute), or nothing.
std::optional<UrlParts> resolve(const std::string& base, const std::string& location);

bool same_origin(const UrlParts& a, const UrlParts& b);

// Whether a host (as in UrlParts) is an IPv4 or IPv6 address.
bool is_ip_literal(std::string_view host);

// The proxy for an http URL that libcurl leaves out: it reads only the lower
// case http_proxy (the upper case name is a request header's under CGI, which
// this program never runs as). The lower case name still comes first, and
// NO_PROXY and no_proxy still apply, as libcurl checks them for any proxy.
std::optional<std::string> upper_case_http_proxy(const UrlParts& url);

}  // namespace launcher::http
