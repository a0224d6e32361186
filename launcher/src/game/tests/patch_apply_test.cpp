// Writing staged patch files into the packs, the index and the local patch
// version.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <functional>
#include <optional>
#include <random>
#include <regex>

#include "game/local_manifest.h"
#include "game/patch_apply.h"
#include "game/staged_pieces.h"
#include "game_files_fixture.h"
#include "models/progress_events.h"
#include "recording_app.h"
#include "refused_threads.h"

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

// Gathers the progress events an app recorded. Each event must be named game-patch-progress and
// have a payload that parses. One that doesn't parse fails the test and is left out, so the count
// checks in the callers fail too.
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

// Shared local manifest for client key "build". Tests pass it in as the client's current state
// before the patch.
const LocalPatchManifest clean = LocalPatchManifest::clean("build");

TEST(ApplyPatch, EmptyListDoesNothing) {
  ClientFolder client;  // not even a data.000
  launcher::testing::RecordingApp app;
  // With no files, the call returns ok before looking at the folder. A folder without even a
  // data.000 is left empty, and no event is sent.
  EXPECT_TRUE(apply_patch_files_from_list(client.path(), "build", clean, 5, {}, &app).ok());
  EXPECT_TRUE(snapshot(client.path()).empty());
  EXPECT_TRUE(app.events().empty());
}

// Worked sizes. "same" goes from 10 to 10 bytes and is rewritten at its old offset. "shorter" goes
// from 6 to 5 and "longer" from 6 to 7; both are appended. So data.001 grows by 5 + 7 = 12 bytes.
// A shorter entry is appended, not written in place.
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
  // The folder ends with the index, the pack and data.00C, and no other files.
  EXPECT_EQ(names_of(snapshot(client.path())), (std::set<std::string>{"data.000", "data.001", "data.00C"}));
}

// New names get records after the existing ones, in list order. A pack that does not exist yet is
// created and its first entry starts at offset 0. An empty file gets a record of size 0.
TEST(ApplyPatch, NewRecordsAndMissingPacks) {
  ClientFolder client;
  const std::string existing = name_in_pack(2, "Maps/Town");
  client.build({{existing, "town"}});
  const std::string in_new_pack = name_in_pack(3, "fresh");
  const std::string empty = name_in_pack(2, "empty");
  // `upper` copies the existing name and changes its first character. The apply treats it as a
  // separate name: it adds a fifth record and leaves the original one and its bytes as they were.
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
  // The last field of an index record holds the name length as a single byte.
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
  // Two records with the same name. Only the later one is taken as the target; the earlier record
  // stays exactly as before.
  client.build({{name, "first"}, {name, "second"}});
  const auto before = client.index();
  ASSERT_TRUE(apply_patch_files_from_list(client.path(), "build", clean, 5, {client.stage(5, "k", name, "third!")},
                                          nullptr)
                  .ok());
  const auto after = client.index();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], before[0]);
  // "second" and "third!" are both 6 bytes, so the later record is rewritten at its own offset.
  EXPECT_EQ(after[1].offset, before[1].offset) << "same length: in place";
  // The bytes are compared with stored_form of the entry name, not with the plain text. The stored
  // bytes depend on the name.
  EXPECT_EQ(read_text(client / "data.001").substr(after[1].offset, 6), ClientFolder::stored_form(name, "third!"));
}

TEST(ApplyPatch, ClearStorageFollowsTheOriginalPathAndThePackTheTargetEntry) {
  ClientFolder client;
  const std::string target = name_in_pack(6, "tex", ".bin");
  client.build({{target, "old"}});
  // The target name ends in ".bin", but the original path ends in ".DDS". The bytes land in clear
  // because of the original path. They go into data.006 because that is the target entry's pack.
  const auto file = client.stage(5, "k", target, "DDS bytes in clear", "Textures/Stone.DDS");
  ASSERT_TRUE(apply_patch_files_from_list(client.path(), "build", clean, 5, {file}, nullptr).ok());
  const auto record = client.index()[0];
  EXPECT_EQ(read_text(client / "data.006").substr(record.offset, record.size), "DDS bytes in clear");
}

// Applied-patch lists after the apply. {7,3,7} with target 5 gives {3,5,7}: duplicates dropped,
// target added, sorted. {3,5} with target 5 stays {3,5}. An empty list with target 1 gives {1}.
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
    // The passed-in patch_version 99 and client key "build" are both replaced. The written
    // manifest has the target version and the key given to the call ("other-build").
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
  // Files are listed b, a, c, but events come in pack order first (c is in pack 1). Within pack 2
  // they follow original path order, so y/a comes before z/b.
  const std::vector<LauncherPatchFile> files = {client.stage(9, "kb", b, "bbbb", "z/b"),
                                                client.stage(9, "ka", a, "aa", "y/a"),
                                                client.stage(9, "kc", c, "c", "x/c")};
  launcher::testing::RecordingApp app;
  ASSERT_TRUE(apply_patch_files_from_list(client.path(), "build", clean, 9, files, &app).ok());
  const auto events = events_of(app);
  ASSERT_EQ(events.size(), 4u);
  // The last two numbers of each event follow the staged sizes c=1, a=2, b=4. They run 1, then
  // 1+2=3, then 3+4=7, each out of 7. The final "applied" event closes at 7 of 7.
  const GamePatchProgress expected[] = {
      {"applying", "Applying x/c", "kc", "x/c", 0, 1, 1, 1, 1, 7},
      {"applying", "Applying y/a", "ka", "y/a", 0, 2, 2, 2, 3, 7},
      {"applying", "Applying z/b", "kb", "z/b", 1, 2, 4, 4, 7, 7},
      {"applied", "Applied patch 9.", "", "Patch applied", 2, 3, 1, 1, 7, 7},
  };
  // Events are compared through their JSON form.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(json::write(events[i]), json::write(expected[i])) << i;
}

TEST(ApplyPatch, PreparationFailuresChangeNothing) {
  ClientFolder client;
  const std::string one = name_in_pack(1), two = name_in_pack(2);
  client.build({{one, "one"}, {two, "two"}});
  const auto stage_dir = game_patch_stage_dir(client.path(), 5);

  // Each case below is a variant of a valid staged file. One field is changed so that exactly one
  // check fails.
  auto good = client.stage(5, "good", one, "fine");
  auto upper_twin = client.stage(5, "twin", "X" + one, "twin");
  auto lower_twin = upper_twin;
  lower_twin.target_entry = "x" + one;
  // lower_twin was never staged. It is still reported as a duplicate, so the duplicate check runs
  // before any staged file is read. The message names the second spelling, which shows the names
  // are compared without regard to letter case.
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
  // loose_digest holds the correct digest, upper-cased and padded with ASCII whitespace and an
  // ideographic space. It passes its checks, so in its case the error comes from the missing file
  // after it.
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
  // One snapshot serves every case. Each failing call must leave every file in the folder as it
  // was, and must send no event.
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
  // Files are listed p3, p1, p2, but they are worked pack by pack. Pack 1 ("one" to "ONE", same
  // length, in place) and pack 2 ("two" to "TWO!", appended) are done before data.003 fails to
  // open.
  client.build({{p1, "one"}, {p2, "two"}, {p3, "three"}});
  const auto index_before = read_text(client / "data.000");
  fs::remove(client / "data.003");
  // A directory named like the pack makes the open of the third pack fail with "Is a directory".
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
  // data.002 was 3 bytes before the apply. The 4 appended bytes are truncated away, not just left
  // unreferenced.
  EXPECT_EQ(fs::file_size(client / "data.002"), 3u) << "the appended bytes are cut off";
}

// An in-place write that fails part way puts the entry's old bytes back, so
// the entry never reads as a mix of both.
TEST(ApplyPatch, FailedInPlaceWriteKeepsTheOldBytes) {
  ClientFolder client;
  const std::string name = name_in_pack(1);
  client.build({{name, "old bytes!"}});
  FaultFileOps ops;
  // Every write to a path ending in /data.001 fails with ENOSPC.
  ops.fail_path(Step::write, "/data.001", ENOSPC);
  Result<void> result;
  {
    // The scope ends the fault injection before the checks below read the folder.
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

// Deterministic pseudo-random bytes: each 32-bit output of the generator is cut to one char. The
// same size and seed always give the same string, and different seeds give different contents.
std::string noise(std::size_t size, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Files of several pieces, the last one short, go into the pack whole:
// enciphered with the key position running on from each file's first byte
// across the pieces, or in clear; written in place and appended alike.
// Files are checked and written by several workers at once; where the system
// refuses every worker thread (a pids limit), the calling thread does it all
// and the result is the same.
TEST(ApplyPatch, FilesOfSeveralPiecesAreWrittenWhole) {
  // The same apply runs twice: once with worker threads allowed, once with every thread refused.
  // Both runs must give the same entries.
  for (const bool threads_refused : {false, true}) {
    SCOPED_TRACE(threads_refused ? "threads refused" : "threads allowed");
    ClientFolder client;
    const std::string in_place = name_in_pack(1, "big"), appended = name_in_pack(2, "big"),
                      clear = name_in_pack(2, "big", ".dds");
    // Two full pieces plus a last piece of 12345 bytes.
    const std::size_t size = 2 * piece_size + 12345;
    // in_place keeps its length and is rewritten at its offset. appended grows from "short" to
    // size+1 bytes. clear is a new ".dds" name in pack 2.
    client.build({{in_place, noise(size, 1)}, {appended, "short"}});
    const auto in_place_offset = client.index()[0].offset;
    const std::string a = noise(size, 2), b = noise(size + 1, 3), c = noise(size, 4);
    const std::vector<LauncherPatchFile> files = {client.stage(5, "a", in_place, a), client.stage(5, "b", appended, b),
                                                  client.stage(5, "c", clear, c)};
    {
      std::optional<launcher::testing::RefusedThreads> refused;
      // The optional keeps the refusal active only inside this block, around the apply.
      if (threads_refused) refused.emplace();
      auto applied = apply_patch_files_from_list(client.path(), "build", clean, 5, files, nullptr);
      ASSERT_TRUE(applied.ok()) << applied.error().message;
      if (refused) {
        // Confirms the refusal actually hit at least one thread start, so the fallback path really
        // ran.
        EXPECT_GT(refused->refused(), 0);
      }
    }
    auto entries = client.entries();
    // Compared with EXPECT_TRUE rather than EXPECT_EQ, so a failure does not print the multi-piece
    // strings.
    EXPECT_TRUE(entries[in_place] == a);
    EXPECT_TRUE(entries[appended] == b);
    EXPECT_TRUE(entries[clear] == c);
    EXPECT_EQ(client.index()[0].offset, in_place_offset) << "same length: in place";
    const auto pack2 = read_text(client / "data.002");
    // The plain bytes of c appear verbatim in data.002, so none of its pieces were enciphered.
    EXPECT_NE(pack2.find(c), std::string::npos) << "a .dds file lies in the pack in clear";
  }
}

// Runs every call for real; as the first pack is opened for writing (all
// staged files checked by then), it runs `change` once.
class ChangeWhenAPackOpens : public FileOps {
 public:
  explicit ChangeWhenAPackOpens(std::function<void()> change) : change_(std::move(change)) {}
  int open(const fs::path& path, int flags, mode_t mode) override {
    // Matches data.001 to data.008 only. Opens of the index data.000 or of data.00C never trigger
    // the change.
    static const std::regex pack("data\\.00[1-8]");
    // Only read-write opens count. Opening a pack for reading during the checks leaves the change
    // pending.
    if ((flags & O_ACCMODE) == O_RDWR && std::regex_match(path.filename().string(), pack) && change_)
      std::exchange(change_, nullptr)();
    return FileOps::open(path, flags, mode);
  }

 private:
  std::function<void()> change_;
};

// A staged file that changes after its check, while the packs are written,
// fails the application before the commit: the index and the local patch
// version stay, and an entry written in place gets its old bytes back. (The
// files are larger than the ones held in memory from their check.)
TEST(ApplyPatch, StagedFileChangedAfterItsCheckFailsBeforeTheCommit) {
  const std::string same = name_in_pack(1, "same"), grows = name_in_pack(1, "grows");
  // Just over 300 KiB. The changed bytes are read again from the staged file at write time, so the
  // change is seen.
  const std::size_t size = 300 * 1024 + 7;
  struct Case {
    const char* name;
    std::string target;
    std::string staged;                           // what is checked
    std::function<void(const fs::path&)> change;  // done to the staged file after the check
    std::string error;
  };
  const std::string sha_failed = " failed SHA-256 verification.";
  // Returns a change that reads the byte at `at` and writes back its bitwise complement. The file
  // keeps its length but its digest changes.
  auto flip = [](std::uint64_t at) {
    return [at](const fs::path& staged) {
      std::fstream io(staged, std::ios::in | std::ios::out | std::ios::binary);
      io.seekg(static_cast<std::streamoff>(at));
      const char was = static_cast<char>(io.get());
      io.seekp(static_cast<std::streamoff>(at));
      io.put(static_cast<char>(~was));
    };
  };
  // Targets: "same" has the same size as the staged bytes, so it is written in place. "grows" was
  // "old", so it is appended. Both paths are covered.
  const std::vector<Case> cases = {
      {"rewritten in place, same length", same, noise(size, 6), flip(size / 2), "Staged patch file " + same + sha_failed},
      {"replaced by another file", same, noise(size, 6),
       [&](const fs::path& staged) {
         write_text(staged.string() + ".other", noise(size, 7));
         fs::rename(staged.string() + ".other", staged);
       },
       "Staged patch file " + same + sha_failed},
      {"changed in its second piece", grows, noise(piece_size + 7, 8), flip(piece_size + 3),
       "Staged patch file " + grows + sha_failed},
      {"cut short", grows, noise(size, 9), [](const fs::path& staged) { fs::resize_file(staged, 3); },
       "Staged patch file " + grows + " size mismatch: expected " + std::to_string(size) + " bytes, got 3 bytes."},
      {"grown", grows, noise(size, 9), [](const fs::path& staged) { fs::resize_file(staged, size + 4); },
       "Staged patch file " + grows + " size mismatch: expected " + std::to_string(size) + " bytes, got " +
           std::to_string(size + 4) + " bytes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientFolder client;
    client.build({{same, noise(size, 5)}, {grows, "old"}});
    const auto before = snapshot(client.path());
    const auto entries_before = client.entries();
    const auto file = client.stage(5, "k", c.target, c.staged);
    const auto staged_path = game_patch_stage_dir(client.path(), 5) / "k";
    // The change runs on the first read-write open of a pack. By then every staged file has passed
    // its check.
    ChangeWhenAPackOpens ops([&] { c.change(staged_path); });
    Result<void> result;
    {
      ScopedFileOps scoped(ops);
      result = apply_patch_files_from_list(client.path(), "build", clean, 5, {file}, nullptr);
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.error);
    // The index must be byte for byte as before. The folder must hold the same file names, and
    // every entry must read as before, including one already rewritten in place.
    EXPECT_EQ(read_text(client / "data.000"), before.at("data.000"));
    EXPECT_EQ(names_of(snapshot(client.path())), names_of(before)) << "no data.00C, backup or bytes kept aside";
    EXPECT_TRUE(client.entries() == entries_before);
  }
}

// A small file is held in memory from its check to its write: a change to
// the staged file in between does not reach the pack.
TEST(ApplyPatch, SmallFileIsWrittenAsItWasChecked) {
  ClientFolder client;
  const std::string name = name_in_pack(1);
  client.build({{name, "old bytes!"}});
  // "NEW BYTES!" is 10 bytes. It is replaced on disk by the same-length "BAD BYTES!" only after
  // the checks pass.
  const auto file = client.stage(5, "k", name, "NEW BYTES!");
  ChangeWhenAPackOpens ops([&] { write_text(game_patch_stage_dir(client.path(), 5) / "k", "BAD BYTES!"); });
  Result<void> result;
  {
    ScopedFileOps scoped(ops);
    result = apply_patch_files_from_list(client.path(), "build", clean, 5, {file}, nullptr);
  }
  ASSERT_TRUE(result.ok()) << result.error().message;
  // The pack gets the checked bytes, not what the staged file holds at write time.
  EXPECT_EQ(client.entries()[name], "NEW BYTES!");
}

}  // namespace
}  // namespace launcher::game
