/*
 * Keeps an in-memory cookie jar for the HTTP client. parse turns one Set-Cookie header into a
 * Cookie, store adds, replaces or deletes that cookie under the mutex, and header_for builds a
 * request's Cookie header. Domain, Path, Secure, Max-Age and Expires are honoured; other
 * attributes are skipped. Each cookie keeps a creation number, so the header order stays stable
 * across replacements.
 */
#include "platform/cookie_jar.h"

#include <curl/curl.h>

#include <algorithm>
#include <ctime>

#include "platform/ascii.h"
#include "platform/set_cookie.h"

namespace launcher::http {
namespace {

// Whether `host` is `domain` or, when it is a name rather than an address,
// one of the names below it.
bool host_within(const std::string& host, const std::string& domain) {
  if (host == domain) return true;
  if (is_ip_literal(host)) return false;
  // For example, host a.example.com is within example.com, but badexample.com is not, because the
  // byte before the suffix must be a dot.
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// `path` is a request's UrlParts path: libcurl has already cut the query off.
bool path_matches(const std::string& cookie_path, const std::string& path) {
  if (path == cookie_path) return true;
  if (!path.starts_with(cookie_path)) return false;
  // Cookie path /a matches /a/b but not /ab, and cookie path /a/ matches /a/b. Indexing at
  // cookie_path.size() is in range because path is then strictly longer.
  return cookie_path.back() == '/' || path[cookie_path.size()] == '/';
}

std::string default_path(const std::string& request_path) {
  if (request_path.empty() || request_path.front() != '/') return "/";
  const auto last = request_path.rfind('/');
  if (last == 0) return "/";
  // For /a/b the default is /a; for /a, or for an empty or relative path, it is /.
  return request_path.substr(0, last);
}

// The time `seconds` after the epoch, or the clock's last (or first) where
// the clock holds no such time: a date far ahead ("Expires=... 9999") or a
// Max-Age of centuries is far ahead, not wrapped round into the past.
std::chrono::system_clock::time_point clock_time(std::int64_t seconds) {
  using Clock = std::chrono::system_clock;
  constexpr std::int64_t last = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
  if (seconds >= last) return Clock::time_point::max();
  if (seconds <= -last) return Clock::time_point::min();
  return Clock::time_point(std::chrono::seconds(seconds));
}

}  // namespace

std::optional<CookieJar::Cookie> CookieJar::parse(const UrlParts& url, std::string_view set_cookie) {
  auto parts = read_set_cookie(set_cookie);
  if (!parts) return std::nullopt;
  Cookie c;
  c.name = std::string(parts->name);
  c.value = std::string(parts->value);
  c.domain = url.host;
  c.path = default_path(url.path);
  std::optional<Clock::time_point> max_age_expiry, date_expiry;

  for (const SetCookieAttribute& attribute : parts->attributes) {
    const std::string_view key = attribute.name;
    const std::string value(attribute.value);
    if (equals_ignoring_ascii_case(key, "max-age")) {
      if (auto seconds = max_age_seconds(value)) {
        // A Max-Age of zero or less sets the expiry to the clock's first instant, so store sees
        // the cookie as expired and deletes any match.
        max_age_expiry =
            *seconds <= 0 ? Clock::time_point::min() : clock_time(Clock::to_time_t(Clock::now()) + *seconds);
      }
    } else if (equals_ignoring_ascii_case(key, "expires")) {
      const std::time_t t = curl_getdate(value.c_str(), nullptr);
      // curl_getdate gives -1 for a date it cannot read, and the attribute is then ignored.
      if (t != -1) date_expiry = clock_time(t);
    } else if (equals_ignoring_ascii_case(key, "domain")) {
      std::string domain = ascii_lower(value);
      if (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
      if (domain.empty()) continue;
      // The whole cookie is dropped when the request host is neither the domain nor a name below
      // it, or when the domain has no dot, such as com.
      if (domain != url.host && (!host_within(url.host, domain) || domain.find('.') == std::string::npos))
        return std::nullopt;
      c.domain = domain;
      c.host_only = false;
    } else if (equals_ignoring_ascii_case(key, "path")) {
      if (!value.empty() && value.front() == '/') c.path = value;
    } else if (equals_ignoring_ascii_case(key, "secure")) {
      c.secure = true;
    }
  }
  // Max-Age wins over Expires whatever their order in the header. With neither, expires stays
  // empty and the cookie is never purged by time.
  c.expires = max_age_expiry ? max_age_expiry : date_expiry;
  return c;
}

void CookieJar::store(const UrlParts& url, std::string_view set_cookie) {
  std::optional<Cookie> parsed = parse(url, set_cookie);
  if (!parsed) return;
  std::lock_guard lock(mutex_);
  auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie& c) {
    return c.name == parsed->name && c.domain == parsed->domain && c.path == parsed->path;
  });
  const bool expired = parsed->expires && *parsed->expires <= Clock::now();
  if (same != cookies_.end()) {
    if (expired) {
      cookies_.erase(same);
      return;
    }
    // A replacement keeps the old creation number, so its place among cookies with paths of equal
    // length does not move.
    parsed->created = same->created;
    *same = std::move(*parsed);
    return;
  }
  if (expired) return;
  parsed->created = next_++;
  cookies_.push_back(std::move(*parsed));
}

std::string CookieJar::header_for(const UrlParts& url) {
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  std::erase_if(cookies_, [&](const Cookie& c) { return c.expires && *c.expires <= now; });
  std::vector<const Cookie*> matching;
  for (const Cookie& c : cookies_) {
    if (c.secure && url.scheme != "https") continue;
    // A host-only cookie matches only its exact host. One whose Domain attribute was accepted is
    // no longer host-only and also matches names below that domain.
    if (c.host_only ? url.host != c.domain : !host_within(url.host, c.domain)) continue;
    if (!path_matches(c.path, url.path)) continue;
    matching.push_back(&c);
  }
  // Longer paths come first, then older cookies. Creation numbers are unique, so the order is
  // fully determined.
  std::stable_sort(matching.begin(), matching.end(), [](const Cookie* a, const Cookie* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->created < b->created;
  });
  std::string out;
  for (const Cookie* c : matching) {
    if (!out.empty()) out += "; ";
    out += c->name;
    out += '=';
    out += c->value;
  }
  return out;
}

}  // namespace launcher::http
