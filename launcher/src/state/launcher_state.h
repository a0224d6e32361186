#pragma once

// The one managed state of the launcher: the shared HTTP client, the auth base
// URL, the session behind a mutex and the warning for the page behind a
// mutex. When both locks are held, the session lock is always taken first.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http.h"

#include "platform/result.h"
#include "state/persisted_cookies.h"
#include "state/poisonable.h"

namespace launcher {

class LauncherState {
 public:
  LauncherState(http::Client client, std::string auth_base_url, PersistedCookies cookies,
                std::optional<std::string> launcher_error)
      : client(std::move(client)),
        auth_base_url(std::move(auth_base_url)),
        cookies(std::move(cookies), "cookie mutex poisoned"),
        launcher_error(std::move(launcher_error), "launcher error mutex poisoned") {}

  LauncherState(const LauncherState&) = delete;
  LauncherState& operator=(const LauncherState&) = delete;

  // Read without locking; never changed after start-up.
  http::Client client;
  std::string auth_base_url;

  Poisonable<PersistedCookies> cookies;
  Poisonable<std::optional<std::string>> launcher_error;

  // Loads the stored session (PersistedCookies::load) into `cookies` and its
  // warning into `launcher_error`, on a task of its own so that a keyring
  // prompt never holds the window. The session is locked before this
  // returns and until the load is done: every session operation waits for
  // the session it works on. Where no task can be started, loads here.
  // `app` must outlive the load.
  void load_session(const AppHandle& app);

  // Session operations. The fallible ones answer the text the calling
  // command fails with.
  bool has_auth_cookies();
  std::optional<std::string> current_launcher_error();
  std::optional<std::string> persisted_login_name();
  void clear_launcher_error();
  std::string auth_cookie_header();
  Result<void> persist_cookies_from_response(const std::vector<http::Header>& headers);
  Result<void> persist_login_name(std::string_view name);
  Result<void> clear_persisted_cookies();
  Result<void> auth_storage_self_check();
  // The same check with the probe's calls built by `make_probe` from the real
  // entry, so that a test can see what a misbehaving store does.
  Result<void> auth_storage_self_check_with(const std::function<ProbeStore(secret_store::Entry)>& make_probe);
};

}  // namespace launcher
