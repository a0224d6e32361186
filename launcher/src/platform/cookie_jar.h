#pragma once

// The HTTP client's cookie jar, in memory only: the storage model of RFC 6265
// section 5.3 without a public-suffix list (a Domain attribute must name the
// request host or one of its parent domains that still has a dot in it).
// Name, Domain and Path tell cookies apart; Max-Age wins over Expires; a
// cookie that has expired is dropped, and one that arrives expired removes
// its namesake. Any number of threads may use one jar at once.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_url.h"

namespace launcher::http {

class CookieJar {
 public:
  // Keeps the cookie of one Set-Cookie value received from `url`; a value
  // that cannot be read, or whose Domain the URL may not set, is ignored.
  void store(const UrlParts& url, std::string_view set_cookie);

  // "a=1; b=2" for a request to the URL, longest paths first, then oldest
  // first; empty when no cookie matches.
  std::string header_for(const UrlParts& url);

 private:
  using Clock = std::chrono::system_clock;
  struct Cookie {
    std::string name, value, domain, path;
    bool host_only = true;
    bool secure = false;
    std::optional<Clock::time_point> expires;
    std::uint64_t created = 0;
  };

  static std::optional<Cookie> parse(const UrlParts& url, std::string_view set_cookie);

  std::mutex mutex_;
  std::vector<Cookie> cookies_;
  std::uint64_t next_ = 0;
};

}  // namespace launcher::http
