#include "progress/progress.h"

#include <gtest/gtest.h>

#include "models/patch.h"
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
  ASSERT_TRUE(emit_game_patch_progress_for_file(&app, "downloading", "Downloading", "k1", "data/a.bin", 0, 3, 10,
                                                20, 30, 4294967296ull)
                  .ok());
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].name, "game-patch-progress");
  EXPECT_EQ(app.events()[0].payload,
            R"({"stage":"downloading","message":"Downloading","fileKey":"k1","currentFile":"data/a.bin",)"
            R"("fileIndex":0,"fileCount":3,"currentDownloaded":10,"currentTotal":20,"totalDownloaded":30,)"
            R"("total":4294967296})");
}

TEST(GamePatchProgress, TakesKeyAndFileFromThePatchFileWhateverTheMessageSays) {
  RecordingApp app;
  LauncherPatchFile file;
  file.file_key = "patch-7";
  file.original_path = "Data/Maps/a.map";
  file.target_entry = "maps\\a.map";
  ASSERT_TRUE(emit_game_patch_progress(&app, "applied", "Applied other.map", file, 1, 2, 3, 4, 5, 6).ok());
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].payload,
            R"({"stage":"applied","message":"Applied other.map","fileKey":"patch-7","currentFile":"Data/Maps/a.map",)"
            R"("fileIndex":1,"fileCount":2,"currentDownloaded":3,"currentTotal":4,"totalDownloaded":5,"total":6})");
}

// Game work without a window (a test, a check without progress) goes on
// quietly: no handle is touched and no failure is reported on standard error.
TEST(GamePatchProgress, WithoutHandleDoesNothingAndReportsNothing) {
  ::testing::internal::CaptureStderr();
  auto r = emit_game_patch_progress_for_file(nullptr, "applying", "m", "", "", 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(r.ok());
}

TEST(GamePatchProgress, RefusedEmitLeavesOneLineOnStandardErrorAndSucceeds) {
  RecordingApp app;
  app.set_fail_emits(true);
  ::testing::internal::CaptureStderr();
  auto r = emit_game_patch_progress_for_file(&app, "repacking", "m", "", "data.001", 1, 8, 0, 0, 0, 0);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(err, "Failed to emit game patch progress for stage repacking: event loop is gone\n");
}

}  // namespace
}  // namespace launcher
