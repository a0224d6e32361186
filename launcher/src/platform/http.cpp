#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>

#include "platform/ascii.h"
#include "platform/cookie_jar.h"
#include "platform/http_url.h"
#include "platform/set_cookie.h"
#include "platform/tasks.h"
#include "platform/unique_handle.h"

namespace launcher::http {
namespace {

// ---------------------------------------------------------------------------
// RAII for libcurl handles

using Easy = UniqueHandle<CURL, curl_easy_cleanup>;
using Share = UniqueHandle<CURLSH, curl_share_cleanup>;
using Slist = UniqueHandle<curl_slist, curl_slist_free_all>;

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
        if (is_set_cookie_header(h.name)) jar->store(*url, h.value);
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

// Idle easy handles; each keeps its open connections between transfers.
class EasyPool {
 public:
  // A handle lent from the pool, given back when the lease ends, on every
  // path out of a request. Empty when libcurl could not make one.
  class Lease {
   public:
    Lease(EasyPool& pool, Easy easy) : pool_(pool), easy_(std::move(easy)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (easy_) pool_.give_back(std::move(easy_));
    }
    CURL* get() const { return easy_.get(); }
    explicit operator bool() const { return static_cast<bool>(easy_); }

   private:
    EasyPool& pool_;
    Easy easy_;
  };

  // An idle handle, reset to libcurl's defaults, or a new one.
  Lease take() {
    Easy idle = take_idle();
    if (!idle) return Lease(*this, Easy(curl_easy_init()));
    curl_easy_reset(idle.get());
    return Lease(*this, std::move(idle));
  }

 private:
  Easy take_idle() {
    std::lock_guard guard(mutex_);
    if (idle_.empty()) return Easy();
    Easy e = std::move(idle_.back());
    idle_.pop_back();
    return e;
  }
  void give_back(Easy e) {
    std::lock_guard guard(mutex_);
    idle_.push_back(std::move(e));
  }

  std::mutex mutex_;
  std::vector<Easy> idle_;
};

// What goes out on each hop: the request as given, changed by the redirects
// followed so far.
struct Outgoing {
  UrlParts url;
  std::string method;
  std::string body;
  std::vector<Header> headers;

  // Whether the body is sent, empty or not.
  [[nodiscard]] bool carries_body() const {
    return method == "POST" || method == "PUT" || method == "PATCH" || !body.empty();
  }
};

// The request, or the builder error when anything makes it unusable: it is
// refused before anything is sent.
Result<Outgoing> checked(const Request& request) {
  std::optional<UrlParts> url = parse_absolute(request.url);
  if (!url || !is_token(request.method)) return builder_error();
  for (const Header& h : request.headers)
    if (!is_token(h.name) || !is_header_value(h.value)) return builder_error();
  return Outgoing{std::move(*url), request.method, request.body, request.headers};
}

// The header lines of one hop, with libcurl's own additions that a plain
// client does not make taken out.
Slist header_list(const std::vector<Header>& headers) {
  Slist list;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next) {
      (void)list.release();
      list.reset(next);
    }
  };
  for (const Header& hd : headers) append(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
  if (!has_header(headers, "content-type")) append("Content-Type:");
  if (!has_header(headers, "expect")) append("Expect:");
  return list;
}

void set_method(CURL* h, const Outgoing& out) {
  if (out.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (out.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    return;
  }
  if (out.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, out.method.c_str());
  }
  if (out.carries_body()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(out.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, out.body.data());
  }
}

// The callbacks of a hop, and its limit of the stall time: connecting may
// take that long, and after that the progress callback watches for bytes
// that stop moving.
void set_callbacks(CURL* h, Hop& hop) {
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Hop::on_bytes<&Hop::header_line>);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Hop::on_bytes<&Hop::body_piece>);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(hop.stall_timeout.count()));
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &Hop::on_connected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &hop);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Hop::on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
}

// The request's result when the hop ended it; nothing when it ended at a
// redirect to follow.
std::optional<Result<void>> result_of(Hop& hop, CURLcode rc) {
  const std::string& url = hop.url->url;
  // Where the transfer failed: before the head was handed over, or in the body.
  const auto failed = [&] { return hop.head_delivered ? body_read_error(url) : sending_error(url); };
  if (hop.handler_error) return Result<void>(std::move(*hop.handler_error));
  if (hop.exception) {
    Error thrown = failed();
    thrown.message += ": " + exception_text(hop.exception);
    return Result<void>(std::move(thrown));
  }
  if (rc != CURLE_OK && !hop.cut_at_head) return Result<void>(failed());
  if (!hop.head_complete) return Result<void>(sending_error(url));
  if (hop.redirecting) return std::nullopt;
  if (!hop.head_delivered && !hop.finish_head()) return Result<void>(std::move(*hop.handler_error));
  return success();
}

// Turns the request into the next hop's after a redirect, the `hops`th, or
// fails with the redirect failure.
Result<void> follow_redirect(Outgoing& out, Hop& hop, int hops) {
  if (hop.bad_redirect || hops > kMaxRedirects) return redirect_error(out.url.url);
  const bool to_get =
      hop.status == 303 ? out.method != "HEAD" : (hop.status == 301 || hop.status == 302) && out.method == "POST";
  if (to_get) {
    out.method = "GET";
    out.body.clear();
    remove_header(out.headers, "content-type");
    remove_header(out.headers, "content-length");
    remove_header(out.headers, "content-encoding");
  }
  if (!same_origin(out.url, *hop.next)) {
    // A body (a password, say) goes only where the request was sent: it is
    // never handed to another origin, nor from https down to http.
    if (out.carries_body()) return redirect_error(out.url.url);
    // Credentials meant for one origin are not handed to another.
    remove_header(out.headers, "authorization");
    remove_header(out.headers, "proxy-authorization");
    remove_header(out.headers, "cookie");
    remove_header(out.headers, "www-authenticate");
  }
  out.url = std::move(*hop.next);
  return success();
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
  // Declared after the share, so its handles are cleaned up before it.
  EasyPool pool;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->locks[static_cast<std::size_t>(data)].unlock();
  }

  Result<void> run(const Request& request, const HeadHandler& on_head, const ChunkHandler& on_chunk);

 private:
  // The request's headers, with the jar's cookies unless it carries its own.
  std::vector<Header> hop_headers(const Outgoing& out) {
    std::vector<Header> headers = out.headers;
    if (jar && !has_header(headers, "cookie")) {
      std::string cookies = jar->header_for(out.url);
      if (!cookies.empty()) headers.push_back(Header{"Cookie", std::move(cookies)});
    }
    return headers;
  }

  // One hop of the request on the handle `h`, its outcome left in `hop`.
  CURLcode perform(CURL* h, const Outgoing& out, Hop& hop) {
    const Slist list = header_list(hop_headers(out));
    curl_easy_setopt(h, CURLOPT_URL, out.url.url.c_str());
    const std::optional<std::string> proxy = upper_case_http_proxy(out.url);
    if (proxy) curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SHARE, share.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    if (options.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent->c_str());
    set_method(h, out);
    set_callbacks(h, hop);
    const CURLcode rc = curl_easy_perform(h);
    // Detach the per-hop list before it goes out of scope.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    return rc;
  }
};

Result<void> Client::Impl::run(const Request& request, const HeadHandler& on_head, const ChunkHandler& on_chunk) {
  auto out = checked(request);
  if (!out) return std::move(out).error();
  const EasyPool::Lease easy = pool.take();
  if (!easy) return sending_error(out->url.url);

  for (int hops = 0;; ++hops) {
    if (hops > 0) curl_easy_reset(easy.get());
    Hop hop;
    hop.url = &out->url;
    hop.jar = jar ? &*jar : nullptr;
    hop.on_head = &on_head;
    hop.on_chunk = &on_chunk;
    hop.no_body_expected = out->method == "HEAD";
    hop.stall_timeout = options.stall_timeout;
    const CURLcode rc = perform(easy.get(), *out, hop);
    if (auto result = result_of(hop, rc)) return std::move(*result);
    if (auto followed = follow_redirect(*out, hop, hops + 1); !followed) return followed;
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

Result<std::string> Response::text() const {
  if (body_error) return *body_error;
  return body;
}

}  // namespace launcher::http
