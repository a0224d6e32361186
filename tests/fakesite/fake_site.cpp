/*
 * Serves HTTP through catch-all handlers for GET, POST, PUT, DELETE and OPTIONS that all lead to
 * dispatch(). dispatch() logs each request and picks a route by exact method and path. Without a
 * route it answers a CORS preflight or a 404 envelope, then adds the CORS headers. When an
 * observer is set, it rewrites the reply so the body goes out through a counting content provider
 * whose release reports the bytes sent. Routes, the log, the allowed origin and the observer share
 * mutex_ with the account data; handlers run without it. The static helpers build canned replies:
 * envelopes, raw bodies, truncated, chunked and redirecting ones.
 */
#include "fake_site.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

namespace launcher::testing {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The bytes are compared after std::tolower, ASCII-wise. The unsigned char cast is needed
  // because tolower is undefined for negative values.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Hands `observer` the reply once it is done with: its body goes out through
// a content provider that counts the bytes the connection took, and the
// provider's release, when the reply has been sent or given up, reports them.
void report_when_sent(const httplib::Request& req, httplib::Response& res, RecordedRequest record,
                      FakeSite::RequestObserver observer) {
  // The status the server gives a reply that set none.
  if (res.status == -1) res.status = req.ranges.empty() ? 200 : 206;
  if (!res.content_provider_) {
    // With no provider and no body there is no release to hook, so the observer is told at once: 0
    // bytes, complete.
    if (res.body.empty()) return observer(record, {res.status, 0, true});
    // A body held whole goes out through a provider too, to be counted.
    auto body = std::make_shared<std::string>(std::move(res.body));
    res.body.clear();
    const std::string type = res.get_header_value("Content-Type");
    // Removed because set_content_provider sets Content-Type again, and the header map keeps
    // repeated names.
    res.headers.erase("Content-Type");
    res.set_content_provider(body->size(), type,
                             [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(body->data() + offset, length);
                             });
  }
  // Shared by the wrapping provider and the releaser, which reads the total once the reply is
  // over.
  auto sent = std::make_shared<std::uint64_t>(0);
  res.content_provider_ = [inner = std::move(res.content_provider_), sent](std::size_t offset, std::size_t length,
                                                                          httplib::DataSink& sink) {
    auto write = sink.write;
    // Counts only the bytes the real write accepted.
    sink.write = [write, sent](const char* data, std::size_t n) {
      if (!write(data, n)) return false;
      *sent += n;
      return true;
    };
    const bool more = inner(offset, length, sink);
    // The original write is put back, or the next call would wrap the wrapper and count each byte
    // again.
    sink.write = write;
    return more;
  };
  // Any releaser already set runs first. The status is captured here, after the handler and the
  // CORS step, and `success` becomes SentReply::complete.
  res.content_provider_resource_releaser_ = [release = std::move(res.content_provider_resource_releaser_), sent,
                                             status = res.status, record = std::move(record),
                                             observer = std::move(observer)](bool success) {
    if (release) release(success);
    observer(record, {status, *sent, success});
  };
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (same_name(key, name)) return value;
  return std::nullopt;
}

FakeSite::FakeSite() : FakeSite(0) {}

// Delegates to the held constructor, which binds, and then serves at once.
FakeSite::FakeSite(int port) : FakeSite(port, held) { serve(); }

FakeSite::FakeSite(int port, Held) {
  httplib::Server& http = server_.http();
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  http.Get(".*", handler);
  http.Post(".*", handler);
  http.Put(".*", handler);
  http.Delete(".*", handler);
  http.Options(".*", handler);
  install_account_routes();
  try {
    // Binding comes after routes are registered, so the account API is in place before any
    // connection is answered.
    server_.bind(port);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("fake site: ") + e.what());
  }
}

void FakeSite::serve() { server_.serve(); }

// Stopping here, before members are destroyed, keeps handlers that use routes_ or accounts_ from
// running on dead members.
FakeSite::~FakeSite() { stop(); }

void FakeSite::stop() { server_.stop(); }

std::string FakeSite::base_url() const { return server_.base_url(); }

void FakeSite::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

std::vector<RecordedRequest> FakeSite::requests() const {
  std::lock_guard lock(mutex_);
  // A copy, so callers can read it while the server keeps appending.
  return log_;
}

std::vector<RecordedRequest> FakeSite::requests_to(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : log_)
    if (r.path == path) out.push_back(r);
  return out;
}

void FakeSite::allow_origin(std::string origin) {
  std::lock_guard lock(mutex_);
  allowed_origin_ = std::move(origin);
}

void FakeSite::observe_requests(RequestObserver observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

void FakeSite::clear_requests() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

void FakeSite::dispatch(const httplib::Request& req, httplib::Response& res) {
  // The REMOTE_/LOCAL_ entries are dropped so that the record holds only the headers the client
  // sent.
  RecordedRequest record{req.method, req.path, req.target, req.body, {}};
  for (const auto& [key, value] : req.headers)
    if (key != "REMOTE_ADDR" && key != "REMOTE_PORT" && key != "LOCAL_ADDR" && key != "LOCAL_PORT")
      record.headers.emplace_back(key, value);
  Handler handler;
  std::string origin;
  RequestObserver observer;
  {
    // The handler, origin and observer are copied under the lock, so a route() during the request
    // does not affect it.
    std::lock_guard lock(mutex_);
    log_.push_back(record);
    if (auto it = routes_.find({req.method, req.path}); it != routes_.end()) handler = it->second;
    origin = allowed_origin_;
    observer = observer_;
  }
  // Handlers run unlocked: they take the lock themselves for the site's data.
  if (handler) {
    handler(req, res);
  } else if (!origin.empty() && req.method == "OPTIONS") {
    res.status = 204;
    res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Content-Type");
    res.set_header("Access-Control-Max-Age", "600");
  } else {
    reply(res, 404, "Not found", "null");
  }
  // Added after the handler, so 404s and canned failures carry them too.
  if (!origin.empty()) {
    res.set_header("Access-Control-Allow-Origin", origin);
    res.set_header("Vary", "Origin");
  }
  if (observer) report_when_sent(req, res, std::move(record), std::move(observer));
}

void FakeSite::reply(httplib::Response& res, int http_status, std::string_view message, std::string_view data_json) {
  nlohmann::json envelope = {{"status", http_status}, {"message", message}};
  // `data_json` is parsed, so the data is embedded as JSON rather than as a string. For example,
  // (401, "x", "null") gives {"data":null,"message":"x","status":401}.
  envelope["data"] = nlohmann::json::parse(data_json);
  res.status = http_status;
  res.set_content(envelope.dump(), "application/json");
}

FakeSite::Handler FakeSite::envelope(int http_status, std::string message, std::string data_json) {
  return [=](const httplib::Request&, httplib::Response& res) { reply(res, http_status, message, data_json); };
}

FakeSite::Handler FakeSite::raw(int http_status, std::string body, std::string content_type) {
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = http_status;
    res.set_content(body, content_type);
  };
}

FakeSite::Handler FakeSite::html_error(int http_status) {
  return raw(http_status,
             "<html><head><title>" + std::to_string(http_status) +
                 "</title></head><body><h1>Bad Gateway</h1><hr><p>proxy</p></body></html>",
             "text/html");
}

FakeSite::Handler FakeSite::cut_short(std::string partial_body, std::size_t announced_length) {
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content_provider(announced_length, "application/json",
                             [partial_body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // Writes the partial body only on the first call. Returning false
                               // makes the server abandon the reply short of `announced_length`.
                               if (offset == 0) sink.write(partial_body.data(), partial_body.size());
                               return false;  // drops the connection before the announced end
                             });
  };
}

void FakeSite::send_in_pieces(httplib::Response& res, std::string body, std::string content_type,
                              std::size_t pieces, std::chrono::milliseconds gap) {
  // Zero pieces is treated as one.
  pieces = std::max<std::size_t>(pieces, 1);
  res.set_chunked_content_provider(
      content_type,
      [body = std::move(body), pieces, gap, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
        if (sent == pieces) {
          sink.done();
          return true;
        }
        // The split points are size*k/pieces. For example, 10 bytes in 3 pieces gives 0–3, 3–6 and
        // 6–10. A body shorter than `pieces` yields empty parts, which are skipped without a
        // write.
        const std::size_t from = body.size() * sent / pieces;
        const std::size_t to = body.size() * (sent + 1) / pieces;
        ++sent;
        // Only the first piece goes out without waiting.
        if (sent > 1) std::this_thread::sleep_for(gap);
        return to == from || sink.write(body.data() + from, to - from);
      });
}

FakeSite::Handler FakeSite::redirect(std::string location, int http_status) {
  return [=](const httplib::Request&, httplib::Response& res) { res.set_redirect(location, http_status); };
}

FakeSite::Handler FakeSite::with_set_cookies(Handler inner, std::vector<std::string> set_cookies) {
  return [inner = std::move(inner), set_cookies = std::move(set_cookies)](const httplib::Request& req,
                                                                          httplib::Response& res) {
    inner(req, res);
    // Appended after the inner handler, so any cookies it set are kept alongside these.
    for (const auto& value : set_cookies) res.set_header("Set-Cookie", value);
  };
}

}  // namespace launcher::testing
