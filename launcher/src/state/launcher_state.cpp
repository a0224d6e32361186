/*
 * Implements LauncherState's session operations. Each takes the session lock for its whole run,
 * changes the in-memory PersistedCookies, saves only when something changed and clears the
 * launcher warning after a successful save. load_session runs the stored-session load on a spawned
 * task that takes the session lock before load_session returns, so every later session operation
 * waits for the loaded data. The warning lock is taken, if at all, while the session lock is
 * already held, never the other way round.
 */
#include "state/launcher_state.h"

#include <future>
#include <memory>

#include "platform/tasks.h"
#include "platform/unicode_trim.h"
#include "state/set_cookie.h"

namespace launcher {

namespace {

// The load's result, or, should it throw (memory exhausted), an empty
// session with the cause as its warning: the launcher goes on without it.
LoadedSession load_or_warn(const AppHandle& app) {
  try {
    return PersistedCookies::load(app);
  } catch (...) {
    return {PersistedCookies{}, "Failed to load launcher auth credentials from the OS keychain: " +
                                    tasks::current_exception_text()};
  }
}

}  // namespace

void LauncherState::load_session(const AppHandle& app) {
  // Runs with the session guard held, so the warning is locked second, keeping the
  // session-then-warning order.
  auto apply = [this](Poisonable<PersistedCookies>::Guard& session, LoadedSession loaded) {
    *session = std::move(loaded.session);
    if (loaded.warning) *launcher_error.lock() = std::move(loaded.warning);
  };
  // Shared, since std::promise cannot be copied; the task and this function both reach it.
  auto locked = std::make_shared<std::promise<void>>();
  std::future<void> taken = locked->get_future();
  auto started = tasks::spawn([this, &app, locked, apply] {
    auto session = cookies.lock();
    // Signalled after the lock is taken but before the load, so the caller is released at once
    // while the load still holds the session.
    locked->set_value();
    apply(session, load_or_warn(app));
  });
  // No task could be started: the load runs here under the lock instead.
  if (!started) {
    auto session = cookies.lock();
    apply(session, load_or_warn(app));
    return;
  }
  // Waits only for the lock, not the load; `app` is captured by reference and must outlive the
  // task.
  taken.wait();
}

bool LauncherState::has_auth_cookies() { return !cookies.lock()->cookies.empty(); }

std::optional<std::string> LauncherState::current_launcher_error() { return *launcher_error.lock(); }

std::optional<std::string> LauncherState::persisted_login_name() { return cookies.lock()->login_name; }

void LauncherState::clear_launcher_error() { *launcher_error.lock() = std::nullopt; }

std::string LauncherState::auth_cookie_header() {
  auto session = cookies.lock();
  std::string header;
  // Example: cookies a=1 and b=2 give "a=1; b=2", in the map's iteration order; an empty session
  // gives "".
  for (const auto& [name, value] : session->cookies) {
    if (!header.empty()) header += "; ";
    header += name;
    header += '=';
    header += value;
  }
  return header;
}

Result<void> LauncherState::persist_cookies_from_response(const std::vector<http::Header>& headers) {
  auto session = cookies.lock();
  bool changed = false;
  for (const http::Header& header : headers) {
    if (!is_set_cookie_header(header.name)) continue;
    // A bad header stops the capture; earlier changes stay in memory unsaved.
    auto cookie = parse_set_cookie(header.value);
    if (!cookie) return std::move(cookie).error();
    auto& map = session->cookies;
    if (cookie->removes) {
      // erase is evaluated first so it runs even after an earlier change; it counts as a change
      // only if the name was present.
      changed = map.erase(cookie->name) > 0 || changed;
      continue;
    }
    // An existing cookie with the same value is neither a change nor a reason to save.
    auto [it, inserted] = map.try_emplace(cookie->name, cookie->value);
    if (!inserted && it->second != cookie->value) {
      it->second = std::move(cookie->value);
      changed = true;
    }
    changed = changed || inserted;
  }
  // Nothing changed: no save, and any warning stays.
  if (!changed) return success();
  // A failed save returns its error and keeps the warning; the changed cookies stay in memory.
  if (auto saved = session->save(); !saved) return saved;
  clear_launcher_error();
  return success();
}

Result<void> LauncherState::persist_login_name(std::string_view name) {
  // Example: "  bob" plus a no-break space trims to "bob"; input of white space only trims to
  // empty and is refused.
  const std::string_view trimmed = trim_unicode_whitespace(name);
  if (trimmed.empty()) return make_error("Login name is required for launcher session storage.");
  auto session = cookies.lock();
  // The same name needs no save, yet the warning is cleared as after a save.
  if (session->login_name && *session->login_name == trimmed) {
    clear_launcher_error();
    return success();
  }
  session->login_name = std::string(trimmed);
  if (auto saved = session->save(); !saved) return saved;
  clear_launcher_error();
  return success();
}

Result<void> LauncherState::clear_persisted_cookies() {
  auto session = cookies.lock();
  // Clears and saves even when the session is already empty.
  session->cookies.clear();
  session->login_name.reset();
  if (auto saved = session->save(); !saved) return saved;
  clear_launcher_error();
  return success();
}

Result<void> LauncherState::auth_storage_self_check() { return cookies.lock()->self_check(); }

Result<void> LauncherState::auth_storage_self_check_with(
    const std::function<ProbeStore(secret_store::Entry)>& make_probe) {
  return cookies.lock()->self_check_with(make_probe);  // the session stays locked throughout
}

}  // namespace launcher
