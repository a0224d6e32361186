#include "progress/progress.h"

#include <cstdio>
#include <utility>

#include "models/progress_events.h"
#include "platform/json.h"

namespace launcher {

Result<void> emit_update_progress(AppHandle& app, std::string_view stage, std::string message,
                                  std::optional<std::uint64_t> downloaded, std::optional<std::uint64_t> total) {
  UpdateProgress payload{std::string(stage), std::move(message), downloaded, total};
  return app.emit(kSelfUpdateProgressEvent, json::write(payload));
}

void emit_game_patch_progress(AppHandle* app, const GamePatchProgress& progress) {
  if (!app) return;
  if (auto sent = app->emit(kGamePatchProgressEvent, json::write(progress)); !sent) {
    std::string line =
        "Failed to emit game patch progress for stage " + progress.stage + ": " + sent.error().message + "\n";
    std::fputs(line.c_str(), stderr);
  }
}

}  // namespace launcher
