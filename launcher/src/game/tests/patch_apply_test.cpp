// Writing staged patch files into the packs, the index and the local patch
// version.

#include <gtest/gtest.h>

#include "game/local_manifest.h"
#include "game/patch_apply.h"
#include "game_files_fixture.h"
#include "models/progress_events.h"
#include "recording_app.h"

namespace launcher::game {
namespace {

using testing::ClientFolder;
using testing::FaultFileOps;
using testing::name_in_pack;
using testing::names_of;
using testing::read_text;
using testing::snapshot;
using testing::Step;
using testing::write_text;
namespace fs = std::filesystem;

std::vector<GamePatchProgress> events_of(const launcher::testing::RecordingApp& app) {
  std::vector<GamePatchProgress> out;
  for (const auto& event : app.events()) {
    EXPECT_EQ(event.name, "game-patch-progress");
    auto payload = json::read<GamePatchProgress>(event.payload);
    EXPECT_TRUE(payload.ok()) << event.payload;
    if (payload.ok()) out.push_back(payload.value());
  }
  return out;
}

const LocalPatchManifest clean = LocalPatchManifest::clean("build");

TEST(ApplyPatch, EmptyListDoesNothing) {
  ClientFolder client;  // not even a data.000
  launcher::testing::RecordingApp app;
  EXPECT_TRUE(apply_patch_files_from_list(client.path(), "build", clean, 5, {}, &app).ok());
  EXPECT_TRUE(snapshot(client.path()).empty());
  EXPECT_TRUE(app.events().empty());
}

TEST(ApplyPatch, InPlaceWhenTheLengthIsUnchangedElseAppended) {
  ClientFolder client;
  const std::string same = name_in_pack(1, "same"), shorter = name_in_pack(1, "shorter"),
                    longer = name_in_pack(1, "longer");
  client.build({{same, "0123456789"}, {shorter, "abcdef"}, {longer, "uvwxyz"}});
  const auto before = client.index();
  const auto pack_size = fs::file_size(client / "data.001");
  const std::vector<LauncherPatchFile> files = {client.stage(5, "k1", same, "ABCDEFGHIJ"),
                                                client.stage(5, "k2", shorter, "abcde"),
                                                client.stage(5, "k3", longer, "uvwxyz!")};
  ASSERT_TRUE(apply_patch_files_from_list(client.path(), "build", clean, 5, files, nullptr).ok());

  const auto after = client.index();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].offset, before[0].offset) << "same length: in place";
  EXPECT_EQ(fs::file_size(client / "data.001"), pack_size + 5 + 7) << "two files appended";
  // Appended in originalPath order: "longer…" before "shorter…".
  EXPECT_EQ(after[2].offset, pack_size);
  EXPECT_EQ(after[1].offset, pack_size + 7);
  EXPECT_EQ(client.entries(), (std::map<std::string, std::optional<std::string>>{
                                  {same, "ABCDEFGHIJ"}, {shorter, "abcde"}, {longer, "uvwxyz!"}}));
  // The old bytes of the appended files stay in the pack, unreferenced.
  EXPECT_NE(read_text(client / "data.001").find(ClientFolder::stored_form(shorter, "abcdef")), std::string::npos);
  EXPECT_EQ(names_of(snapshot(client.path())), (std::set<std::string>{"data.000", "data.001", "data.00C"}));
}

TEST(ApplyPatch, NewRecordsAndMissingPacks) {
  ClientFolder client;
  const std::string existing = name_in_pack(2, "Maps/Town");
  client.build({{existing, "town"}});
  const std::string in_new_pack = name_in_pack(3, "fresh");
  const std::string empty = name_in_pack(2, "empty");
  const std::string other_case = existing;  // differs from the record only in letter case
  std::string upper = other_case;
  upper[0] = 'm';
  const std::vector<LauncherPatchFile> files = {client.stage(5, "a", in_new_pack, "new pack bytes"),
                                                client.stage(5, "b", empty, ""),
                                                client.stage(5, "c", upper, "lower-case spelling"),
                                                client.stage(5, "d", std::string(255, 'x'), "long name")};
  ASSERT_TRUE(apply_patch_files_from_list(client.path(), "build", clean, 5, files, nullptr).ok());

  const auto records = client.index();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0], (qdfile::IndexFile{existing, 0, 4, static_cast<std::uint8_t>(existing.size())}))
      << "the record of the other spelling stays";
  EXPECT_EQ(records[1].entry_hash, in_new_pack);
  EXPECT_EQ(records[1].offset, 0u) << "the missing pack was created";
  EXPECT_TRUE(fs::exists(client / "data.003"));
  EXPECT_EQ(records[2], (qdfile::IndexFile{empty, 0, 0, static_cast<std::uint8_t>(empty.size())}));
  EXPECT_EQ(records[3].entry_hash, upper);
  EXPECT_EQ(records[4].entry_hash, std::string(255, 'x'));
  auto entries = client.entries();
  EXPECT_EQ(entries[in_new_pack], "new pack bytes");
  EXPECT_EQ(entries[upper], "lower-case spelling");
  EXPECT_EQ(entries[existing], "town");
}

TEST(ApplyPatch, LaterOfTwoSameNamedRecordsIsUpdated) {
  ClientFolder client;
  const std::string name = name_in_pack(1);
  client.build({{name, "first"}, {name, "second"}});
  const auto before = client.index();
  ASSERT_TRUE(apply_patch_files_from_list(client.path(), "build", clean, 5, {client.stage(5, "k", name, "third!")},
                                          nullptr)
                  .ok());
  const auto after = client.index();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1].offset, before[1].offset) << "same length: in place";
  EXPECT_EQ(read_text(client / "data.001").substr(after[1].offset, 6), ClientFolder::stored_form(name, "third!"));
}

TEST(ApplyPatch, ClearStorageFollowsTheOriginalPathAndThePackTheTargetEntry) {
  ClientFolder client;
  const std::string target = name_in_pack(6, "tex", ".bin");
  client.build({{target, "old"}});
  const auto file = client.stage(5, "k", target, "DDS bytes in clear", "Textures/Stone.DDS");
  ASSERT_TRUE(apply_patch_files_from_list(client.path(), "build", clean, 5, {file}, nullptr).ok());
  const auto record = client.index()[0];
  EXPECT_EQ(read_text(client / "data.006").substr(record.offset, record.size), "DDS bytes in clear");
}

TEST(ApplyPatch, LocalPatchVersionRecordsDistinctSortedVersions) {
  struct Case {
    std::vector<std::uint32_t> applied;
    std::uint32_t target;
    std::vector<std::uint32_t> expected;
  };
  const Case cases[] = {{{7, 3, 7}, 5, {3, 5, 7}}, {{3, 5}, 5, {3, 5}}, {{}, 1, {1}}};
  for (const auto& c : cases) {
    ClientFolder client;
    const std::string name = name_in_pack(1);
    client.build({{name, "x"}});
    LocalPatchManifest local = clean;
    local.patch_version = 99;
    local.applied_patches = c.applied;
    ASSERT_TRUE(
        apply_patch_files_from_list(client.path(), "other-build", local, c.target, {client.stage(c.target, "k", name, "y")}, nullptr)
            .ok());
    auto read = read_local_patch_manifest(client.path(), "other-build");
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->client_key, "other-build");
    EXPECT_EQ(read->patch_version, c.target);
    EXPECT_EQ(read->applied_patches, c.expected);
  }
}

TEST(ApplyPatch, EventsFollowPackOrderAndOriginalPathOrder) {
  ClientFolder client;
  const std::string b = name_in_pack(2, "b"), a = name_in_pack(2, "a"), c = name_in_pack(1, "c");
  client.build({{a, "1"}, {b, "2"}, {c, "3"}});
  const std::vector<LauncherPatchFile> files = {client.stage(9, "kb", b, "bbbb", "z/b"),
                                                client.stage(9, "ka", a, "aa", "y/a"),
                                                client.stage(9, "kc", c, "c", "x/c")};
  launcher::testing::RecordingApp app;
  ASSERT_TRUE(apply_patch_files_from_list(client.path(), "build", clean, 9, files, &app).ok());
  const auto events = events_of(app);
  ASSERT_EQ(events.size(), 4u);
  const GamePatchProgress expected[] = {
      {"applying", "Applying x/c", "kc", "x/c", 0, 1, 1, 1, 1, 7},
      {"applying", "Applying y/a", "ka", "y/a", 0, 2, 2, 2, 3, 7},
      {"applying", "Applying z/b", "kb", "z/b", 1, 2, 4, 4, 7, 7},
      {"applied", "Applied patch 9.", "", "Patch applied", 2, 3, 1, 1, 7, 7},
  };
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(json::write(events[i]), json::write(expected[i])) << i;
}

TEST(ApplyPatch, PreparationFailuresChangeNothing) {
  ClientFolder client;
  const std::string one = name_in_pack(1), two = name_in_pack(2);
  client.build({{one, "one"}, {two, "two"}});
  const auto stage_dir = game_patch_stage_dir(client.path(), 5);

  auto good = client.stage(5, "good", one, "fine");
  auto upper_twin = client.stage(5, "twin", "X" + one, "twin");
  auto lower_twin = upper_twin;
  lower_twin.target_entry = "x" + one;
  lower_twin.file_key = "never-staged";
  auto too_long = client.stage(5, "long", std::string(256, 'n'), "long", "long/path");
  auto missing = good;
  missing.file_key = "absent";
  auto wrong_size = good;
  wrong_size.size = 5;
  auto wrong_digest = good;
  wrong_digest.sha256 = std::string(64, '0');
  // A link in the staging folder (to a file with the right bytes) is
  // refused, not followed.
  auto linked = client.stage(5, "linked", one, "fine");
  fs::remove(stage_dir / "linked");
  fs::create_symlink(stage_dir / "good", stage_dir / "linked");
  auto loose_digest = client.stage(5, "loose", two, "loose");
  for (char& ch : loose_digest.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  loose_digest.sha256 = " \t" + loose_digest.sha256 + "\xe3\x80\x80";  // ideographic space

  struct Case {
    const char* name;
    std::vector<LauncherPatchFile> files;
    std::string error;
  };
  const Case cases[] = {
      {"duplicate in another case", {upper_twin, lower_twin}, "Patch list contains duplicate target entry x" + one + "."},
      {"name too long", {too_long}, "Patch target long/path (" + std::string(256, 'n') + ") is too long for data.000."},
      {"staged file missing",
       {loose_digest, missing},
       "Failed to read staged patch file " + (stage_dir / "absent").string() + ": No such file or directory"},
      {"staged file is a link",
       {linked},
       "Failed to read staged patch file " + (stage_dir / "linked").string() + ": Too many levels of symbolic links"},
      {"size differs", {wrong_size}, "Staged patch file " + one + " size mismatch: expected 5 bytes, got 4 bytes."},
      {"digest differs", {wrong_digest}, "Staged patch file " + one + " failed SHA-256 verification."},
  };
  const auto before = snapshot(client.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    launcher::testing::RecordingApp app;
    auto result = apply_patch_files_from_list(client.path(), "build", clean, 5, c.files, &app);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_EQ(snapshot(client.path()), before);
    EXPECT_TRUE(app.events().empty());
  }
}

// A failure in the third pack group puts the first two back as they were
// under the old index: the entry written in place has its old bytes again,
// and the bytes appended are cut off, so the space they took is free again.
TEST(ApplyPatch, FailureInTheThirdPackPutsTheFirstTwoBack) {
  ClientFolder client;
  const std::string p1 = name_in_pack(1), p2 = name_in_pack(2), p3 = name_in_pack(3);
  client.build({{p1, "one"}, {p2, "two"}, {p3, "three"}});
  const auto index_before = read_text(client / "data.000");
  fs::remove(client / "data.003");
  fs::create_directory(client / "data.003");  // cannot be opened as a pack
  const std::vector<LauncherPatchFile> files = {client.stage(5, "a", p3, "THREE"), client.stage(5, "b", p1, "ONE"),
                                                client.stage(5, "c", p2, "TWO!")};
  auto result = apply_patch_files_from_list(client.path(), "build", clean, 5, files, nullptr);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "Failed to open patch target " + (client / "data.003").string() + ": Is a directory");
  EXPECT_EQ(read_text(client / "data.000"), index_before);
  EXPECT_EQ(names_of(snapshot(client.path())), (std::set<std::string>{"data.000", "data.001", "data.002"}));
  auto entries = client.entries();
  EXPECT_EQ(entries[p1], "one") << "written in place, and put back";
  EXPECT_EQ(entries[p2], "two");
  EXPECT_EQ(fs::file_size(client / "data.002"), 3u) << "the appended bytes are cut off";
}

// An in-place write that fails part way puts the entry's old bytes back, so
// the entry never reads as a mix of both.
TEST(ApplyPatch, FailedInPlaceWriteKeepsTheOldBytes) {
  ClientFolder client;
  const std::string name = name_in_pack(1);
  client.build({{name, "old bytes!"}});
  FaultFileOps ops;
  ops.fail_path(Step::write, "/data.001", ENOSPC);
  Result<void> result;
  {
    ScopedFileOps scoped(ops);
    result = apply_patch_files_from_list(client.path(), "build", clean, 5, {client.stage(5, "k", name, "NEW BYTES!")},
                                         nullptr);
  }
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message,
            "Failed to write " + name + " into " + (client / "data.001").string() + ": No space left on device");
  EXPECT_EQ(client.entries()[name], "old bytes!");
  EXPECT_EQ(names_of(snapshot(client.path())), (std::set<std::string>{"data.000", "data.001"}))
      << "the old bytes kept aside are dropped once they are back in the pack";
}

}  // namespace
}  // namespace launcher::game
