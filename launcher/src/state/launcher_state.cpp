#include "state/launcher_state.h"

namespace launcher {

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

Result<void> LauncherState::persist_cookies_from_response(const HeaderList&) { return success(); }
Result<void> LauncherState::persist_login_name(std::string_view) { return success(); }
Result<void> LauncherState::clear_persisted_cookies() { return success(); }
Result<void> LauncherState::auth_storage_self_check() { return success(); }

}  // namespace launcher
