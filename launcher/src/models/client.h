#pragma once

// The client builds the site knows, each recognised by the SHA-256 digests of
// its SFrame.exe.

#include <string>
#include <tuple>
#include <vector>

#include "platform/json.h"

namespace launcher {

struct LauncherClientVersion {
  std::string key;    // identifier of the build
  std::string label;  // display name
  std::string slug;   // the build's patch stream
  bool is_default = false;                 // read and kept; not used by the launcher
  std::vector<std::string> sframe_sha256;  // accepted digests, any ASCII case, white space around ignored

  friend bool operator==(const LauncherClientVersion&, const LauncherClientVersion&) = default;
};

struct LauncherClientManifest {
  std::vector<LauncherClientVersion> clients;  // in the site's order

  friend bool operator==(const LauncherClientManifest&, const LauncherClientManifest&) = default;
};

}  // namespace launcher

template <>
struct launcher::json::Model<launcher::LauncherClientVersion> {
  using T = launcher::LauncherClientVersion;
  static constexpr auto fields =
      std::make_tuple(json::field("key", &T::key), json::field("label", &T::label), json::field("slug", &T::slug),
                      json::field("default", &T::is_default), json::field("sframeSha256", &T::sframe_sha256));
};

template <>
struct launcher::json::Model<launcher::LauncherClientManifest> {
  static constexpr auto fields = std::make_tuple(json::field("clients", &launcher::LauncherClientManifest::clients));
};
