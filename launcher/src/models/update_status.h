/*
 * Carries the answer of the self-update check to the page, written with camelCase keys in the
 * order of its fields tuple, with each empty optional written as null.
 */
#pragma once

// The answer of `check_self_update`.

#include <optional>
#include <string>
#include <tuple>

#include "platform/json.h"

namespace launcher {

struct UpdateStatus {
  std::string current_version;
  std::string latest_version;
  bool update_available = false;
  std::optional<std::string> download_url;
  std::optional<std::string> notes;
  // A plain string, so it is always written, unlike download_url and notes.
  std::string manifest_url;
};

}  // namespace launcher

template <>
struct launcher::json::Model<launcher::UpdateStatus> {
  static constexpr auto fields =
      std::make_tuple(json::field("currentVersion", &launcher::UpdateStatus::current_version),
                      json::field("latestVersion", &launcher::UpdateStatus::latest_version),
                      json::field("updateAvailable", &launcher::UpdateStatus::update_available),
                      json::field("downloadUrl", &launcher::UpdateStatus::download_url),
                      json::field("notes", &launcher::UpdateStatus::notes),
                      json::field("manifestUrl", &launcher::UpdateStatus::manifest_url));
};
