#pragma once

// The payloads of the two progress events: "self-update-progress" and
// "game-patch-progress". Every key is always written; absent counts of
// UpdateProgress are written as null.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/json.h"

namespace launcher {

// The stage words of "self-update-progress", in the order a self-update
// passes them; "idle" ends a check that finds the launcher current. The page
// tells a running self-update by them.
namespace update_stage {
inline constexpr std::string_view checking = "checking";
inline constexpr std::string_view idle = "idle";
inline constexpr std::string_view downloading = "downloading";
inline constexpr std::string_view verifying = "verifying";
inline constexpr std::string_view installing = "installing";
}  // namespace update_stage
inline constexpr std::array update_stages{update_stage::checking, update_stage::idle, update_stage::downloading,
                                          update_stage::verifying, update_stage::installing};

// The stage words of "game-patch-progress", in the order a patch run passes
// them. The page's progress panel reads its bands and its texts from them.
namespace patch_stage {
inline constexpr std::string_view downloading = "downloading";
inline constexpr std::string_view downloaded = "downloaded";
inline constexpr std::string_view applying = "applying";
inline constexpr std::string_view applied = "applied";
inline constexpr std::string_view repacking = "repacking";
inline constexpr std::string_view repacked = "repacked";
}  // namespace patch_stage
inline constexpr std::array patch_stages{patch_stage::downloading, patch_stage::downloaded, patch_stage::applying,
                                         patch_stage::applied,     patch_stage::repacking,  patch_stage::repacked};

struct UpdateProgress {
  std::string stage;
  std::string message;
  std::optional<std::uint64_t> downloaded;
  std::optional<std::uint64_t> total;
};

// Every member has its initializer, so that a call names only the fields it
// sets (designated initializers).
struct GamePatchProgress {
  std::string stage{};
  std::string message{};
  std::string file_key{};
  std::string current_file{};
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
