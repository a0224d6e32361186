// Rebuilding the data packs without unreferenced bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <set>

#include "game/client_folder_names.h"
#include "game/repack.h"
#include "game_files_fixture.h"
#include "models/progress_events.h"
#include "platform/tasks.h"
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

// Packs 1 to 3 with entries behind filler, so that each shrinks.
struct ThreePacks {
  ClientFolder client;
  std::vector<ClientFolder::Entry> entries;
  std::string n1 = name_in_pack(1), n2 = name_in_pack(2), n3 = name_in_pack(3), m1 = name_in_pack(1, "more");

  ThreePacks() {
    entries = {{n1, "one"}, {n2, "two two"}, {m1, "more bytes"}, {n3, "three"}};
    client.build(entries, 5);
  }
  std::map<std::string, std::optional<std::string>> expected() const {
    std::map<std::string, std::optional<std::string>> out;
    for (const auto& e : entries) out[e.name] = e.bytes;
    return out;
  }
};

TEST(Repack, PacksHoldExactlyTheReferencedBytes) {
  // Both worker counts must give the same figures, the same entry bytes and the same folder
  // listing.
  for (std::size_t workers : {1u, 0u}) {
    SCOPED_TRACE(workers);
    ThreePacks packs;
    // A pack that no index record points at must be left byte for byte as it was, neither emptied
    // nor removed.
    write_text(packs.client / "data.004", "a pack no record belongs to");
    auto status = repack_client_data_files(nullptr, packs.client.path(), workers);
    ASSERT_TRUE(status.ok()) << status.error().message;
    EXPECT_EQ(status->file_count, 4u);
    // 25 is the sum of the four entries' sizes (3, 7, 10 and 5), so only referenced bytes are
    // counted and the filler ThreePacks puts before them is not.
    EXPECT_EQ(status->bytes_written, 3u + 7u + 10u + 5u);
    EXPECT_EQ(packs.client.entries(), packs.expected());
    // 13 is one's 3 bytes plus more's 10, the two entries of pack 1; the filler before them is
    // gone from the rebuilt pack.
    EXPECT_EQ(fs::file_size(packs.client / "data.001"), 13u);
    EXPECT_EQ(fs::file_size(packs.client / "data.002"), 7u);
    EXPECT_EQ(read_text(packs.client / "data.004"), "a pack no record belongs to");
    // Only the five packs remain, so no .repacked file or repack backup outlives a successful run.
    EXPECT_EQ(names_of(snapshot(packs.client.path())),
              (std::set<std::string>{"data.000", "data.001", "data.002", "data.003", "data.004"}));
  }
}

// Under a pids limit that refuses every worker thread, the calling thread
// repacks every pack itself.
TEST(Repack, CompletesWhenWorkerThreadsAreRefused) {
  ThreePacks packs;
  Result<GameRepackStatus> status = make_error("not run");
  {
    // Thread creation is refused only inside this scope; the check below that refused() is above
    // zero shows the repack did try to start workers.
    launcher::testing::RefusedThreads refused;
    status = repack_client_data_files(nullptr, packs.client.path(), 3);
    EXPECT_GT(refused.refused(), 0);
  }
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(status->file_count, 4u);
  EXPECT_EQ(packs.client.entries(), packs.expected());
  EXPECT_EQ(fs::file_size(packs.client / "data.001"), 13u);
}

TEST(Repack, OffsetOrderSharedBytesAndEmptyRecords) {
  ClientFolder client;
  const std::string late = name_in_pack(1, "late"), early = name_in_pack(1, "early"),
                    twin = name_in_pack(1, "twin"), empty = name_in_pack(1, "empty");
  // data.001 is laid out as 2 filler bytes, early's 5 bytes at offset 2, 4 more filler bytes, then
  // late's 4 bytes at offset 11, as the records below state.
  const std::string pack = "--" + ClientFolder::stored_form(early, "EARLY") + "----" +
                           ClientFolder::stored_form(late, "LATE");
  write_text(client / "data.001", pack);
  // Index order: late, early, twin (shares early's bytes), empty (offset beyond both).
  const std::vector<qdfile::IndexFile> records = {
      {late, 11, 4, static_cast<std::uint8_t>(late.size())},
      {early, 2, 5, static_cast<std::uint8_t>(early.size())},
      {twin, 2, 5, static_cast<std::uint8_t>(twin.size())},
      {empty, 7, 0, static_cast<std::uint8_t>(empty.size())},
  };
  client.write_index(records);
  // Copies follow offsets, not index order: early (2), twin (2), empty (7), late (11). The new
  // pack is therefore early, early, late, with new offsets 0, 5, 10 and 10.
  auto status = repack_client_data_files(nullptr, client.path());
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(status->file_count, 4u);
  // 14 = 5 + 5 + 4: twin's shared bytes are counted a second time, and the empty record adds
  // nothing.
  EXPECT_EQ(status->bytes_written, 14u);

  const auto after = client.index();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0].entry_hash, late) << "index order stays";
  EXPECT_EQ(after[1].offset, 0u);
  EXPECT_EQ(after[2].offset, 5u) << "shared bytes are copied twice";
  EXPECT_EQ(after[3].offset, 10u) << "an empty record takes the position it is met at";
  EXPECT_EQ(after[3].size, 0u);
  // late is met after the empty record in offset order, so both land at 10 although late stays
  // first in the index.
  EXPECT_EQ(after[0].offset, 10u);
  const std::string early_bytes = ClientFolder::stored_form(early, "EARLY");
  EXPECT_EQ(read_text(client / "data.001"), early_bytes + early_bytes + ClientFolder::stored_form(late, "LATE"));
}

TEST(Repack, StaleFilesOfAnEarlierRunAreReplaced) {
  ThreePacks packs;
  // These are leftovers of an interrupted run: an oversized .repacked pack and a backup. The run
  // must overwrite or drop them rather than keep them.
  write_text(packs.client / repacked_name("data.001"), std::string(100, 'z'));
  write_text(packs.client / repack_backup_name("data.002"), "stale backup");
  ASSERT_TRUE(repack_client_data_files(nullptr, packs.client.path()).ok());
  EXPECT_EQ(packs.client.entries(), packs.expected());
  EXPECT_EQ(names_of(snapshot(packs.client.path())),
            (std::set<std::string>{"data.000", "data.001", "data.002", "data.003"}));
}

TEST(Repack, ShortCopyFailsAndTouchesNoPack) {
  ClientFolder client;
  const std::string name = name_in_pack(2);
  write_text(client / "data.002", "0123456789");
  // The record asks for bytes 4 to 13 of a 10-byte pack, so only 6 can be copied, and the error
  // must give both counts.
  client.write_index({{name, 4, 10, static_cast<std::uint8_t>(name.size())}});
  // The snapshot must match afterwards, so the failed run may leave no temporary file beside the
  // pack.
  const auto before = snapshot(client.path());
  auto status = repack_client_data_files(nullptr, client.path());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "Failed to copy full " + name + " from " + (client / "data.002").string() +
                                        " during repack: expected 10 bytes, copied 6 bytes.");
  EXPECT_EQ(snapshot(client.path()), before) << "the partly written file is deleted, its space free again";
}

// Counts the kernel copies into repacked files.
class CopiesIntoRepacked : public FileOps {
 public:
  // Registers the descriptor only when the open succeeded and the path ends in .repacked. The lock
  // is needed because pack jobs may open files from several threads.
  int open(const fs::path& path, int flags, mode_t mode) override {
    const int fd = FileOps::open(path, flags, mode);
    std::lock_guard lock(mutex_);
    if (fd >= 0 && path.string().ends_with(".repacked")) fds_.insert(fd);
    return fd;
  }
  // The descriptor is forgotten before it is closed. Once closed, its number can be handed to
  // another thread's open, and erasing afterwards could drop that new registration.
  int close(int fd) override {
    {
      std::lock_guard lock(mutex_);
      fds_.erase(fd);
    }
    return FileOps::close(fd);
  }
  // Counts only copies whose destination is a registered .repacked file; copies into any other
  // file pass through uncounted.
  ssize_t copy_range(int in_fd, int out_fd, std::size_t count) override {
    {
      std::lock_guard lock(mutex_);
      if (fds_.contains(out_fd)) ++copies_;
    }
    return FileOps::copy_range(in_fd, out_fd, count);
  }
  int copies() const {
    std::lock_guard lock(mutex_);
    return copies_;
  }

 private:
  mutable std::mutex mutex_;
  std::set<int> fds_;
  int copies_ = 0;
};

// Notes how many copies run at once. Each copy waits a while (within a
// bound) for another one to begin, so that jobs that may overlap do.
class OverlappingCopies : public FileOps {
 public:
  ssize_t copy_range(int in_fd, int out_fd, std::size_t count) override {
    {
      // Each copy raises the running count, records the highest count seen, wakes any waiting
      // copy, then waits up to 200 ms for a second copy to be running. With one worker every copy
      // times out, and the highest count stays 1.
      std::unique_lock lock(mutex_);
      most_ = std::max(most_, ++running_);
      others_came_.notify_all();
      others_came_.wait_for(lock, std::chrono::milliseconds(200), [&] { return running_ > 1; });
    }
    const ssize_t copied = FileOps::copy_range(in_fd, out_fd, count);
    std::lock_guard lock(mutex_);
    // The count is lowered only after the real copy, so copies that overlap are seen while they
    // run.
    --running_;
    return copied;
  }
  int most() const {
    std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable others_came_;
  int running_ = 0, most_ = 0;
};

// The packs are copied on as many workers as asked for and no more (the new
// data.000 is written beside them on a thread of its own).
TEST(Repack, CopiesOnAsManyWorkersAsAskedFor) {
  for (const std::size_t workers : {1, 2}) {
    ThreePacks packs;
    OverlappingCopies copies;
    Result<GameRepackStatus> status = make_error("not run");
    {
      ScopedFileOps scoped(copies);
      status = repack_client_data_files(nullptr, packs.client.path(), workers);
    }
    ASSERT_TRUE(status.ok()) << status.error().message;
    // most() must equal the worker count exactly. The waits let as many jobs meet as may run at
    // once, and a higher count would mean more simultaneous copies than workers were asked for.
    EXPECT_EQ(copies.most(), static_cast<int>(workers)) << workers << " workers";
  }
}

// Runs out of memory when the new data.000 is opened.
class NoMemoryForTheIndex : public FileOps {
 public:
  int open(const fs::path& path, int flags, mode_t mode) override {
    // Throws rather than returning an error code, so the test sees how the repack handles an
    // exception raised while data.000 is being written.
    if (path.filename() == data_index_temp_name) throw std::bad_alloc();
    return FileOps::open(path, flags, mode);
  }
};

// Memory that runs out while the new data.000 is written beside the pack
// jobs ends the repack with that exception, once every job is done, and
// leaves the folder as it was: no rebuilt pack and no new data.000 stay.
TEST(Repack, MemoryRunningOutBesideThePackJobsLeavesTheFolderAsItWas) {
  ThreePacks packs;
  const auto before = snapshot(packs.client.path());
  NoMemoryForTheIndex ops;
  {
    ScopedFileOps scoped(ops);
    EXPECT_THROW((void)repack_client_data_files(nullptr, packs.client.path()), std::bad_alloc);
  }
  // The folder must match its snapshot after the exception, so no rebuilt pack or temporary index
  // survives the failed run.
  EXPECT_EQ(snapshot(packs.client.path()), before);
  // A second, unfaulted run on the same folder must succeed, so nothing the failed run left stands
  // in its way.
  auto repacked = repack_client_data_files(nullptr, packs.client.path());
  ASSERT_TRUE(repacked.ok()) << repacked.error().message;
  EXPECT_EQ(packs.client.entries(), packs.expected());
}

// Entries that lie one right after the other are copied with one call; a gap
// or shared bytes start a new one. Each entry still gets its own offset.
TEST(Repack, AdjacentEntriesAreCopiedWithOneCall) {
  ClientFolder client;
  std::vector<ClientFolder::Entry> entries;
  // Sizes i % 5 run from 0 to 4 bytes, so the run includes empty entries, and those must not split
  // it into separate copies.
  for (int i = 0; i < 40; ++i) entries.push_back({name_in_pack(1, "run" + std::to_string(i) + "-"), std::string(i % 5, 'a' + i % 26)});
  client.build(entries);
  auto records = client.index();
  // end is where the last of the 40 entries finishes; the gap entry is placed 4 filler bytes after
  // it.
  const std::uint32_t end = records.back().offset + records.back().size;
  const std::string gap = name_in_pack(1, "after-gap"), shared = name_in_pack(1, "shared");
  std::string pack = read_text(client / "data.001") + "####" + ClientFolder::stored_form(gap, "gap");
  write_text(client / "data.001", pack);
  records.push_back({gap, end + 4, 3, static_cast<std::uint8_t>(gap.size())});
  // shared points at the same bytes as the fourth record. In offset order those bytes are met a
  // second time, which must start a new copy call.
  records.push_back({shared, records[3].offset, records[3].size, static_cast<std::uint8_t>(shared.size())});
  client.write_index(records);
  auto expected = client.entries();

  CopiesIntoRepacked counter;
  Result<GameRepackStatus> status = make_error("not run");
  {
    ScopedFileOps scoped(counter);
    // Only pack 1 has entries and one worker is asked for, so every counted copy belongs to the
    // single job rebuilding data.001.
    status = repack_client_data_files(nullptr, client.path(), 1);
  }
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(counter.copies(), 3)
      << "the run up to the shared bytes; the shared bytes with the rest of the run; the entry after the gap";
  EXPECT_EQ(client.entries(), expected);
  // The new pack holds the run's end bytes, the gap entry's 3 bytes and the shared bytes a second
  // time; the 4 filler bytes are dropped.
  EXPECT_EQ(status->bytes_written, end + 3 + records[3].size);
}

// A run that the pack cuts short fails at the entry it ends in.
TEST(Repack, ShortCopyInARunNamesTheEntryItEndsIn) {
  ClientFolder client;
  const std::string first = name_in_pack(2, "first"), second = name_in_pack(2, "second"),
                    third = name_in_pack(2, "third");
  // The three records lie back to back (0–4, 4–8, 8–13) in a 10-byte pack, so one copy for the
  // whole run gets only 10 of its 13 bytes.
  write_text(client / "data.002", "0123456789");
  client.write_index({{first, 0, 4, static_cast<std::uint8_t>(first.size())},
                      {second, 4, 4, static_cast<std::uint8_t>(second.size())},
                      {third, 8, 5, static_cast<std::uint8_t>(third.size())}});
  auto status = repack_client_data_files(nullptr, client.path());
  ASSERT_FALSE(status.ok());
  // The shortfall is laid to third with its own counts: 5 bytes wanted, and only bytes 8 and 9
  // copied.
  EXPECT_EQ(status.error().message, "Failed to copy full " + third + " from " + (client / "data.002").string() +
                                        " during repack: expected 5 bytes, copied 2 bytes.");
}

TEST(Repack, FailedSwapOfTheThirdPackRollsBack) {
  struct Case {
    const char* name;
    std::function<void(ThreePacks&, FaultFileOps&)> arrange;
    std::string error;  // with {dir} for the folder
    std::set<std::string> left;
  };
  // Each case makes one step of replacing data.003 fail, and expects an error naming that step
  // followed by the note that data.000 was restored.
  const Case cases[] = {
      {"rename of the repacked file",
       [](ThreePacks&, FaultFileOps& ops) { ops.fail_path(Step::rename, "data.003.repacked", EIO); },
       "Failed to replace {dir}/data.003 with repacked data {dir}/data.003.repacked: Input/output error. "
       "Restored data.000 from backup because pack replacement failed.",
       {"data.000", "data.001", "data.002", "data.003"}},
      {"stale repack backup that cannot be deleted",
       [](ThreePacks& packs, FaultFileOps&) {
         // A non-empty directory sits at the backup path, so removing it as a stale file fails
         // with "Is a directory".
         fs::create_directories(packs.client / "data.003.repack.bak" / "inside");
       },
       "Failed to remove stale repack backup {dir}/data.003.repack.bak: Is a directory. "
       "Restored data.000 from backup because pack replacement failed.",
       {"data.000", "data.001", "data.002", "data.003"}},
      {"move of the pack to its repack backup",
       [](ThreePacks&, FaultFileOps& ops) { ops.fail_path(Step::rename, "data.003", ENOSPC); },
       "Failed to move {dir}/data.003 to temporary repack backup {dir}/data.003.repack.bak: No space left on device. "
       "Restored data.000 from backup because pack replacement failed.",
       {"data.000", "data.001", "data.002", "data.003"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThreePacks packs;
    const auto before = snapshot(packs.client.path());
    FaultFileOps ops;
    c.arrange(packs, ops);
    Result<GameRepackStatus> status = make_error("not run");
    {
      ScopedFileOps scoped(ops);
      status = repack_client_data_files(nullptr, packs.client.path());
    }
    ASSERT_FALSE(status.ok());
    std::string error = c.error;
    // Fills in each {dir} placeholder (5 characters) with the client folder path.
    for (std::size_t at; (at = error.find("{dir}")) != std::string::npos;)
      error.replace(at, 5, packs.client.path().string());
    EXPECT_EQ(status.error().message, error);
    auto after = snapshot(packs.client.path());
    EXPECT_EQ(names_of(after), c.left);
    // Every pack must equal its snapshot, not only data.003. A failure at the third pack must
    // therefore leave data.000, data.001 and data.002 in their old bytes too.
    for (const auto& name : {"data.000", "data.001", "data.002", "data.003"})
      EXPECT_EQ(after.at(name), before.at(name)) << name << " is back in its old form";
  }
}

TEST(Repack, EventsCountEveryEntryOnce) {
  ThreePacks packs;
  launcher::testing::RecordingApp app;
  ASSERT_TRUE(repack_client_data_files(&app, packs.client.path()).ok());
  std::vector<GamePatchProgress> events;
  for (const auto& e : app.events()) events.push_back(json::read<GamePatchProgress>(e.payload).value());
  // Six events: one for preparing, one for each of the 4 entries, and one on completion.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(json::write(events.front()),
            json::write(GamePatchProgress{"repacking", "Repacking client data files.", "", "Preparing repack", 0, 4,
                                          0, 1, 0, 25}));
  EXPECT_EQ(json::write(events.back()),
            json::write(GamePatchProgress{"repacked", "Client data files repacked.", "", "Repack complete", 3, 4, 1,
                                          1, 25, 25}));
  std::vector<std::uint64_t> indexes;
  std::uint64_t last_total = 0;
  // Each event between the first and the last reports one entry done whole, so its current bytes
  // equal its current total and the indexes run 0 to 3 in order.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    const auto& e = events[i];
    EXPECT_EQ(e.stage, "repacking");
    EXPECT_EQ(e.message, "Repacking " + e.current_file);
    EXPECT_EQ(e.file_count, 4u);
    EXPECT_EQ(e.total, 25u);
    EXPECT_EQ(e.current_downloaded, e.current_total);
    indexes.push_back(e.file_index);
    last_total = std::max(last_total, e.total_downloaded);
  }
  EXPECT_EQ(indexes, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  // The running byte total reaches 25, the sum of all entry sizes.
  EXPECT_EQ(last_total, 25u);
}

// The packs are rebuilt side by side, but their events come in the order of
// their figures, so that the page's bar never goes back: with many entries in
// every pack (more than one run's worth) the jobs count and emit interleaved.
TEST(Repack, EventsOfThePackJobsComeInTheOrderOfTheirFigures) {
  ClientFolder client;
  std::vector<ClientFolder::Entry> entries;
  // 20,000 entries of 5 bytes spread over 8 packs: enough that pack jobs overlap and each emits
  // many events.
  for (int pack = 1; pack <= 8; ++pack)
    for (int i = 0; i < 2500; ++i) entries.push_back({name_in_pack(pack, "p" + std::to_string(i) + "e"), "bytes"});
  client.build(entries);
  launcher::testing::RecordingApp app;
  ASSERT_TRUE(repack_client_data_files(&app, client.path()).ok());
  std::uint64_t next_index = 0, last_total = 0;
  for (const auto& recorded : app.events()) {
    const auto e = json::read<GamePatchProgress>(recorded.payload).value();
    // Skips the opening event, which also carries the stage "repacking", and every event of
    // another stage.
    if (e.stage != "repacking" || e.current_file == "Preparing repack") continue;
    ASSERT_EQ(e.file_index, next_index) << "after " << e.current_file;
    // Every entry has 5 bytes, so the running total must strictly rise with each event; a repeat
    // or a step back fails here.
    ASSERT_GT(e.total_downloaded, last_total) << "after " << e.current_file;
    ++next_index;
    last_total = e.total_downloaded;
  }
  // Reaching 20,000 means each entry was reported exactly once and none was skipped.
  EXPECT_EQ(next_index, entries.size());
}

// Where the kernel cannot copy between the files, the bytes go through user
// space instead, with the same result.
TEST(Repack, CopiesThroughUserSpaceWhereTheKernelCopyIsRefused) {
  for (int refusal : {EXDEV, ENOSYS, EOPNOTSUPP}) {
    SCOPED_TRACE(refusal);
    ThreePacks packs;
    FaultFileOps ops;
    // The kernel copy fails with the refusal code. fired() and a read count above zero then show
    // that the bytes went through read calls instead.
    ops.fail(Step::copy, 1, refusal);
    Result<GameRepackStatus> status = make_error("not run");
    {
      ScopedFileOps scoped(ops);
      status = repack_client_data_files(nullptr, packs.client.path(), 1);
    }
    ASSERT_TRUE(status.ok()) << status.error().message;
    EXPECT_TRUE(ops.fired());
    EXPECT_GT(ops.calls(Step::read), 0);
    EXPECT_EQ(packs.client.entries(), packs.expected());
    // data.001 has the same 13 bytes as when the kernel copy works.
    EXPECT_EQ(fs::file_size(packs.client / "data.001"), 13u);
  }
}

TEST(Repack, MissingOrBrokenIndexFails) {
  ClientFolder client;
  // A ClientFolder with nothing built has no data.000, so the run fails while reading the index.
  auto status = repack_client_data_files(nullptr, client.path());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "Failed to read " + (client / "data.000").string() + ": No such file or directory");
}

TEST(RepackTask, RunsOnTheBlockingPool) {
  ThreePacks packs;
  tasks::Runtime runtime;
  launcher::testing::RecordingApp app;
  // The repack runs through the task runtime, and its result must match a direct call: 4 entries,
  // 25 bytes and the same 6 events.
  auto status = run_repack_task(runtime, &app, packs.client.path());
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(*status, (GameRepackStatus{4, 25}));
  EXPECT_EQ(packs.client.entries(), packs.expected());
  EXPECT_EQ(app.events().size(), 6u);

  // A folder that does not exist fails with the same read error as a direct call, carried back
  // through the task.
  auto failed = run_repack_task(runtime, nullptr, packs.client / "nowhere");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message,
            "Failed to read " + (packs.client / "nowhere" / "data.000").string() + ": No such file or directory");
}

}  // namespace
}  // namespace launcher::game
