// Concurrent Set-Cookie captures and Cookie-header reads on one state, built
// with ThreadSanitizer: the session and warning locks must make every access
// race-free while the captures write through to the secret store.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "session_store_fixture.h"
#include "state/launcher_state.h"

namespace launcher::testing {
namespace {

TEST_F(SessionStoreTest, CapturesAndCookieHeaderReadsRunConcurrently) {
  auto client = http::Client::build(http::shared_client_options());
  ASSERT_TRUE(client.ok());
  LauncherState state(std::move(client).value(), "http://127.0.0.1:9", load().session, std::string("warning"));

  constexpr int kWriters = 4;
  constexpr int kRounds = 6;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string name = "c" + std::to_string(w);
        std::vector<http::Header> headers{{"Set-Cookie", name + "=" + std::to_string(round)},
                                          {"Set-Cookie", "shared=" + std::to_string(w)}};
        if (!state.persist_cookies_from_response(headers).ok()) ++failures;
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!done) {
        const std::string header = state.auth_cookie_header();
        if (!header.empty() && header.find('=') == std::string::npos) ++failures;
        (void)state.has_auth_cookies();
        (void)state.current_launcher_error();
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done = true;
  for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();

  EXPECT_EQ(failures.load(), 0);
  const std::string header = state.auth_cookie_header();
  for (int w = 0; w < kWriters; ++w)
    EXPECT_NE(header.find("c" + std::to_string(w) + "=" + std::to_string(kRounds - 1)), std::string::npos) << header;
  EXPECT_EQ(state.current_launcher_error(), std::nullopt);
  // The stored document is the last state written.
  EXPECT_EQ(stored_secret(), json::write(PersistedCookiesFile{state.cookies.lock()->cookies, std::nullopt}));
}

}  // namespace
}  // namespace launcher::testing
