#include "state/persisted_cookies.h"

#include <cstdlib>

namespace launcher {

namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::filesystem::path persistent_cookie_path(const AppHandle&) {
  std::optional<std::filesystem::path> data_home = env_path("XDG_DATA_HOME");
  if (data_home && data_home->is_absolute()) return *data_home / kApplicationIdentifier / "auth-cookies.json";
  if (auto home = env_path("HOME"); home && home->is_absolute())
    return *home / ".local" / "share" / kApplicationIdentifier / "auth-cookies.json";
  std::filesystem::path tmp = env_path("TMPDIR").value_or("/tmp");
  return tmp / "launcher" / "auth-cookies.json";
}

LoadedSession PersistedCookies::load(const AppHandle& app) {
  PersistedCookies session;
  session.file_path = persistent_cookie_path(app);
  session.keychain_service = std::string(kApplicationIdentifier) + ".launcher.auth";
  session.keychain_user = "session-cookies";
  return {std::move(session), std::nullopt};
}

Result<void> PersistedCookies::save() const { return success(); }

Result<std::optional<PersistedCookiesFile>> PersistedCookies::migrate_file_cookies() const {
  return std::optional<PersistedCookiesFile>();
}

}  // namespace launcher
