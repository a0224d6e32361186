#pragma once

// The content of a client folder's local patch version file "data.00C": which
// client build's patches the folder holds, its patch version and the patch
// versions applied so far.

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace launcher {

struct LocalPatchManifest {
  static constexpr std::string_view current_format = "tolvarquenn-local-patch-version";
  static constexpr std::uint32_t current_format_version = 1;

  std::string format;
  std::uint32_t format_version = 0;
  std::string client_key;
  std::uint32_t patch_version = 0;
  std::vector<std::uint32_t> applied_patches;

  // The document of a folder to which no patch has been applied.
  static LocalPatchManifest clean(std::string client_key) {
    return {std::string(current_format), current_format_version, std::move(client_key), 0, {}};
  }

  friend bool operator==(const LocalPatchManifest&, const LocalPatchManifest&) = default;
};

}  // namespace launcher

template <>
struct launcher::json::Model<launcher::LocalPatchManifest> {
  static constexpr auto fields =
      std::make_tuple(json::field("format", &LocalPatchManifest::format),
                      json::field("formatVersion", &LocalPatchManifest::format_version),
                      json::field("clientKey", &LocalPatchManifest::client_key),
                      json::field("patchVersion", &LocalPatchManifest::patch_version),
                      json::field("appliedPatches", &LocalPatchManifest::applied_patches));
};
