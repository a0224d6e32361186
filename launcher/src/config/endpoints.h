#pragma once

// Where the project's site lives and under which paths its launcher API
// answers: one JSON document compiled into the program, plus two environment
// overrides. The document is parsed anew on every call; nothing is cached.

#include <string>
#include <string_view>
#include <tuple>

#include "platform/json.h"
#include "platform/result.h"

namespace launcher {

struct LauncherEndpointPaths {
  std::string update_manifest;
  std::string auth_session;
  std::string auth_login;
  std::string auth_logout;
  std::string launcher_clients;
  std::string launcher_patches;
  std::string client_args;
  std::string one_time_key;
};

struct LauncherEndpointsConfig {
  std::string site_origin;
  LauncherEndpointPaths paths;
};

// The compiled-in document: pretty JSON, two-space indentation, final line feed.
std::string_view endpoints_document();

// Reads an endpoints document; other members than the declared ones are skipped.
Result<LauncherEndpointsConfig> parse_endpoints_config(std::string_view text);

// The compiled-in document read. A document that cannot be read is a broken
// build: the program stops with "invalid launcher endpoint config".
LauncherEndpointsConfig endpoints_config();

// VQ_LAUNCHER_AUTH_BASE_URL exactly as set (when it is valid UTF-8), else the
// site origin. The base of every account and game request.
std::string auth_base_url();

// VQ_LAUNCHER_UPDATE_URL exactly as set (when it is valid UTF-8), else
// siteOrigin + updateManifest + "/linux/version.json".
std::string update_manifest_url();

// `base` without its trailing "/", then `path` with one "/" put in front
// unless it already begins with one ("" gives "/"). Nothing else changes.
std::string absolute_url(std::string_view base, std::string_view path);

}  // namespace launcher

template <>
struct launcher::json::Model<launcher::LauncherEndpointPaths> {
  using T = launcher::LauncherEndpointPaths;
  static constexpr auto fields = std::make_tuple(
      json::field("updateManifest", &T::update_manifest), json::field("authSession", &T::auth_session),
      json::field("authLogin", &T::auth_login), json::field("authLogout", &T::auth_logout),
      json::field("launcherClients", &T::launcher_clients), json::field("launcherPatches", &T::launcher_patches),
      json::field("clientArgs", &T::client_args), json::field("oneTimeKey", &T::one_time_key));
};

template <>
struct launcher::json::Model<launcher::LauncherEndpointsConfig> {
  using T = launcher::LauncherEndpointsConfig;
  static constexpr auto fields =
      std::make_tuple(json::field("siteOrigin", &T::site_origin), json::field("paths", &T::paths));
};
