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

inline constexpr std::string_view kSelfUpdateProgressEvent = "self-update-progress";
inline constexpr std::string_view kGamePatchProgressEvent = "game-patch-progress";

// Emits "self-update-progress". Fails with the shell's description when the
// event cannot be delivered; the self-update then fails with it.
Result<void> emit_update_progress(AppHandle& app, std::string_view stage, std::string message,
                                  std::optional<std::uint64_t> downloaded, std::optional<std::uint64_t> total);

// Emits "game-patch-progress"; without an application handle it does
// nothing. It never fails: a failed emit is written to standard error and the
// game work goes on.
void emit_game_patch_progress(AppHandle* app, const GamePatchProgress& progress);

// The same in two halves, for work that writes its payloads on several
// threads and sends them in an order of its own: the payload's JSON text,
// and the sending of it (of the given stage, for the line on standard error).
std::string game_patch_progress_payload(const GamePatchProgress& progress);
void send_game_patch_progress(AppHandle* app, std::string_view stage, std::string payload);

}  // namespace launcher
