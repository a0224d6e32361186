#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>

#include "platform/ascii.h"
#include "platform/tasks.h"

namespace launcher::http {
namespace {

// ---------------------------------------------------------------------------
// RAII for libcurl handles

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ShareDeleter {
  void operator()(CURLSH* h) const { curl_share_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Share = std::unique_ptr<CURLSH, ShareDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

constexpr int kMaxRedirects = 10;

Error sending_error(std::string_view url) {
  return make_error("error sending request for url (" + std::string(url) + ")");
}
Error redirect_error(std::string_view url) {
  return make_error("error following redirect for url (" + std::string(url) + ")");
}
Error body_read_error(std::string_view url) {
  return make_error("error reading response body for url (" + std::string(url) + ")");
}
Error builder_error() { return make_error("builder error"); }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F) return false;
    if (std::strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
  }
  return true;
}

bool is_header_value(std::string_view s) {
  for (unsigned char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return equals_ignoring_ascii_case(h.name, name); });
}

void remove_header(std::vector<Header>& headers, std::string_view name) {
  std::erase_if(headers, [&](const Header& h) { return equals_ignoring_ascii_case(h.name, name); });
}

// ---------------------------------------------------------------------------
// URLs

struct UrlParts {
  std::string url;     // normalised by libcurl
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets
  std::string port;    // explicit or the scheme's default
  std::string path;    // begins with "/"
};

std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK || !raw) return {};
  CurlString owned(raw);
  return std::string(raw);
}

std::optional<UrlParts> parts_of(CURLU* u) {
  UrlParts p;
  p.scheme = ascii_lower(url_part(u, CURLUPART_SCHEME));
  if (p.scheme != "http" && p.scheme != "https") return std::nullopt;
  p.host = ascii_lower(url_part(u, CURLUPART_HOST));
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  if (p.host.empty()) return std::nullopt;
  p.port = url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  p.path = url_part(u, CURLUPART_PATH);
  if (p.path.empty()) p.path = "/";
  p.url = url_part(u, CURLUPART_URL);
  if (p.url.empty()) return std::nullopt;
  return p;
}

// A blank in a URL is sent as %20, as a browser sends it, in the path, the
// query and the fragment alike (libcurl would refuse it, or make it "+" in a
// query). Where no blank may stand (scheme, host, port) the URL stays invalid.
std::string with_blanks_encoded(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) out += c == ' ' ? std::string_view("%20") : std::string_view(&c, 1);
  return out;
}

// An absolute http or https URL, or nothing.
std::optional<UrlParts> parse_absolute(const std::string& text) {
  Url u(curl_url());
  if (!u || text.empty()) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, with_blanks_encoded(text).c_str(), 0) != CURLUE_OK) return std::nullopt;
  return parts_of(u.get());
}

// `location` resolved against `base` (absolute), or nothing.
std::optional<UrlParts> resolve(const std::string& base, const std::string& location) {
  Url u(curl_url());
  if (!u) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, with_blanks_encoded(location).c_str(), 0) != CURLUE_OK) return std::nullopt;
  return parts_of(u.get());
}

// The proxy for an http URL that libcurl leaves out: it reads only the lower
// case http_proxy (the upper case name is a request header's under CGI, which
// this program never runs as). The lower case name still comes first, and
// NO_PROXY and no_proxy still apply, as libcurl checks them for any proxy.
std::optional<std::string> upper_case_http_proxy(const UrlParts& url) {
  if (url.scheme != "http") return std::nullopt;
  const char* lower_case = std::getenv("http_proxy");
  if (lower_case && *lower_case) return std::nullopt;
  const char* upper_case = std::getenv("HTTP_PROXY");
  if (!upper_case || !*upper_case) return std::nullopt;
  return std::string(upper_case);
}

bool same_origin(const UrlParts& a, const UrlParts& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

bool is_ip_literal(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;  // IPv6
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// ---------------------------------------------------------------------------
// In-memory cookie jar (the storage model of RFC 6265, section 5.3, without a
// public-suffix list: a Domain attribute must name the request host or one of
// its parent domains that still has a dot in it).

class CookieJar {
 public:
  void store(const UrlParts& url, std::string_view set_cookie) {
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
      parsed->created = same->created;
      *same = std::move(*parsed);
      return;
    }
    if (expired) return;
    parsed->created = next_++;
    cookies_.push_back(std::move(*parsed));
  }

  // "a=1; b=2" for the URL, or empty when no cookie matches.
  std::string header_for(const UrlParts& url) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    std::erase_if(cookies_, [&](const Cookie& c) { return c.expires && *c.expires <= now; });
    std::vector<const Cookie*> matching;
    for (const Cookie& c : cookies_) {
      if (c.secure && url.scheme != "https") continue;
      if (!domain_matches(c, url.host) || !path_matches(c.path, url.path)) continue;
      matching.push_back(&c);
    }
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

 private:
  using Clock = std::chrono::system_clock;
  struct Cookie {
    std::string name, value, domain, path;
    bool host_only = true;
    bool secure = false;
    std::optional<Clock::time_point> expires;
    std::uint64_t created = 0;
  };

  static bool domain_matches(const Cookie& c, const std::string& host) {
    if (host == c.domain) return true;
    if (c.host_only || is_ip_literal(host)) return false;
    return host.size() > c.domain.size() && host.ends_with(c.domain) &&
           host[host.size() - c.domain.size() - 1] == '.';
  }

  static bool path_matches(const std::string& cookie_path, const std::string& request_path) {
    std::string_view path = request_path;
    if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    if (path == cookie_path) return true;
    if (!path.starts_with(cookie_path)) return false;
    return cookie_path.back() == '/' || path[cookie_path.size()] == '/';
  }

  static std::string default_path(const std::string& request_path) {
    if (request_path.empty() || request_path.front() != '/') return "/";
    const auto last = request_path.rfind('/');
    if (last == 0) return "/";
    return request_path.substr(0, last);
  }

  static std::optional<Cookie> parse(const UrlParts& url, std::string_view line) {
    std::string_view pair = line.substr(0, line.find(';'));
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    Cookie c;
    c.name = std::string(trim_ows(pair.substr(0, eq)));
    c.value = std::string(trim_ows(pair.substr(eq + 1)));
    if (c.name.empty()) return std::nullopt;
    c.domain = url.host;
    c.path = default_path(url.path);
    std::optional<Clock::time_point> max_age_expiry, date_expiry;

    std::string_view rest = line.size() > pair.size() ? line.substr(pair.size() + 1) : std::string_view();
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      std::string_view attr = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const auto aeq = attr.find('=');
      const std::string key = ascii_lower(trim_ows(attr.substr(0, aeq)));
      const std::string value = aeq == std::string_view::npos ? std::string() : std::string(trim_ows(attr.substr(aeq + 1)));
      if (key == "max-age") {
        if (value.empty()) continue;
        const bool negative = value.front() == '-';
        const std::string_view digits = negative ? std::string_view(value).substr(1) : std::string_view(value);
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
          continue;
        if (negative || digits.find_first_not_of('0') == std::string_view::npos) {
          max_age_expiry = Clock::time_point::min();
        } else {
          // Clamp absurd lifetimes instead of overflowing the clock.
          const long long seconds = digits.size() > 10 ? 9999999999LL : std::stoll(std::string(digits));
          max_age_expiry = Clock::now() + std::chrono::seconds(seconds);
        }
      } else if (key == "expires") {
        const std::time_t t = curl_getdate(value.c_str(), nullptr);
        if (t != -1) date_expiry = Clock::from_time_t(t);
      } else if (key == "domain") {
        std::string domain = ascii_lower(value);
        if (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
        if (domain.empty()) continue;
        if (domain != url.host) {
          const bool parent = !is_ip_literal(url.host) && url.host.size() > domain.size() &&
                              url.host.ends_with(domain) && url.host[url.host.size() - domain.size() - 1] == '.';
          if (!parent || domain.find('.') == std::string::npos) return std::nullopt;
        }
        c.domain = domain;
        c.host_only = false;
      } else if (key == "path") {
        if (!value.empty() && value.front() == '/') c.path = value;
      } else if (key == "secure") {
        c.secure = true;
      }
    }
    c.expires = max_age_expiry ? max_age_expiry : date_expiry;
    return c;
  }

  std::mutex mutex_;
  std::vector<Cookie> cookies_;
  std::uint64_t next_ = 0;
};

// ---------------------------------------------------------------------------
// One transfer (one hop of a request) and its callbacks

struct Hop {
  using Clock = std::chrono::steady_clock;

  // Filled while the head arrives.
  std::uint16_t status = 0;
  std::vector<Header> headers;
  bool head_complete = false;
  bool redirecting = false;  // a redirect we follow: its body is dropped
  std::optional<UrlParts> next;
  bool bad_redirect = false;
  bool no_body_expected = false;  // a HEAD request

  const UrlParts* url = nullptr;
  CookieJar* jar = nullptr;
  const HeadHandler* on_head = nullptr;
  const ChunkHandler* on_chunk = nullptr;
  bool head_delivered = false;
  std::optional<Error> handler_error;
  // Thrown inside a callback; it must not unwind through libcurl.
  std::exception_ptr exception;
  // A redirect whose body the transfer ended without reading.
  bool cut_at_head = false;

  // The stall clock: restarted whenever a byte moves.
  std::chrono::milliseconds stall_timeout{};
  Clock::time_point last_moved = Clock::now();
  curl_off_t bytes_moved = 0;

  ResponseHead head() const {
    ResponseHead h;
    h.status = status;
    h.headers = headers;
    h.url = url->url;
    for (const Header& hd : headers) {
      if (!equals_ignoring_ascii_case(hd.name, "content-length")) continue;
      const std::string& v = hd.value;
      if (v.empty() || v.size() > 19 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
        break;
      h.content_length = std::stoull(v);
      break;
    }
    return h;
  }

  // The end of a head: interim replies are skipped, redirects noted, the
  // final head handed over.
  bool finish_head() {
    if (status >= 100 && status < 200) {
      headers.clear();
      status = 0;
      return true;
    }
    head_complete = true;
    if (jar) {
      for (const Header& h : headers)
        if (equals_ignoring_ascii_case(h.name, "set-cookie")) jar->store(*url, h.value);
    }
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      const auto location = std::find_if(headers.begin(), headers.end(), [](const Header& h) {
        return equals_ignoring_ascii_case(h.name, "location");
      });
      if (location != headers.end()) {
        redirecting = true;
        next = resolve(url->url, std::string(trim_ows(location->value)));
        if (!next) bad_redirect = true;
        return true;
      }
    }
    head_delivered = true;
    if (*on_head) {
      auto r = (*on_head)(head());
      if (!r) {
        handler_error = std::move(r).error();
        return false;
      }
    }
    return true;
  }

  // One line of a head (or a trailer): whether the transfer goes on.
  bool header_line(std::string_view line) {
    // Trailers of a chunked body come after the head was handed over.
    if (head_complete && !line.starts_with("HTTP/")) return true;
    if (line.starts_with("HTTP/")) {
      headers.clear();
      status = 0;
      head_complete = false;
      const auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        unsigned code = 0;
        std::size_t i = sp + 1;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9' && code < 1000) code = code * 10 + (line[i++] - '0');
        status = static_cast<std::uint16_t>(code);
      }
      return true;
    }
    if (line == "\r\n" || line == "\n") {
      if (!finish_head()) return false;
      // The body of a redirect is of no use, and may never end: the transfer
      // ends here unless the head says there is none.
      if (redirecting && !without_body()) {
        cut_at_head = true;
        return false;
      }
      return true;
    }
    std::string_view content = line;
    while (!content.empty() && (content.back() == '\r' || content.back() == '\n')) content.remove_suffix(1);
    if (!content.empty() && (content.front() == ' ' || content.front() == '\t')) {
      // An obsolete folded line continues the previous header.
      if (!headers.empty()) {
        headers.back().value += ' ';
        headers.back().value += trim_ows(content);
      }
      return true;
    }
    const auto colon = content.find(':');
    if (colon == std::string_view::npos) return true;
    headers.push_back(Header{std::string(content.substr(0, colon)), std::string(trim_ows(content.substr(colon + 1)))});
    return true;
  }

  // Whether the head just completed announces no body at all.
  bool without_body() const {
    if (no_body_expected) return true;
    const auto length = head().content_length;
    return length && *length == 0;
  }

  // One piece of a body: whether the transfer goes on.
  bool body_piece(std::string_view piece) {
    if (redirecting) return true;
    if (!head_delivered) {
      // A body without a head line (HTTP/0.9 is refused by libcurl anyway).
      if (!finish_head()) return false;
      if (redirecting) return true;
    }
    if (piece.empty()) return false;
    if (*on_chunk) {
      auto r = (*on_chunk)(piece);
      if (!r) {
        handler_error = std::move(r).error();
        return false;
      }
    }
    return true;
  }

  void moved() { last_moved = Clock::now(); }

  // libcurl's header and write callbacks: bytes arrived, and `Step` takes
  // them. An exception is kept for the caller and ends the transfer, as does
  // a step that answers false (a count other than the one given).
  template <bool (Hop::*Step)(std::string_view)>
  static std::size_t on_bytes(char* data, std::size_t size, std::size_t count, void* self_ptr) noexcept {
    auto* self = static_cast<Hop*>(self_ptr);
    const std::size_t n = size * count;
    self->moved();
    try {
      return (self->*Step)(std::string_view(data, n)) ? n : 0;
    } catch (...) {
      self->exception = std::current_exception();
      return 0;
    }
  }

  // Called at least about once a second while the transfer runs, moving or
  // not; it ends the transfer once nothing has moved for the stall time.
  static int on_progress(void* self_ptr, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) noexcept {
    auto* self = static_cast<Hop*>(self_ptr);
    const curl_off_t moved_now = received + sent;
    if (moved_now != self->bytes_moved) {
      self->bytes_moved = moved_now;
      self->moved();
      return 0;
    }
    return Clock::now() - self->last_moved >= self->stall_timeout ? 1 : 0;
  }

  // Called once the connection is made (or reused), before the request goes
  // out: connecting had its own limit of the stall time.
  static int on_connected(void* self_ptr, char*, char*, int, int) noexcept {
    static_cast<Hop*>(self_ptr)->moved();
    return CURL_PREREQFUNC_OK;
  }
};

std::string exception_text(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (...) {
    return tasks::current_exception_text();
  }
}

std::once_flag global_init_once;
CURLcode global_init_result = CURLE_OK;

}  // namespace

// ---------------------------------------------------------------------------

struct Client::Impl {
  ClientOptions options;
  // Declared before the share and the handles: libcurl takes these locks
  // while it cleans them up, so they must outlive both.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  Share share;
  std::optional<CookieJar> jar;

  // Idle easy handles; each keeps its open connections between transfers.
  // Declared after the share, so they are cleaned up before it.
  std::mutex pool_mutex;
  std::vector<Easy> pool;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->locks[static_cast<std::size_t>(data)].unlock();
  }

  Easy take() {
    {
      std::lock_guard guard(pool_mutex);
      if (!pool.empty()) {
        Easy e = std::move(pool.back());
        pool.pop_back();
        curl_easy_reset(e.get());
        return e;
      }
    }
    return Easy(curl_easy_init());
  }
  void give_back(Easy e) {
    std::lock_guard guard(pool_mutex);
    pool.push_back(std::move(e));
  }

  Result<void> run(const Request& request, const HeadHandler& on_head, const ChunkHandler& on_chunk);
};

Result<void> Client::Impl::run(const Request& request, const HeadHandler& on_head, const ChunkHandler& on_chunk) {
  // Everything that makes a request unusable is refused before it is sent.
  std::optional<UrlParts> url = parse_absolute(request.url);
  if (!url || !is_token(request.method)) return builder_error();
  for (const Header& h : request.headers)
    if (!is_token(h.name) || !is_header_value(h.value)) return builder_error();

  std::string method = request.method;
  std::string body = request.body;
  std::vector<Header> headers = request.headers;

  Easy easy = take();
  if (!easy) return sending_error(url->url);

  for (int hop_count = 0;; ++hop_count) {
    CURL* h = easy.get();
    if (hop_count > 0) curl_easy_reset(h);

    std::vector<Header> hop_headers = headers;
    if (jar && !has_header(hop_headers, "cookie")) {
      std::string cookies = jar->header_for(*url);
      if (!cookies.empty()) hop_headers.push_back(Header{"Cookie", std::move(cookies)});
    }
    Slist list;
    auto append = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (next) {
        (void)list.release();
        list.reset(next);
      }
    };
    for (const Header& hd : hop_headers) append(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
    // libcurl's own additions that a plain client does not make.
    if (!has_header(hop_headers, "content-type")) append("Content-Type:");
    if (!has_header(hop_headers, "expect")) append("Expect:");

    Hop hop;
    hop.url = &*url;
    hop.jar = jar ? &*jar : nullptr;
    hop.on_head = &on_head;
    hop.on_chunk = &on_chunk;
    hop.no_body_expected = method == "HEAD";
    hop.stall_timeout = options.stall_timeout;

    curl_easy_setopt(h, CURLOPT_URL, url->url.c_str());
    const std::optional<std::string> proxy = upper_case_http_proxy(*url);
    if (proxy) curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SHARE, share.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Hop::on_bytes<&Hop::header_line>);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Hop::on_bytes<&Hop::body_piece>);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
    // Connecting may take the stall time; after that the progress callback
    // watches for bytes that stop moving.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.stall_timeout.count()));
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &Hop::on_connected);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &hop);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Hop::on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
    if (options.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent->c_str());
    if (method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
      } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
      }
      if (method == "POST" || method == "PUT" || method == "PATCH" || !body.empty()) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      }
    }

    const CURLcode rc = curl_easy_perform(h);
    // Detach the per-hop list before it goes out of scope.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);

    if (hop.handler_error) {
      give_back(std::move(easy));
      return std::move(*hop.handler_error);
    }
    if (hop.exception) {
      give_back(std::move(easy));
      Error failed = hop.head_delivered ? body_read_error(url->url) : sending_error(url->url);
      failed.message += ": " + exception_text(hop.exception);
      return failed;
    }
    if (rc != CURLE_OK && !hop.cut_at_head) {
      give_back(std::move(easy));
      if (hop.head_delivered) return body_read_error(url->url);
      return sending_error(url->url);
    }
    if (!hop.head_complete) {
      give_back(std::move(easy));
      return sending_error(url->url);
    }
    if (!hop.redirecting) {
      if (!hop.head_delivered && !hop.finish_head()) {
        give_back(std::move(easy));
        return std::move(*hop.handler_error);
      }
      give_back(std::move(easy));
      return success();
    }

    // Follow the redirect.
    if (hop.bad_redirect || hop_count + 1 > kMaxRedirects) {
      give_back(std::move(easy));
      return redirect_error(url->url);
    }
    const bool to_get = hop.status == 303 ? method != "HEAD" : (hop.status == 301 || hop.status == 302) && method == "POST";
    if (to_get) {
      method = "GET";
      body.clear();
      remove_header(headers, "content-type");
      remove_header(headers, "content-length");
      remove_header(headers, "content-encoding");
    }
    if (!same_origin(*url, *hop.next)) {
      // A body (a password, say) goes only where the request was sent: it is
      // never handed to another origin, nor from https down to http.
      if (method == "POST" || method == "PUT" || method == "PATCH" || !body.empty()) {
        give_back(std::move(easy));
        return redirect_error(url->url);
      }
      // Credentials meant for one origin are not handed to another.
      remove_header(headers, "authorization");
      remove_header(headers, "proxy-authorization");
      remove_header(headers, "cookie");
      remove_header(headers, "www-authenticate");
    }
    url = std::move(hop.next);
  }
}

Result<Client> Client::build(const ClientOptions& options) {
  std::call_once(global_init_once, [] { global_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global_init_result != CURLE_OK)
    return make_error(std::string("libcurl could not be initialised: ") + curl_easy_strerror(global_init_result));
  auto impl = std::make_shared<Impl>();
  impl->options = options;
  impl->share.reset(curl_share_init());
  if (!impl->share) return make_error("libcurl share handle could not be created");
  CURLSH* s = impl->share.get();
  if (curl_share_setopt(s, CURLSHOPT_LOCKFUNC, &Impl::lock) != CURLSHE_OK ||
      curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, &Impl::unlock) != CURLSHE_OK ||
      curl_share_setopt(s, CURLSHOPT_USERDATA, impl.get()) != CURLSHE_OK ||
      curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
      curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    return make_error("libcurl share handle could not be set up");
  }
  if (options.cookie_jar) impl->jar.emplace();
  return Client(std::move(impl));
}

Result<Response> Client::send(const Request& request) const {
  Response response;
  bool got_head = false;
  HeadHandler on_head = [&](const ResponseHead& head) -> Result<void> {
    static_cast<ResponseHead&>(response) = head;
    got_head = true;
    if (head.content_length && *head.content_length <= request.body_limit)
      response.body.reserve(static_cast<std::size_t>(*head.content_length));
    return success();
  };
  ChunkHandler on_chunk = [&](std::string_view chunk) -> Result<void> {
    return append_whole_body(response.body, chunk, response.url, request.body_limit);
  };
  auto r = impl_->run(request, on_head, on_chunk);
  if (!r) {
    if (!got_head) return std::move(r).error();
    response.body_error = std::move(r).error();
  }
  return response;
}

Result<void> append_whole_body(std::string& body, std::string_view chunk, std::string_view url,
                               std::size_t limit) {
  if (chunk.size() > limit - body.size()) return body_read_error(url);
  // Grown by doubling, but never past the bound: the largest body costs the
  // bound and the buffer it was copied from, not twice the bound.
  const std::size_t needed = body.size() + chunk.size();
  if (needed > body.capacity()) {
    // A fresh string, since reserve on a full one may double past the bound.
    std::string grown;
    grown.reserve(std::min(limit, std::max(needed, 2 * body.capacity())));
    grown.append(body);
    body.swap(grown);
  }
  body.append(chunk);
  return success();
}

Result<void> Client::stream(const Request& request, const HeadHandler& on_head, const ChunkHandler& on_chunk) const {
  return impl_->run(request, on_head, on_chunk);
}

// ---------------------------------------------------------------------------

std::optional<std::string> ResponseHead::header(std::string_view name) const {
  for (const Header& h : headers)
    if (equals_ignoring_ascii_case(h.name, name)) return h.value;
  return std::nullopt;
}

std::vector<std::string> ResponseHead::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Header& h : headers)
    if (equals_ignoring_ascii_case(h.name, name)) out.push_back(h.value);
  return out;
}

std::string ResponseHead::status_text() const { return http::status_text(status); }

Result<std::string> Response::text() const {
  if (body_error) return *body_error;
  return body;
}

std::string status_text(std::uint16_t code) {
  struct Phrase {
    std::uint16_t code;
    const char* text;
  };
  static constexpr Phrase kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const Phrase& p : kPhrases)
    if (p.code == code) return std::to_string(code) + " " + p.text;
  return std::to_string(code) + " <unknown status code>";
}

}  // namespace launcher::http
