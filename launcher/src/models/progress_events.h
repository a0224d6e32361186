#pragma once

// The payloads of the two progress events: "self-update-progress" and
// "game-patch-progress". Every key is always written; absent counts of
// UpdateProgress are written as null.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "platform/json.h"

namespace launcher {

struct UpdateProgress {
  std::string stage;
  std::string message;
  std::optional<std::uint64_t> downloaded;
  std::optional<std::uint64_t> total;
};

struct GamePatchProgress {
  std::string stage;
  std::string message;
  std::string file_key;
  std::string current_file;
  std::uint64_t file_index = 0;
  std::uint64_t file_count = 0;
  std::uint64_t current_downloaded = 0;
  std::uint64_t current_total = 0;
  std::uint64_t total_downloaded = 0;
  std::uint64_t total = 0;
};

}  // namespace launcher

template <>
struct launcher::json::Model<launcher::UpdateProgress> {
  using T = launcher::UpdateProgress;
  static constexpr auto fields =
      std::make_tuple(json::field("stage", &T::stage), json::field("message", &T::message),
                      json::field("downloaded", &T::downloaded), json::field("total", &T::total));
};

template <>
struct launcher::json::Model<launcher::GamePatchProgress> {
  using T = launcher::GamePatchProgress;
  static constexpr auto fields = std::make_tuple(
      json::field("stage", &T::stage), json::field("message", &T::message), json::field("fileKey", &T::file_key),
      json::field("currentFile", &T::current_file), json::field("fileIndex", &T::file_index),
      json::field("fileCount", &T::file_count), json::field("currentDownloaded", &T::current_downloaded),
      json::field("currentTotal", &T::current_total), json::field("totalDownloaded", &T::total_downloaded),
      json::field("total", &T::total));
};
