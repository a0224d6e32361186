#pragma once

// The signed-in session kept between runs: the site's session cookies and the
// login name (never the password), stored as one JSON document in the
// desktop's secret store. Earlier versions kept the same document in a plain
// file in the application data folder; it is moved into the secret store once.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/app_identity.h"
#include "models/persisted_cookies_file.h"
#include "platform/app_handle.h"
#include "platform/result.h"
#include "platform/secret_store.h"

namespace launcher {

// The legacy cookie file: $XDG_DATA_HOME (else ~/.local/share, the home
// folder being $HOME or, when that is not set, the password database's)
// joined with the application identifier and "auth-cookies.json"; without a
// data folder, $TMPDIR (else /tmp) joined with "launcher" and
// "auth-cookies.json". There, in the shared temporary folder, only a regular
// file of the current user is ever read or removed.
std::filesystem::path persistent_cookie_path(const AppHandle& app);

struct LoadedSession;

// The three secret-store calls of the storage self check, on its probe entry.
struct ProbeStore {
  std::function<Result<void>(std::string_view)> set;
  std::function<Result<std::optional<std::string>>()> get;
  std::function<Result<bool>()> remove;
};

ProbeStore probe_store(const secret_store::Entry& entry);

struct PersistedCookies {
  std::filesystem::path file_path;
  std::string keychain_service;
  std::string keychain_user;
  std::map<std::string, std::string> cookies;
  std::optional<std::string> login_name;

  // Never fails: a problem becomes the warning, and the session starts empty
  // or from what could be read.
  static LoadedSession load(const AppHandle& app);

  // The handle of the session credential (keychain_service, keychain_user).
  Result<secret_store::Entry> keyring_entry() const;

  // Writes the current cookies and login name; an empty cookie map deletes the
  // stored entry (and a leftover legacy file). Changes nothing in memory.
  Result<void> save() const;

  // Writes a fresh token to the probe entry (keychain_service + ".probe",
  // "self-check"), reads it back and deletes the probe. Never touches the
  // session credential.
  Result<void> self_check() const;
  // The same with the probe's calls built by `make_probe` from the real entry,
  // so that a test can see what a misbehaving store does.
  Result<void> self_check_with(const std::function<ProbeStore(secret_store::Entry)>& make_probe) const;

  // Moves the legacy file into the secret store. Answers none when there is no
  // legacy file.
  Result<std::optional<PersistedCookiesFile>> migrate_file_cookies() const;
};

struct LoadedSession {
  PersistedCookies session;
  std::optional<std::string> warning;
};

}  // namespace launcher
