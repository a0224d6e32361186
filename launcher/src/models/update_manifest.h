#pragma once

// The update manifest the site publishes for the launcher: a bare JSON
// object (not wrapped in the site's reply envelope).

#include <optional>
#include <string>
#include <tuple>

#include "platform/json.h"

namespace launcher {

struct UpdateManifest {
  std::string version;               // the newest launcher version, semantic-version form
  std::string url;                   // address of the update package (a ZIP archive)
  std::string sha256;                // expected digest of the package, hexadecimal
  std::optional<std::string> notes;  // release notes, passed through unchanged
};

}  // namespace launcher

template <>
struct launcher::json::Model<launcher::UpdateManifest> {
  static constexpr auto fields = std::make_tuple(json::field("version", &launcher::UpdateManifest::version),
                                                 json::field("url", &launcher::UpdateManifest::url),
                                                 json::field("sha256", &launcher::UpdateManifest::sha256),
                                                 json::field("notes", &launcher::UpdateManifest::notes));
};
