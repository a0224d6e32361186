#pragma once

// The two progress events towards the page: "self-update-progress" and
// "game-patch-progress". Callable from any thread; each call builds and
// writes one small payload and queues it to the main loop.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/progress_events.h"  // the stage words of both events
#include "platform/app_handle.h"
#include "platform/result.h"

namespace launcher {

struct LauncherPatchFile;

inline constexpr std::string_view kSelfUpdateProgressEvent = "self-update-progress";
inline constexpr std::string_view kGamePatchProgressEvent = "game-patch-progress";

// Emits "self-update-progress". Fails with the shell's description when the
// event cannot be delivered; the self-update then fails with it.
Result<void> emit_update_progress(AppHandle& app, std::string_view stage, std::string message,
                                  std::optional<std::uint64_t> downloaded, std::optional<std::uint64_t> total);

// Emits "game-patch-progress"; without an application handle it does
// nothing. Always succeeds: a failed emit is written to standard error and
// the game work goes on.
Result<void> emit_game_patch_progress_for_file(AppHandle* app, std::string_view stage, std::string message,
                                               std::string file_key, std::string current_file,
                                               std::uint64_t file_index, std::uint64_t file_count,
                                               std::uint64_t current_downloaded, std::uint64_t current_total,
                                               std::uint64_t total_downloaded, std::uint64_t total);

// The same, with the file key and the current file taken from `file`
// (its fileKey and originalPath).
Result<void> emit_game_patch_progress(AppHandle* app, std::string_view stage, std::string message,
                                      const LauncherPatchFile& file, std::uint64_t file_index,
                                      std::uint64_t file_count, std::uint64_t current_downloaded,
                                      std::uint64_t current_total, std::uint64_t total_downloaded,
                                      std::uint64_t total);

}  // namespace launcher
