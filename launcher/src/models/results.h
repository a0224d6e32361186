/*
 * Holds the values the account and game commands hand back to the page, each serialised through
 * its json::Model. Keys are camelCase and come out in the order of each fields tuple, so
 * reordering a tuple changes the text the page receives. LauncherAuthUser and LauncherAuthSession
 * mirror the site's RemoteAuthUser and RemoteAuthSession, but with the page's key names and an
 * order of their own. LauncherAuthSession also carries two fields the site's session does not
 * have.
 */
#pragma once

// The answers of the account and game commands to the page. Every key is
// always written, an absent value as null.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "platform/json.h"

namespace launcher {

struct LauncherLoginResult {
  std::string display_name;
};

struct LauncherAuthUser {
  std::optional<std::string> username;
  std::optional<std::string> email;
  std::optional<std::int32_t> playpoints;
  std::string provider;

  friend bool operator==(const LauncherAuthUser&, const LauncherAuthUser&) = default;
};

struct LauncherAuthSession {
  // Written as a nested object through LauncherAuthUser's model, or as null when empty.
  std::optional<LauncherAuthUser> user;  // none: nobody is signed in
  std::string logout_url;
  std::string registration_type;
  std::optional<std::string> error_message;
  bool session_expired = false;

  friend bool operator==(const LauncherAuthSession&, const LauncherAuthSession&) = default;
};

struct LauncherOneTimeKey {
  std::string one_time_key;
  std::string created_at;
  std::string expires_at;
};

struct GamePatchStatus {
  std::string client_key;
  std::string client_label;
  // Both versions are 32-bit and are written as plain integers, up to 4294967295.
  std::uint32_t current_version = 0;
  std::uint32_t target_version = 0;
  // Counts are 64-bit and are written digit for digit, so 18446744073709551615 appears exactly
  // rather than rounded.
  std::uint64_t file_count = 0;
  // Carried as whoever fills the struct sets it; nothing here derives it from the two versions or
  // from file_count.
  bool patch_available = false;

  friend bool operator==(const GamePatchStatus&, const GamePatchStatus&) = default;
};

struct GameRepackStatus {
  std::uint64_t file_count = 0;
  std::uint64_t bytes_written = 0;

  friend bool operator==(const GameRepackStatus&, const GameRepackStatus&) = default;
};

}  // namespace launcher

template <>
struct launcher::json::Model<launcher::LauncherLoginResult> {
  static constexpr auto fields =
      std::make_tuple(json::field("displayName", &launcher::LauncherLoginResult::display_name));
};

template <>
struct launcher::json::Model<launcher::LauncherAuthUser> {
  using T = launcher::LauncherAuthUser;
  static constexpr auto fields =
      std::make_tuple(json::field("username", &T::username), json::field("email", &T::email),
                      json::field("playpoints", &T::playpoints), json::field("provider", &T::provider));
};

template <>
struct launcher::json::Model<launcher::LauncherAuthSession> {
  using T = launcher::LauncherAuthSession;
  static constexpr auto fields = std::make_tuple(
      json::field("user", &T::user), json::field("logoutUrl", &T::logout_url),
      json::field("registrationType", &T::registration_type), json::field("errorMessage", &T::error_message),
      json::field("sessionExpired", &T::session_expired));
};

template <>
struct launcher::json::Model<launcher::LauncherOneTimeKey> {
  using T = launcher::LauncherOneTimeKey;
  static constexpr auto fields =
      std::make_tuple(json::field("oneTimeKey", &T::one_time_key), json::field("createdAt", &T::created_at),
                      json::field("expiresAt", &T::expires_at));
};

template <>
struct launcher::json::Model<launcher::GamePatchStatus> {
  using T = launcher::GamePatchStatus;
  static constexpr auto fields = std::make_tuple(
      json::field("clientKey", &T::client_key), json::field("clientLabel", &T::client_label),
      json::field("currentVersion", &T::current_version), json::field("targetVersion", &T::target_version),
      json::field("fileCount", &T::file_count), json::field("patchAvailable", &T::patch_available));
};

template <>
struct launcher::json::Model<launcher::GameRepackStatus> {
  using T = launcher::GameRepackStatus;
  static constexpr auto fields =
      std::make_tuple(json::field("fileCount", &T::file_count), json::field("bytesWritten", &T::bytes_written));
};
