// What the fake site reports of each reply once it has gone out: the status
// the client saw and the bytes of the body it was sent, over real HTTP on
// loopback; and that its port is its own.

#include "fake_site.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "eventually.h"
#include "game_site.h"

namespace launcher::testing {
namespace {

struct Seen {
  std::string target;
  FakeSite::SentReply reply;
};

TEST(FakeSiteObserver, ReportsTheStatusAndTheBodyBytesSent) {
  FakeSite site;
  FakeGameSite game(site);
  const std::string content = FakeGameSite::noise(200000, 7);
  const std::string stream = FakeGameSite::zstd_compress(content, 1);
  std::vector<FakePatchFile> files(3);
  for (std::size_t i = 0; i < files.size(); ++i) {
    files[i].file_key = files[i].original_path = files[i].target_entry = std::string(1, static_cast<char>('a' + i));
    files[i].content = content;
  }
  files[1].body = PatchBody::chunked;
  files[2].body = PatchBody::endless;
  game.add_release("s", 1, files);
  site.route("GET", "/cut", FakeSite::cut_short("{\"partial\":", 100));
  site.allow_origin("app://localhost");

  std::mutex mutex;
  std::vector<Seen> seen;
  site.observe_requests([&](const RecordedRequest& r, const FakeSite::SentReply& sent) {
    std::lock_guard lock(mutex);
    seen.push_back({r.target, sent});
  });
  const auto reply_to = [&](const std::string& target) -> std::optional<FakeSite::SentReply> {
    std::optional<FakeSite::SentReply> found;
    eventually([&] {
      std::lock_guard lock(mutex);
      for (const Seen& s : seen)
        if (s.target == target) found = s.reply;
      return found.has_value();
    });
    return found;
  };

  struct Case {
    std::string target;
    std::string method;
    bool read_whole;  // false: the client stops reading after the first piece
    int status;
    std::optional<std::uint64_t> bytes;  // none: whatever the client received (complete), or some (cut short)
    bool complete;
  };
  const std::vector<Case> cases = {
      {"/api/launcher/clients", "GET", true, 200, std::nullopt, true},
      {"/patch-files/0.zst", "GET", true, 200, stream.size(), true},  // a handler that sets no status
      {"/patch-files/1.zst", "GET", true, 200, stream.size(), true},  // chunked
      {"/patch-files/2.zst", "GET", false, 200, std::nullopt, false},  // endless, left by the client
      {"/cut", "GET", true, 200, std::string("{\"partial\":").size(), false},
      {"/nowhere", "GET", true, 404, std::nullopt, true},
      {"/api/news", "OPTIONS", true, 204, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    httplib::Client client(site.base_url());
    std::uint64_t received = 0;
    if (c.method == "OPTIONS") {
      auto res = client.Options(c.target, {{"Origin", "app://localhost"}, {"Access-Control-Request-Method", "GET"}});
      ASSERT_TRUE(res);
      received = res->body.size();
    } else {
      client.Get(c.target, [&](const char*, std::size_t n) {
        received += n;
        return c.read_whole;
      });
    }
    auto reply = reply_to(c.target);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->complete, c.complete);
    if (c.bytes) {
      EXPECT_EQ(reply->body_bytes, *c.bytes);
    }
    if (c.complete) {
      EXPECT_EQ(reply->body_bytes, received);
    } else {
      EXPECT_GT(reply->body_bytes, 0u);
    }
  }
}

TEST(FakeSitePort, APortAnotherSiteListensOnIsRefused) {
  FakeSite first;
  try {
    FakeSite second(first.port());
    ADD_FAILURE() << "two sites listen on port " << first.port();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "fake site: cannot listen on 127.0.0.1:" + std::to_string(first.port()) + ": Address already in use");
  }
}

}  // namespace
}  // namespace launcher::testing
