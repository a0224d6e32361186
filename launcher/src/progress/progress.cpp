/*
 * Builds the JSON payloads of the two progress events and hands them to the application handle's
 * emit. Self-update progress returns a failed emit to its caller. Game patch progress goes through
 * game_patch_progress_payload and then send_game_patch_progress, where a failed emit only becomes
 * one line on standard error.
 */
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
  // Checked here as well so that no payload is built only to be dropped.
  if (!app) return;
  send_game_patch_progress(app, progress.stage, game_patch_progress_payload(progress));
}

std::string game_patch_progress_payload(const GamePatchProgress& progress) {
  // Room for the keys and the numbers besides the texts, so that the payload
  // is allocated once.
  std::string out;
  out.reserve(256 + progress.stage.size() + progress.message.size() + progress.file_key.size() +
              progress.current_file.size());
  json::append(out, progress);
  return out;
}

void send_game_patch_progress(AppHandle* app, std::string_view stage, std::string payload) {
  if (!app) return;
  if (auto sent = app->emit(kGamePatchProgressEvent, std::move(payload)); !sent) {
    // The whole line is built first and written with a single fputs.
    std::string line = "Failed to emit game patch progress for stage " + std::string(stage) + ": " +
                       sent.error().message + "\n";
    std::fputs(line.c_str(), stderr);
  }
}

}  // namespace launcher
