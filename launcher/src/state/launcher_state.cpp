#include "state/launcher_state.h"

#include <chrono>

#include "platform/unicode_trim.h"
#include "state/set_cookie.h"

namespace launcher {

namespace {

bool is_set_cookie(std::string_view name) {
  constexpr std::string_view kName = "set-cookie";
  if (name.size() != kName.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

}  // namespace

bool LauncherState::has_auth_cookies() { return !cookies.lock()->cookies.empty(); }

std::optional<std::string> LauncherState::current_launcher_error() { return *launcher_error.lock(); }

std::optional<std::string> LauncherState::persisted_login_name() { return cookies.lock()->login_name; }

void LauncherState::clear_launcher_error() { *launcher_error.lock() = std::nullopt; }

std::string LauncherState::auth_cookie_header() {
  auto session = cookies.lock();
  std::string header;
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
    if (!is_set_cookie(header.name)) continue;
    // A bad header stops the capture; earlier changes stay in memory unsaved.
    auto cookie = parse_set_cookie(header.value);
    if (!cookie) return std::move(cookie).error();
    auto& map = session->cookies;
    if (cookie->removes) {
      changed = map.erase(cookie->name) > 0 || changed;
      continue;
    }
    auto [it, inserted] = map.try_emplace(cookie->name, cookie->value);
    if (!inserted && it->second != cookie->value) {
      it->second = std::move(cookie->value);
      changed = true;
    }
    changed = changed || inserted;
  }
  if (!changed) return success();
  if (auto saved = session->save(); !saved) return saved;
  clear_launcher_error();
  return success();
}

Result<void> LauncherState::persist_login_name(std::string_view name) {
  const std::string_view trimmed = trim_unicode_whitespace(name);
  if (trimmed.empty()) return make_error("Login name is required for launcher session storage.");
  auto session = cookies.lock();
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
  session->cookies.clear();
  session->login_name.reset();
  if (auto saved = session->save(); !saved) return saved;
  clear_launcher_error();
  return success();
}

Result<void> run_storage_self_check(const ProbeStore& probe) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0)
    return make_error("Failed to create keychain self-check token: second time provided was later than self");
  const std::string token =
      "probe-" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());

  // After a failed write or read no clean-up is tried: the next check overwrites the probe.
  if (auto written = probe.set(token); !written)
    return std::move(written).error().prefixed("Secure storage self-check failed while writing to the OS keychain: ");
  auto read = probe.get();
  if (read.ok() && !read->has_value()) read = make_error(std::string(secret_store::kNoEntryText));
  if (!read)
    return std::move(read).error().prefixed("Secure storage self-check failed while reading from the OS keychain: ");
  if (**read != token) {
    (void)probe.remove();
    return make_error("Secure storage self-check failed because the OS keychain returned unexpected data.");
  }
  if (auto removed = probe.remove(); !removed)
    return std::move(removed).error().prefixed(
        "Secure storage self-check failed while cleaning up the OS keychain probe: ");
  return success();
}

ProbeStore probe_store(const secret_store::Entry& entry) {
  return ProbeStore{
      [entry](std::string_view secret) { return entry.set(secret); },
      [entry] { return entry.get(); },
      [entry] { return entry.remove(); },
  };
}

Result<void> LauncherState::auth_storage_self_check() {
  return auth_storage_self_check_with([](secret_store::Entry entry) { return probe_store(entry); });
}

Result<void> LauncherState::auth_storage_self_check_with(
    const std::function<ProbeStore(secret_store::Entry)>& make_probe) {
  auto session = cookies.lock();  // held throughout; names the probe
  auto probe = secret_store::Entry::open(session->keychain_service + ".probe", "self-check");
  if (!probe) return std::move(probe).error().prefixed("Failed to initialize launcher keychain self-check: ");
  return run_storage_self_check(make_probe(std::move(probe).value()));
}

}  // namespace launcher
