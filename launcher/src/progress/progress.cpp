#include "progress/progress.h"

#include <cstdio>
#include <utility>

#include "models/patch.h"
#include "models/progress_events.h"
#include "platform/json.h"

namespace launcher {

Result<void> emit_update_progress(AppHandle& app, std::string_view stage, std::string message,
                                  std::optional<std::uint64_t> downloaded, std::optional<std::uint64_t> total) {
  UpdateProgress payload{std::string(stage), std::move(message), downloaded, total};
  return app.emit(kSelfUpdateProgressEvent, json::write(payload));
}

Result<void> emit_game_patch_progress_for_file(AppHandle* app, std::string_view stage, std::string message,
                                               std::string file_key, std::string current_file,
                                               std::uint64_t file_index, std::uint64_t file_count,
                                               std::uint64_t current_downloaded, std::uint64_t current_total,
                                               std::uint64_t total_downloaded, std::uint64_t total) {
  if (!app) return success();
  GamePatchProgress payload{std::string(stage), std::move(message), std::move(file_key), std::move(current_file),
                            file_index, file_count, current_downloaded, current_total, total_downloaded, total};
  if (auto sent = app->emit(kGamePatchProgressEvent, json::write(payload)); !sent) {
    std::string line = "Failed to emit game patch progress for stage " + std::string(stage) + ": " +
                       sent.error().message + "\n";
    std::fputs(line.c_str(), stderr);
  }
  return success();
}

Result<void> emit_game_patch_progress(AppHandle* app, std::string_view stage, std::string message,
                                      const LauncherPatchFile& file, std::uint64_t file_index,
                                      std::uint64_t file_count, std::uint64_t current_downloaded,
                                      std::uint64_t current_total, std::uint64_t total_downloaded,
                                      std::uint64_t total) {
  return emit_game_patch_progress_for_file(app, stage, std::move(message), file.file_key, file.original_path,
                                           file_index, file_count, current_downloaded, current_total,
                                           total_downloaded, total);
}

}  // namespace launcher
