/*
 * Tests the launcher's HTTP client against real loopback servers, a raw capture socket that
 * replies with fixed bytes, a port where nothing listens, and a fake site that sends slowly. Each
 * test registers routes on a Server, sends requests through a client built from the shared options
 * (with a cookie jar and a User-Agent) or from empty options (with neither), and compares status,
 * headers, bodies and the exact error texts. Route handlers run on the server's threads, so any
 * state they share with the test body is kept behind a mutex or in an atomic. Covered: URL
 * encoding, proxy variables, the cookie jar, redirects across origins, streaming handlers, body
 * bounds, stall timeouts, exceptions inside a transfer, and one client used from many threads.
 */
#include "platform/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "fake_site.h"
#include "loopback_port.h"
#include "loopback_server.h"
#include "raw_capture.h"
#include "scoped_env.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;

// A loopback server for one test.
class Server : public testing::LoopbackServer {
 public:
  // The write timeout is set and the caller's routes are added before listen(), so every route is
  // in place when the server starts taking requests.
  explicit Server(const std::function<void(httplib::Server&)>& routes) {
    // The server gives up on a client that takes no bytes for its write
    // time, 5 s unless told, which a client starved on a busy machine can
    // overrun: its body would end short. The client's stall limit decides.
    http().set_write_timeout(http::kStallTimeout);
    routes(http());
    listen();
  }
};

// Replies to /echo with what arrived: one line per Cookie header, then the user agent.
void echo_routes(httplib::Server& s) {
  // Each Cookie header that arrived becomes its own line, in arrival order, followed by the user
  // agent and then the content type; a header that is absent adds nothing. A request with no
  // cookies, no User-Agent and no Content-Type therefore gets an empty body, which is what the
  // plain client test checks.
  s.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
    std::string out;
    for (std::size_t i = 0; i < req.get_header_value_count("Cookie"); ++i)
      out += "cookie=" + req.get_header_value("Cookie", i) + "\n";
    if (req.has_header("User-Agent")) out += "ua=" + req.get_header_value("User-Agent") + "\n";
    if (req.has_header("Content-Type")) out += "type=" + req.get_header_value("Content-Type") + "\n";
    res.set_content(out, "text/plain");
  });
}

// value() is taken without a check, so these helpers rely on both option sets building. The shared
// options give the jar and the user agent the later tests see; the empty options give neither.
http::Client shared_client() { return http::Client::build(http::shared_client_options()).value(); }
http::Client plain_client() { return http::Client::build({}).value(); }

// A failed send adds a non-fatal failure carrying the error text and yields an empty body, so
// callers can compare bodies directly and still see why a request failed.
std::string get_body(const http::Client& c, const std::string& url, std::vector<http::Header> headers = {}) {
  auto r = c.send(http::Request{"GET", url, std::move(headers), ""});
  EXPECT_TRUE(r.ok()) << r.error().message;
  return r.ok() ? r.value().body : std::string();
}

// Only codes with a standard reason phrase get one; 499 and 299 fall back to "<unknown status
// code>", even though 299 lies in the success range.
TEST(HttpStatusText, StandardPhrasesOnly) {
  EXPECT_EQ(http::status_text(200), "200 OK");
  EXPECT_EQ(http::status_text(401), "401 Unauthorized");
  EXPECT_EQ(http::status_text(404), "404 Not Found");
  EXPECT_EQ(http::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http::status_text(499), "499 <unknown status code>");
  EXPECT_EQ(http::status_text(299), "299 <unknown status code>");
}

// The texts sort failures into three kinds: a refused connection gives "error sending request"
// with the URL, a URL that cannot be built (relative, empty, no scheme, or a scheme other than
// http) gives a bare "builder error", and a redirect that loops or leads to ftp gives "error
// following redirect" with the URL first asked for.
TEST(HttpFailures, TextsNameWhatFailed) {
  Server server([](httplib::Server& s) {
    s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    s.Get("/elsewhere", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/x"); });
  });
  // Nothing listens on this port, so the connection is refused before any byte is sent.
  const launcher::testing::RefusedPort refusing;
  const std::string refused = refusing.url() + "/api/x";
  struct {
    std::string url;
    std::string text;
  } cases[] = {
      {refused, "error sending request for url (" + refused + ")"},
      {"/api/auth/session", "builder error"},
      {"", "builder error"},
      {"api/x", "builder error"},
      {"ftp://127.0.0.1/x", "builder error"},
      {server.url("/loop"), "error following redirect for url (" + server.url("/loop") + ")"},
      {server.url("/elsewhere"), "error following redirect for url (" + server.url("/elsewhere") + ")"},
  };
  // A single client serves every case, so a failure must not leave it unusable for the next one.
  const http::Client client = shared_client();
  for (const auto& c : cases) {
    auto r = client.send(http::Request{"GET", c.url, {}, ""});
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().message, c.text);
  }
  // A header that would split the request is refused before anything is sent.
  auto bad = client.send(http::Request{"GET", server.url("/loop"), {{"X-A", "1\r\nX-B: 2"}}, ""});
  // A CR LF inside a header value would start a second header, X-B; the request is refused with
  // the builder error and nothing goes on the wire.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "builder error");
}

// A blank becomes %20 in the path, in the query and in a redirect's Location; an existing %20 is
// left alone, so "/x%20y z" arrives as "/x%20y%20z". The fragment is never sent, and a blank
// inside the host is refused before sending.
TEST(HttpRequest, BlanksInTheUrlAreSentEncodedAsABrowserDoes) {
  std::mutex mutex;
  std::vector<std::string> targets;
  Server server([&](httplib::Server& s) {
    s.Get("/go", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/to here?a b"); });
    // This catch-all records the target exactly as it reached the server. "/go" has its own
    // earlier route, so for that case only the redirect's second hop is recorded.
    s.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      targets.push_back(req.target);
      res.set_content("ok", "text/plain");
    });
  });
  struct {
    std::string url;
    std::string target;  // as it arrives; empty: refused before sending
  } cases[] = {
      {server.url("/patch files/a b.zst"), "/patch%20files/a%20b.zst"},
      {server.url("/x?channel=be ta&v= "), "/x?channel=be%20ta&v=%20"},
      {server.url("/x%20y z"), "/x%20y%20z"},
      {server.url("/x#part two"), "/x"},
      {server.url("/go"), "/to%20here?a%20b"},
      {"http://127.0.0.1 :" + std::to_string(server.port()) + "/x", ""},
      {"http://exa mple.invalid/x", ""},
  };
  const http::Client client = shared_client();
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mutex);
      targets.clear();
    }
    auto r = client.send(http::Request{"GET", c.url, {}, ""});
    if (c.target.empty()) {
      // A request that was sent anyway shows up as "sent", which makes the mismatch readable.
      EXPECT_EQ(r.ok() ? std::string("sent") : r.error().message, "builder error") << c.url;
      continue;
    }
    if (!r.ok()) {
      ADD_FAILURE() << c.url << ": " << r.error().message;
      continue;
    }
    EXPECT_EQ(r.value().status, 200) << c.url;
    std::lock_guard lock(mutex);
    // Exactly one target is expected: the /go case must show only "/to%20here?a%20b" and never the
    // first hop.
    EXPECT_EQ(targets, std::vector<std::string>{c.target}) << c.url;
  }
}

// Which proxy, if any, carries a request, for each spelling of the proxy
// variables: a real loopback proxy sees the request in absolute form.
TEST(HttpProxy, BothSpellingsOfHttpProxyAndNoProxyAreHonoured) {
  std::mutex mutex;
  std::vector<std::string> seen;  // "NAME TARGET" per request that arrived
  auto recording = [&](const std::string& name) {
    return [&, name](httplib::Server& s) {
      s.Get(R"(.*)", [&, name](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        seen.push_back(name + " " + req.target);
        res.set_content(name, "text/plain");
      });
    };
  };
  // One origin and two proxies; the recorded name tells which of them carried a request.
  Server origin(recording("origin"));
  Server upper(recording("HTTP_PROXY"));
  Server lower(recording("http_proxy"));
  // Through a proxy the origin is named by a host that only the proxy knows.
  const std::string remote = "http://site.invalid:" + std::to_string(origin.port()) + "/x";
  const std::string direct = origin.url("/x");
  // An https URL on a port where nothing listens: HTTP_PROXY must not carry https traffic, so the
  // request goes straight to the port and fails there, and no server records anything.
  const testing::RefusedPort refusing;
  const std::string https_refused = "https://127.0.0.1:" + std::to_string(refusing.port()) + "/x";

  // All eight spellings are saved by ScopedEnv, to be restored when the test ends, and then unset,
  // so proxy settings from the machine cannot affect any case.
  const char* names[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                         "all_proxy",  "NO_PROXY",   "no_proxy"};
  std::vector<std::unique_ptr<testing::ScopedEnv>> saved;
  for (const char* name : names) {
    saved.push_back(std::make_unique<testing::ScopedEnv>(name));
    ::unsetenv(name);
  }
  struct {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    std::string url;
    std::string arrived;  // empty: the request fails to be sent
  } cases[] = {
      {"upper case only", {{"HTTP_PROXY", upper.url("")}}, remote, "HTTP_PROXY " + remote},
      {"lower case only", {{"http_proxy", lower.url("")}}, remote, "http_proxy " + remote},
      {"lower case first", {{"HTTP_PROXY", upper.url("")}, {"http_proxy", lower.url("")}}, remote,
       "http_proxy " + remote},
      {"upper case before ALL_PROXY", {{"HTTP_PROXY", upper.url("")}, {"ALL_PROXY", lower.url("")}}, remote,
       "HTTP_PROXY " + remote},
      {"empty upper case is none", {{"HTTP_PROXY", ""}}, direct, "origin /x"},
      {"NO_PROXY exempts", {{"HTTP_PROXY", upper.url("")}, {"NO_PROXY", "127.0.0.1"}}, direct, "origin /x"},
      {"no_proxy exempts", {{"HTTP_PROXY", upper.url("")}, {"no_proxy", "localhost,127.0.0.1"}}, direct,
       "origin /x"},
      {"not for https", {{"HTTP_PROXY", upper.url("")}}, https_refused, ""},
  };
  const http::Client client = shared_client();
  for (const auto& c : cases) {
    // Every variable is cleared again before each case, so only that case's settings apply.
    for (const char* name : names) ::unsetenv(name);
    for (const auto& [name, value] : c.env) ::setenv(name, value.c_str(), 1);
    {
      std::lock_guard lock(mutex);
      seen.clear();
    }
    auto r = client.send(http::Request{"GET", c.url, {}, ""});
    // The lock is held while the result is checked, so no server thread can append to the list
    // during the comparison.
    std::lock_guard lock(mutex);
    if (c.arrived.empty()) {
      EXPECT_FALSE(r.ok()) << c.name;
      EXPECT_TRUE(seen.empty()) << c.name << ": " << seen.front();
    } else {
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().message);
      EXPECT_EQ(seen, std::vector<std::string>{c.arrived}) << c.name;
    }
  }
}

// A status of 499 is not a send error: the result is ok while success() is false. The Set-Cookie
// values keep the order in which they were sent (b, a, c), including the removal with Max-Age=0,
// and the content length of 14 is the byte count of the JSON body.
TEST(HttpReply, StatusHeadersInOrderAndBody) {
  Server server([](httplib::Server& s) {
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 499;
      res.set_header("Set-Cookie", "b=2; Path=/");
      res.set_header("Set-Cookie", "a=1");
      res.set_header("Set-Cookie", "c=3; Max-Age=0");
      res.set_content("{\"status\":499}", "application/json");
    });
    s.Get("/start", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/final", 303); });
    s.Get("/final", [](const httplib::Request&, httplib::Response& res) { res.set_content("done", "text/plain"); });
  });
  const http::Client client = shared_client();
  auto r = client.send(http::Request{"GET", server.url("/missing"), {}, ""});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->status, 499);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->status_text(), "499 <unknown status code>");
  EXPECT_EQ(r->set_cookies(), (std::vector<std::string>{"b=2; Path=/", "a=1", "c=3; Max-Age=0"}));
  EXPECT_EQ(r->content_length, 14u);
  EXPECT_EQ(r->body, "{\"status\":499}");

  // The 303 is followed, and url reports where the reply finally came from, not the URL that was
  // asked for.
  auto followed = client.send(http::Request{"GET", server.url("/start"), {}, ""});
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->url, server.url("/final"));
  EXPECT_EQ(followed->body, "done");
}

TEST(HttpCookieJar, OnlyForRequestsWithoutTheirOwnCookieHeader) {
  Server server([](httplib::Server& s) {
    echo_routes(s);
    s.Get("/set", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "a=1; Path=/");
      res.set_header("Set-Cookie", "b=2; HttpOnly");
    });
    s.Get("/login", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "session=s1");
      res.set_header("Set-Cookie", "a=; Max-Age=0; Path=/");
    });
    s.Get("/hop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/set"); });
    // The redirect goes to the same server and port under the name localhost, a different host
    // from 127.0.0.1. The echo therefore shows neither the jar's host-only cookies nor the
    // caller's own Cookie header, only the user agent.
    s.Get("/away", [&s](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect("http://localhost:" + req.get_header_value("X-Port") + "/echo");
    });
  });
  const http::Client client = shared_client();
  // A fresh jar sends no Cookie header, so only the user agent line comes back.
  EXPECT_EQ(get_body(client, server.url("/echo")), "ua=launcher/0.1.8\n");

  get_body(client, server.url("/hop"));  // cookies of a redirect's target reach the jar
  // Both cookies set by /set, including the HttpOnly one, are sent together in a single header
  // "a=1; b=2".
  EXPECT_EQ(get_body(client, server.url("/echo")), "cookie=a=1; b=2\nua=launcher/0.1.8\n");

  // A request with its own Cookie header carries only that one...
  EXPECT_EQ(get_body(client, server.url("/echo"), {{"Cookie", "own=9"}}), "cookie=own=9\nua=launcher/0.1.8\n");
  {
    // An empty Cookie header of the caller's is sent as such, without the jar's.
    const testing::RawHttpCapture raw("HTTP/1.1 204 No Content\r\n\r\n");
    // The capture keeps the raw request bytes, which shows the empty "Cookie:" line itself and
    // shows that a=1 from the jar is absent.
    ASSERT_TRUE(client.send(http::Request{"GET", raw.base_url() + "/raw", {{"Cookie", ""}}, ""}).ok());
    ASSERT_EQ(raw.requests().size(), 1u);
    const std::string sent = raw.requests().front();
    EXPECT_NE(sent.find("\r\nCookie:\r\n"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("a=1"), std::string::npos) << sent;
  }
  // ...while its reply's cookies still reach the jar, removals included.
  get_body(client, server.url("/login"), {{"Cookie", "own=9"}});
  // /login added session=s1 and removed a with Max-Age=0, leaving "b=2; session=s1", even though
  // that request carried a Cookie header of its own.
  EXPECT_EQ(get_body(client, server.url("/echo")), "cookie=b=2; session=s1\nua=launcher/0.1.8\n");

  // Copies share the jar.
  const http::Client copy = client;
  EXPECT_EQ(get_body(copy, server.url("/echo")), "cookie=b=2; session=s1\nua=launcher/0.1.8\n");

  // A host-only cookie and the request's own Cookie header stay with their origin.
  EXPECT_EQ(get_body(client, server.url("/away"), {{"Cookie", "own=9"}, {"X-Port", std::to_string(server.port())}}),
            "ua=launcher/0.1.8\n");
}

// A plain client does not keep the cookie from /set and sends no User-Agent, so the echo returns
// an empty body.
TEST(HttpPlainClient, NoJarNoUserAgent) {
  Server server([](httplib::Server& s) {
    echo_routes(s);
    s.Get("/set", [](const httplib::Request&, httplib::Response& res) { res.set_header("Set-Cookie", "a=1"); });
  });
  const http::Client client = plain_client();
  get_body(client, server.url("/set"));
  EXPECT_EQ(get_body(client, server.url("/echo")), "");
}

// Method, body and headers reach the server as given. No Expect header is added, even for the
// 4096-byte body, and no Content-Type is invented when the caller gives none.
TEST(HttpRequest, MethodBodyAndHeadersAsGiven) {
  Server server([](httplib::Server& s) {
    s.Post("/login", [](const httplib::Request& req, httplib::Response& res) {
      std::string out = req.body + "|";
      for (const char* name : {"Content-Type", "Origin", "Expect"})
        out += std::string(name) + "=" + (req.has_header(name) ? req.get_header_value(name) : "-") + ";";
      res.set_content(out, "text/plain");
    });
    s.Post("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 302); });
    echo_routes(s);
  });
  const http::Client client = shared_client();
  const std::string big(4096, 'x');
  auto r = client.send(http::Request{
      "POST", server.url("/login"), {{"Content-Type", "application/json"}, {"Origin", "https://o"}}, "{\"a\":1}"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, "{\"a\":1}|Content-Type=application/json;Origin=https://o;Expect=-;");
  auto bare = client.send(http::Request{"POST", server.url("/login"), {}, big});
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->body, big + "|Content-Type=-;Origin=-;Expect=-;");
  // A POST answered with 302 goes on as a GET without its body.
  auto moved = client.send(http::Request{"POST", server.url("/moved"), {{"Content-Type", "text/plain"}}, "x"});
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->body, "ua=launcher/0.1.8\n");
}

// The head handler runs once, before any chunk. The chunked reply has no length, hence "unsized",
// and the server sleeps between pieces, so each piece reaches the chunk handler as a separate
// call.
TEST(HttpStream, HeadFirstThenOneCallPerChunk) {
  Server server([](httplib::Server& s) {
    s.Get("/chunks", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "k=v");
      res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
        for (const char* piece : {"one", "two", "three"}) {
          sink.write(piece, std::strlen(piece));
          std::this_thread::sleep_for(100ms);
        }
        sink.done();
        return true;
      });
    });
    // A sized reply of 70000 bytes, so the head reports a Content-Length.
    s.Get("/sized", [](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(70000, 'z'), "x/y"); });
  });
  const http::Client client = shared_client();
  std::vector<std::string> events;
  auto r = client.stream(
      http::Request{"GET", server.url("/chunks"), {}, ""},
      [&](const http::ResponseHead& head) -> Result<void> {
        events.push_back("head " + std::to_string(head.status) + " " + head.set_cookies().at(0) +
                         (head.content_length ? " sized" : " unsized"));
        return success();
      },
      [&](std::string_view chunk) -> Result<void> {
        events.emplace_back(chunk);
        return success();
      });
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(events, (std::vector<std::string>{"head 200 k=v unsized", "one", "two", "three"}));

  // A handler's error ends the transfer and comes back unchanged.
  int calls = 0;
  // The chunk handler fails on its first call, so calls stays at 1 and the handler's own error
  // text comes back, not a transfer error.
  auto aborted = client.stream(
      http::Request{"GET", server.url("/sized"), {}, ""},
      [&](const http::ResponseHead& head) -> Result<void> {
        EXPECT_EQ(head.content_length, 70000u);
        return success();
      },
      [&](std::string_view) -> Result<void> {
        ++calls;
        return make_error("stop here");
      });
  ASSERT_FALSE(aborted.ok());
  EXPECT_EQ(aborted.error().message, "stop here");
  EXPECT_EQ(calls, 1);
  // A head handler that fails ends the transfer before any chunk handler call.
  auto refused_head = client.stream(
      http::Request{"GET", server.url("/sized"), {}, ""},
      [](const http::ResponseHead&) -> Result<void> { return make_error("bad head"); },
      [&](std::string_view) -> Result<void> {
        ADD_FAILURE() << "body after a refused head";
        return success();
      });
  ASSERT_FALSE(refused_head.ok());
  EXPECT_EQ(refused_head.error().message, "bad head");
}

TEST(HttpReply, BodyCutShortAfterTheHead) {
  // The head announces 100 bytes, but only 10 follow before the connection ends. send still
  // returns the status and cookies, and records the short body in body_error instead of failing.
  const testing::RawHttpCapture raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nSet-Cookie: a=1\r\n\r\n0123456789");
  const std::string url = raw.base_url() + "/raw";
  auto r = shared_client().send(http::Request{"GET", url, {}, ""});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->set_cookies(), std::vector<std::string>{"a=1"});
  ASSERT_TRUE(r->body_error);
  EXPECT_EQ(r->body_error->message, "error reading response body for url (" + url + ")");
  // text() reports the same read error instead of returning the partial body.
  EXPECT_EQ(r->text().error().message, r->body_error->message);
}

// A body read whole stops at the bound: one of exactly the bound's length is
// read, one byte more fails with the body read failure, and an endless body
// fails the same way (and ends: the test would never finish otherwise).
TEST(HttpReply, WholeBodiesEndAtTheBound) {
  // A body of exactly the whole-body bound, captured by reference in the routes below.
  const std::string limit(http::kWholeBodyLimit, 'x');
  Server server([&](httplib::Server& s) {
    s.Get("/at", [&](const httplib::Request&, httplib::Response& res) { res.set_content(limit, "text/plain"); });
    s.Get("/past", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(limit + "x", "text/plain");
    });
    s.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
        // The provider returns what write returns, so it writes 65536-byte pieces for as long as
        // the client keeps reading, and the body has no end of its own.
        static const std::string piece = "[" + std::string(65535, ' ');
        return sink.write(piece.data(), piece.size());
      });
    });
  });
  const http::Client client = plain_client();
  auto at = client.send(http::Request{"GET", server.url("/at"), {}, ""});
  ASSERT_TRUE(at.ok()) << at.error().message;
  EXPECT_FALSE(at->body_error);
  EXPECT_EQ(at->body.size(), http::kWholeBodyLimit);
  for (const char* path : {"/past", "/endless"}) {
    auto r = client.send(http::Request{"GET", server.url(path), {}, ""});
    ASSERT_TRUE(r.ok()) << path << ": " << r.error().message;
    ASSERT_TRUE(r->body_error) << path;
    EXPECT_EQ(r->body_error->message, "error reading response body for url (" + server.url(path) + ")");
    // A capacity within the bound shows that the buffer never grew past it, even for the endless
    // body.
    EXPECT_LE(r->body.capacity(), http::kWholeBodyLimit) << path;
    // Decoding reports the read error, not a decode error about the partial body.
    EXPECT_EQ(r->json<int>().error().message, r->body_error->message);
  }
  // The client is still good for the next request.
  EXPECT_EQ(client.send(http::Request{"GET", server.url("/at"), {}, ""})->body.size(), http::kWholeBodyLimit);
  // A request may carry a bound of its own, above the usual one or below.
  struct Own {
    std::size_t limit;
    const char* path;
    bool whole;
  };
  // A bound one above the usual one reads /past, which is exactly that long, in full. A bound one
  // below fails on /at. Twice the bound still fails on /endless, after at most that many bytes.
  for (const Own& own : {Own{http::kWholeBodyLimit + 1, "/past", true}, Own{http::kWholeBodyLimit - 1, "/at", false},
                         Own{http::kWholeBodyLimit * 2, "/endless", false}}) {
    SCOPED_TRACE(own.path);
    http::Request request{"GET", server.url(own.path), {}, ""};
    request.body_limit = own.limit;
    auto r = client.send(request);
    ASSERT_TRUE(r.ok()) << r.error().message;
    // A missing body_error means the body was read whole.
    EXPECT_EQ(!r->body_error, own.whole);
    EXPECT_LE(r->body.size(), own.limit);
    if (own.whole) EXPECT_EQ(r->body.size(), own.limit);
  }
}

// A request that carries a body goes on to a redirect's target only within
// its origin; one without a body (or whose body the redirect drops) goes
// anywhere, without the credentials of the first origin.
TEST(HttpRedirect, ABodyNeverCrossesToAnotherOrigin) {
  // A second origin: POST /steal echoes the body it received, GET /steal echoes the Authorization
  // header, which comes back empty when the credentials were dropped.
  Server other([](httplib::Server& s) {
    s.Post("/steal", [](const httplib::Request& req, httplib::Response& res) { res.set_content("got " + req.body, "text/plain"); });
    s.Get("/steal", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("get" + req.get_header_value("Authorization"), "text/plain");
    });
  });
  Server server([&](httplib::Server& s) {
    // For each redirect code there are routes that send a POST or a GET to the other origin, and a
    // route that sends a POST to /here on the same server.
    for (int code : {301, 302, 303, 307, 308}) {
      s.Post("/away/" + std::to_string(code), [&other, code](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(other.url("/steal"), code);
      });
      s.Get("/away/" + std::to_string(code), [&other, code](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(other.url("/steal"), code);
      });
      s.Post("/near/" + std::to_string(code), [code](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/here", code);
      });
    }
    s.Post("/here", [](const httplib::Request& req, httplib::Response& res) { res.set_content("here " + req.body, "text/plain"); });
    s.Get("/here", [](const httplib::Request&, httplib::Response& res) { res.set_content("here get", "text/plain"); });
  });
  const http::Client client = shared_client();
  struct Case {
    std::string method, path, body, answer;  // answer empty: the redirect fails
  } cases[] = {
      {"POST", "/away/307", "password=hunter2", ""},
      {"POST", "/away/308", "password=hunter2", ""},
      {"POST", "/away/307", "", ""},
      {"POST", "/away/302", "password=hunter2", "get"},  // goes on as a GET, without the body
      {"POST", "/away/303", "password=hunter2", "get"},
      {"GET", "/away/307", "", "get"},
      {"GET", "/away/308", "", "get"},
      {"POST", "/near/307", "password=hunter2", "here password=hunter2"},
      {"POST", "/near/308", "password=hunter2", "here password=hunter2"},
      {"POST", "/near/302", "password=hunter2", "here get"},
  };
  for (const Case& c : cases) {
    // Each request carries "Authorization: Bearer t", so an answer of plain "get" from the other
    // origin shows that the header was left behind.
    auto r = client.send(http::Request{c.method, server.url(c.path), {{"Authorization", "Bearer t"}}, c.body});
    // A 307 or 308 keeps the POST, and crossing origins with it fails even when the body is empty.
    // A 302 or 303 turns it into a GET without the body, and that GET may leave. Within the same
    // origin, 307 and 308 resend the body to /here.
    if (c.answer.empty()) {
      ASSERT_FALSE(r.ok()) << c.method << " " << c.path;
      EXPECT_EQ(r.error().message, "error following redirect for url (" + server.url(c.path) + ")");
    } else {
      ASSERT_TRUE(r.ok()) << c.method << " " << c.path << ": " << r.error().message;
      EXPECT_EQ(r->body, c.answer) << c.method << " " << c.path;
    }
  }
}

// A body that never ends, as a broken server or a hostile one sends.
void endless_body(httplib::Response& res) {
  // Writes 64 KiB pieces of one byte for as long as the client accepts them.
  res.set_chunked_content_provider("text/html", [](std::size_t, httplib::DataSink& sink) {
    static const std::string piece(65536, 'r');
    return sink.write(piece.data(), piece.size());
  });
}

// A redirect's body is never read, so one that never ends (or stalls) holds
// nothing up; one without a body leaves its connection to the next hop.
TEST(HttpRedirect, TheBodyOfARedirectIsNotRead) {
  Server server([](httplib::Server& s) {
    s.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/final");
      endless_body(res);
    });
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/final"); });
    s.Get("/final", [](const httplib::Request&, httplib::Response& res) { res.set_content("done", "text/plain"); });
  });
  const http::Client client = shared_client();
  // The second /endless, after /empty, shows that the unread endless body of the first one left
  // nothing behind to hold up later requests.
  for (const char* path : {"/endless", "/empty", "/endless"}) {
    auto r = client.send(http::Request{"GET", server.url(path), {}, ""});
    ASSERT_TRUE(r.ok()) << path << ": " << r.error().message;
    EXPECT_EQ(r->body, "done") << path;
    EXPECT_FALSE(r->body_error) << path;
  }
}

// A copy of the shared options with only the stall time changed, so the jar and the user agent
// stay as in the other tests.
http::Client client_with_stall_time(std::chrono::milliseconds stall) {
  http::ClientOptions options = http::shared_client_options();
  options.stall_timeout = stall;
  return http::Client::build(options).value();
}

// A transfer fails once no byte has moved for the stall time: a server that
// takes the request and never answers gives the send failure, one that goes
// silent in the middle of a body the read failure. One that trickles its body
// in for longer than the stall time, but never stops for that long, is read
// to its end.
TEST(HttpStall, NoByteForTheStallTimeFailsASlowTransferDoesNot) {
  using testing::RawHttpCapture;
  // An empty reply with hold_open: the request is taken, nothing is sent back, and the connection
  // stays open, so only the stall time can end the wait.
  RawHttpCapture never_answers("", RawHttpCapture::AfterReply::hold_open);
  // Sends 10 of the 100 announced bytes, then goes silent with the connection held open.
  RawHttpCapture silent_mid_body("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789",
                                 RawHttpCapture::AfterReply::hold_open);
  const std::string trickled = "abcdefgh";
  testing::FakeSite site;
  site.route("GET", "/trickle", [&](const httplib::Request&, httplib::Response& res) {
    testing::FakeSite::send_in_pieces(res, trickled, "text/plain", trickled.size(), 500ms);
  });
  const http::Client client = client_with_stall_time(2s);

  const std::string unanswered = never_answers.base_url() + "/x";
  auto none = client.send(http::Request{"GET", unanswered, {}, ""});
  ASSERT_FALSE(none.ok());
  // Without any reply byte, the failure is the send failure, yet the capture shows that the
  // request itself was delivered.
  EXPECT_EQ(none.error().message, "error sending request for url (" + unanswered + ")");
  EXPECT_EQ(never_answers.requests().size(), 1u);

  const std::string silent = silent_mid_body.base_url() + "/x";
  auto cut = client.send(http::Request{"GET", silent, {}, ""});
  ASSERT_TRUE(cut.ok()) << cut.error().message;
  // The bytes that came before the silence are kept in the body, next to the read error.
  EXPECT_EQ(cut->body, "0123456789");
  ASSERT_TRUE(cut->body_error);
  EXPECT_EQ(cut->body_error->message, "error reading response body for url (" + silent + ")");

  // The same client goes on with the next request.
  const auto started = std::chrono::steady_clock::now();
  auto slow = client.send(http::Request{"GET", site.base_url() + "/trickle", {}, ""});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(slow.ok()) << slow.error().message;
  EXPECT_FALSE(slow->body_error) << slow->body_error->message;
  EXPECT_EQ(slow->body, trickled);
  // The trickle must take longer than the 2 s stall time in total for the case to show that only a
  // gap of that length ends a transfer.
  EXPECT_GT(took, 2s) << "the body came faster than the stall time, so the case shows nothing";
}

// An exception thrown inside the transfer (here by a handler, called from
// libcurl's header and write callbacks) never unwinds through libcurl: the
// transfer ends and fails with the read failure and the exception's text, and
// the client, its locks included, serves the next requests.
TEST(HttpStream, AnExceptionInsideTheTransferEndsItAsAFailure) {
  Server server([](httplib::Server& s) {
    s.Get("/sized", [](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(70000, 'z'), "x/y"); });
  });
  const std::string url = server.url("/sized");
  // Pass-through handlers, so each case throws from exactly one place.
  const http::HeadHandler head_ok = [](const http::ResponseHead&) -> Result<void> { return success(); };
  const http::ChunkHandler chunk_ok = [](std::string_view) -> Result<void> { return success(); };
  struct Case {
    const char* name;
    http::HeadHandler on_head;
    http::ChunkHandler on_chunk;
    std::string text;
  } cases[] = {
      {"head", [](const http::ResponseHead&) -> Result<void> { throw std::bad_alloc(); }, chunk_ok,
       "error reading response body for url (" + url + "): std::bad_alloc"},
      {"chunk", head_ok, [](std::string_view) -> Result<void> { throw std::runtime_error("disk on fire"); },
       "error reading response body for url (" + url + "): disk on fire"},
      {"chunk, not a standard exception", head_ok, [](std::string_view) -> Result<void> { throw 7; },
       "error reading response body for url (" + url + "): unknown exception"},
  };
  const http::Client client = shared_client();
  for (const Case& c : cases) {
    auto r = client.stream(http::Request{"GET", url, {}, ""}, c.on_head, c.on_chunk);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, c.text) << c.name;
  }
  // Four concurrent sends after the failures; any lock left held by a failed transfer would stall
  // them or make them fail.
  std::vector<std::jthread> others;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    others.emplace_back([&] {
      auto r = client.send(http::Request{"GET", url, {}, ""});
      if (r.ok() && r->body.size() == 70000 && !r->body_error) ++good;
    });
  }
  // Clearing the vector destroys the jthreads, which joins them, so good is read only after all
  // four have finished.
  others.clear();
  EXPECT_EQ(good.load(), 4);
}

// The /ok body is a JSON array, and the test expects it to decode into these two fields in order.
struct Reply {
  std::uint16_t status;
  std::string message;
};

}  // namespace
}  // namespace launcher

// The specialization is written with qualified names outside the test's namespaces, where an
// explicit specialization of launcher::json::Model may be declared.
template <>
struct launcher::json::Model<launcher::Reply> {
  static constexpr auto fields =
      std::make_tuple(json::field("status", &Reply::status), json::field("message", &Reply::message));
};

namespace launcher {
namespace {

TEST(HttpReply, JsonBodies) {
  Server server([](httplib::Server& s) {
    s.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("[200,\"fine\"]", "application/json");
    });
    s.Get("/html", [](const httplib::Request&, httplib::Response& res) {
      // A 502 with an HTML body is still an ok send; only json() fails, with the decode error
      // text.
      res.status = 502;
      res.set_content("<html>Bad Gateway</html>", "text/html");
    });
  });
  const http::Client client = shared_client();
  auto ok = client.send(http::Request{"GET", server.url("/ok"), {}, ""});
  ASSERT_TRUE(ok.ok());
  auto reply = ok->json<Reply>();
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->message, "fine");
  auto html = client.send(http::Request{"GET", server.url("/html"), {}, ""});
  ASSERT_TRUE(html.ok());
  EXPECT_EQ(html->json<Reply>().error().message, "error decoding response body");
}

// Eight threads send ten requests each, 80 in all, through one client. Each reply must carry its
// own thread's number, so replies are not mixed up between threads. Each reply also sets a cookie
// of its own name, so all threads write to the shared jar at the same time.
TEST(HttpClient, ManyThreadsShareOneClient) {
  std::atomic<int> served{0};
  Server server([&](httplib::Server& s) {
    s.Get("/n", [&](const httplib::Request& req, httplib::Response& res) {
      ++served;
      res.set_header("Set-Cookie", "t" + req.get_param_value("t") + "=1");
      res.set_content(req.get_param_value("t"), "text/plain");
    });
  });
  const http::Client client = shared_client();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto r = client.send(http::Request{"GET", server.url("/n?t=" + std::to_string(t)), {}, ""});
        if (r.ok() && r->body == std::to_string(t)) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 80);
  // The server count must also be 80, so no request was lost or sent twice.
  EXPECT_EQ(served.load(), 80);
}

}  // namespace
}  // namespace launcher

