/*
 * Describes the three payloads of the site's account API and binds each to its JSON keys through a
 * json::Model specialisation. The keys are the site's snake_case names, unlike the camelCase
 * answers the launcher writes for the page. Each fields tuple lists the members in the order in
 * which the array form of a document gives their values.
 */
#pragma once

// What the site's account API answers: the signed-in account, the current
// session and a one-time launch key.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "platform/json.h"

namespace launcher {

struct RemoteAuthUser {
  std::string provider;
  std::optional<std::string> email;
  std::optional<std::string> username;
  std::optional<std::int32_t> playpoints;
};

struct RemoteAuthSession {
  std::string logout_url;
  std::string registration_type;
  std::optional<RemoteAuthUser> user;  // none: nobody is signed in
};

// The two times are opaque texts, passed on unchanged.
struct RemoteOneTimeKey {
  std::string one_time_key;
  std::string created_at;
  std::string expires_at;
};

}  // namespace launcher

// An optional member may be absent or null in the reply. Every other member must be present, or
// the whole reply fails to read.
template <>
struct launcher::json::Model<launcher::RemoteAuthUser> {
  static constexpr auto fields = std::make_tuple(json::field("provider", &RemoteAuthUser::provider),
                                                 json::field("email", &RemoteAuthUser::email),
                                                 json::field("username", &RemoteAuthUser::username),
                                                 json::field("playpoints", &RemoteAuthUser::playpoints));
};

template <>
struct launcher::json::Model<launcher::RemoteAuthSession> {
  static constexpr auto fields =
      std::make_tuple(json::field("logout_url", &RemoteAuthSession::logout_url),
                      json::field("registration_type", &RemoteAuthSession::registration_type),
                      json::field("user", &RemoteAuthSession::user));
};

template <>
struct launcher::json::Model<launcher::RemoteOneTimeKey> {
  static constexpr auto fields = std::make_tuple(json::field("one_time_key", &RemoteOneTimeKey::one_time_key),
                                                 json::field("created_at", &RemoteOneTimeKey::created_at),
                                                 json::field("expires_at", &RemoteOneTimeKey::expires_at));
};
