#pragma once

// An in-process stand-in for the project's site: a loopback server
// (loopback_server.h) on a free port or a chosen one, served from its own
// thread and stopped by the destructor. It plays the account API out of the
// box; other endpoints (game builds, patches, self-update) are added with
// route() from their own source files, and any route can be replaced by a
// canned failure.
//
// Every request is logged, so tests can assert on what the launcher sent.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "loopback_server.h"

namespace launcher::testing {

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and query as sent
  std::string body;
  // Header lines as the server parsed them: sorted by name, repeated names
  // kept, headers with an empty value dropped. RawHttpCapture (raw_capture.h)
  // shows a request exactly as sent.
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first header named `name` (any letter case), or none.
  std::optional<std::string> header(std::string_view name) const;
};

class FakeSite {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // An account of the site.
  struct Account {
    std::string password;
    std::string provider = "local";
    std::optional<std::string> email;
    std::optional<std::string> username;  // the name the site reports
    std::optional<std::int32_t> playpoints;
  };

  FakeSite();
  // Listens on `port` of 127.0.0.1 (0 takes a free one) and serves; throws
  // std::runtime_error naming the port when it cannot be had, as when
  // another program listens there.
  explicit FakeSite(int port);
  // Takes the port in the same way, but holds the connections made to it
  // until serve(): for an owner that sets the site up first.
  struct Held {};
  static constexpr Held held{};
  FakeSite(int port, Held);
  void serve();
  ~FakeSite();
  FakeSite(const FakeSite&) = delete;
  // Stops serving and waits for the requests being answered. An owner whose
  // handlers use its own members calls it before those members go.
  void stop();
  FakeSite& operator=(const FakeSite&) = delete;

  // "http://127.0.0.1:PORT", without a trailing slash.
  std::string base_url() const;
  int port() const { return server_.port(); }

  // Routes: exact path match on the method; a later route for the same method
  // and path replaces the earlier one. Safe while the server runs.
  void route(std::string method, std::string path, Handler handler);

  // Cross-origin replies for a page served from `origin` (such as
  // "app://localhost"): every reply names it in Access-Control-Allow-Origin,
  // and a preflight (OPTIONS) without a route of its own is answered 204.
  void allow_origin(std::string origin);

  // What a reply was, once it has been sent or given up.
  struct SentReply {
    int status = 0;
    std::uint64_t body_bytes = 0;  // the bytes of the body that went out
    bool complete = true;          // false when the body was cut short (the client left, or the handler broke it off)
  };
  // Called once per request, after its reply has been sent, from the
  // server's threads.
  using RequestObserver = std::function<void(const RecordedRequest&, const SentReply&)>;
  void observe_requests(RequestObserver observer);

  // The request log.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  void clear_requests();

  // --- The account API -----------------------------------------------------
  static constexpr const char* kSessionCookie = "tq_session";
  static constexpr int kSessionMaxAge = 86400;

  void add_account(std::string login, Account account);
  // Forgets every session, as when the site lets sessions expire.
  void expire_sessions();
  std::size_t session_count() const;
  // The account state that changes while the site serves (its sessions and
  // the count of sessions and keys handed out), as a JSON document; and the
  // same put back, false when `document` is not one. Sessions of logins that
  // are not accounts are left out.
  std::string account_state() const;
  bool restore_account_state(std::string_view document);
  // Called after each change of that state (from the thread that made it,
  // with nothing locked), as to keep it on disk.
  void on_account_state_change(std::function<void()> callback);
  // The login of the session a Cookie header names, or none.
  std::optional<std::string> session_login(const httplib::Request& request) const;
  void set_client_args(std::vector<std::string> args);
  void set_session_links(std::string logout_url, std::string registration_type);
  // The key handed out by the next one-time-key request.
  void set_next_one_time_key(std::string key, std::string created_at, std::string expires_at);

  // --- Canned replies (usable as route handlers) ---------------------------
  // {"status":status,"message":message,"data":data_json} with that HTTP status.
  static Handler envelope(int http_status, std::string message, std::string data_json = "null");
  // A body sent as it stands.
  static Handler raw(int http_status, std::string body, std::string content_type = "application/json");
  // An HTML error page, as a proxy in front of the site sends.
  static Handler html_error(int http_status);
  // Announces a longer body than it sends, then drops the connection.
  static Handler cut_short(std::string partial_body, std::size_t announced_length);
  // A redirect to `location` (absolute or a path of this site).
  static Handler redirect(std::string location, int http_status = 302);
  // `inner`, with these Set-Cookie header values added to its reply.
  static Handler with_set_cookies(Handler inner, std::vector<std::string> set_cookies);

  // The account API's own handlers, to wrap or to restore a replaced route.
  Handler login_handler();
  Handler logout_handler();
  Handler session_handler();
  Handler one_time_key_handler();
  Handler client_args_handler();
  void install_account_routes();

  // Writes an envelope reply.
  static void reply(httplib::Response& res, int http_status, std::string_view message, std::string_view data_json);
  // Sends `body` with chunked transfer in `pieces` parts (at least one), the
  // later ones `gap` apart (30 ms, so that the client sees each part on its
  // own; longer for a body that trickles in).
  static void send_in_pieces(httplib::Response& res, std::string body, std::string content_type, std::size_t pieces,
                             std::chrono::milliseconds gap = std::chrono::milliseconds(30));

 private:
  // Answers 401 unless the request names a live session; `body` runs with the
  // site's data locked.
  Handler signed_in(std::function<void(httplib::Response&)> body);
  void dispatch(const httplib::Request& req, httplib::Response& res);
  void account_state_changed();

  LoopbackServer server_;

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<RecordedRequest> log_;
  std::string allowed_origin_;
  RequestObserver observer_;
  std::function<void()> account_state_callback_;

  struct Accounts {
    std::map<std::string, Account> by_login;
    std::map<std::string, std::string> sessions;  // session id -> login
    std::vector<std::string> client_args{"-windowed", "-server=test"};
    std::string logout_url = "/logout";
    std::string registration_type = "open";
    std::optional<std::vector<std::string>> next_key;  // key, created_at, expires_at
    std::uint64_t counter = 0;
  };
  Accounts accounts_;  // guarded by mutex_
};

}  // namespace launcher::testing
