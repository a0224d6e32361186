/*
 * Checks the JSON text of both progress events through a RecordingApp, which keeps each emitted
 * name and payload and can be set to refuse emits with "event loop is gone". Keys must appear in a
 * fixed order, absent counts as null, and large counts as exact integers. The tests also pin down
 * the two failure paths: the self-update error comes back as the result, while a game patch
 * failure only reaches standard error.
 */
#include "progress/progress.h"

#include <gtest/gtest.h>

#include "recording_app.h"

namespace launcher {
namespace {

using testing::RecordingApp;

TEST(UpdateProgress, WritesEveryKeyInOrderWithAbsentCountsAsNull) {
  struct Case {
    std::optional<std::uint64_t> downloaded, total;
    const char* payload;
  } cases[] = {
      {std::nullopt, std::nullopt, R"({"stage":"checking","message":"m \"q\"","downloaded":null,"total":null})"},
      {0, std::nullopt, R"({"stage":"checking","message":"m \"q\"","downloaded":0,"total":null})"},
      {18446744073709551615ull, 5, R"({"stage":"checking","message":"m \"q\"","downloaded":18446744073709551615,"total":5})"},
  };
  for (const Case& c : cases) {
    // A fresh app per case, so events()[0] is this case's event.
    RecordingApp app;
    ASSERT_TRUE(emit_update_progress(app, "checking", "m \"q\"", c.downloaded, c.total).ok());
    ASSERT_EQ(app.events().size(), 1u);
    EXPECT_EQ(app.events()[0].name, "self-update-progress");
    EXPECT_EQ(app.events()[0].payload, c.payload);
  }
}

TEST(UpdateProgress, ShellFailureIsTheCommandsError) {
  RecordingApp app;
  app.set_fail_emits(true);
  auto r = emit_update_progress(app, "downloading", "x", 1, 2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "event loop is gone");
}

TEST(GamePatchProgress, WritesEveryKeyInOrder) {
  RecordingApp app;
  // Positional fields in order: stage, message, file key, current file, file index, file count,
  // current downloaded, current total, total downloaded, total; 4294967296 is one past the 32-bit
  // range.
  emit_game_patch_progress(&app, {"downloading", "Downloading", "k1", "data/a.bin", 0, 3, 10, 20, 30, 4294967296ull});
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].name, "game-patch-progress");
  EXPECT_EQ(app.events()[0].payload,
            R"({"stage":"downloading","message":"Downloading","fileKey":"k1","currentFile":"data/a.bin",)"
            R"("fileIndex":0,"fileCount":3,"currentDownloaded":10,"currentTotal":20,"totalDownloaded":30,)"
            R"("total":4294967296})");
}

// Game work without a window (a test, a check without progress) goes on
// quietly: no handle is touched and no failure is reported on standard error.
TEST(GamePatchProgress, WithoutHandleDoesNothingAndReportsNothing) {
  ::testing::internal::CaptureStderr();
  emit_game_patch_progress(nullptr, {.stage = "applying", .message = "m"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(GamePatchProgress, RefusedEmitLeavesOneLineOnStandardError) {
  RecordingApp app;
  app.set_fail_emits(true);
  ::testing::internal::CaptureStderr();
  // current_file is set, yet the expected line names only the stage, the one detail the sender
  // gets besides the payload.
  emit_game_patch_progress(&app, {.stage = "repacking", .message = "m", .current_file = "data.001"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to emit game patch progress for stage repacking: event loop is gone\n");
}

}  // namespace
}  // namespace launcher
