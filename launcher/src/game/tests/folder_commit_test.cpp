// The order of the steps that make the patch application and the repack
// durable, as seen through the file-operations layer, and the next run's
// handling of the leftovers of an interrupted commit.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "game/client_folder_names.h"
#include "game/folder_commit.h"
#include "patch_fixture.h"

namespace launcher::game {
namespace {

using namespace testing;
using Log = std::vector<std::string>;
namespace fs = std::filesystem;

std::ptrdiff_t first_of(const Log& log, const std::function<bool(const std::string&)>& match) {
  const auto it = std::find_if(log.begin(), log.end(), match);
  return it == log.end() ? -1 : it - log.begin();
}

std::ptrdiff_t last_of(const Log& log, const std::function<bool(const std::string&)>& match) {
  for (auto i = static_cast<std::ptrdiff_t>(log.size()); i-- > 0;)
    if (match(log[static_cast<std::size_t>(i)])) return i;
  return -1;
}

std::string dump(const Log& log) {
  std::string text;
  for (const auto& line : log) text += "  " + line + "\n";
  return text;
}

bool is_backup(const std::string& name) { return name.ends_with(backup_suffix); }

// The orders every commit keeps: each file renamed into place was flushed
// first; the journal and then the folder are flushed before the first
// rename; the folder is flushed after the last rename and before any backup
// is deleted.
void expect_commit_order(const Log& log, const std::set<std::string>& renamed_in) {
  SCOPED_TRACE("file steps:\n" + dump(log));
  const auto first_rename = first_of(log, [](const std::string& l) { return l.starts_with("rename "); });
  const auto last_rename = last_of(log, [](const std::string& l) { return l.starts_with("rename "); });
  ASSERT_GE(first_rename, 0);
  for (const auto& name : renamed_in) {
    const auto rename = first_of(log, [&](const std::string& l) { return l.starts_with("rename " + name + " "); });
    ASSERT_GE(rename, 0) << name << " is renamed into place";
    const auto sync = last_of(log, [&](const std::string& l) { return l == "sync " + name; });
    EXPECT_TRUE(sync >= 0 && sync < rename) << name << " is flushed before its rename";
  }
  const auto journal = first_of(log, [](const std::string& l) { return l == "sync " + std::string(commit_journal_name); });
  EXPECT_TRUE(journal >= 0 && journal < first_rename) << "the journal is flushed before the first rename";
  const auto folder_before =
      last_of(Log(log.begin(), log.begin() + first_rename), [](const std::string& l) { return l == "sync ."; });
  EXPECT_TRUE(folder_before > journal) << "the folder is flushed after the journal, before the first rename";

  const auto first_backup_deleted = first_of(log, [](const std::string& l) {
    return l.starts_with("unlink ") && is_backup(l.substr(7));
  });
  ASSERT_GE(first_backup_deleted, 0) << "the backups are deleted";
  EXPECT_GT(first_backup_deleted, last_rename) << "no backup is deleted before the last rename";
  const auto folder_after = first_of(Log(log.begin() + last_rename, log.end()), [](const std::string& l) {
    return l == "sync .";
  });
  EXPECT_TRUE(folder_after >= 0 && last_rename + folder_after < first_backup_deleted)
      << "the folder is flushed after the renames and before any backup is deleted";
}

TEST(CommitOrder, PatchApplication) {
  ClientFolder client;
  build_client(client);
  const auto files = stage_patch(client);
  RecordingFileOps ops(client.path());
  {
    ScopedFileOps scoped(ops);
    ASSERT_TRUE(apply_patch_files_from_list(client.path(), "build", version_3(), 4, files, nullptr).ok());
  }
  const auto log = ops.log();
  expect_commit_order(log, {std::string(data_index_temp_name), std::string(local_manifest_temp_name)});
  // The packs written are flushed before the commit starts.
  const auto journal = first_of(log, [](const std::string& l) { return l == "sync " + std::string(commit_journal_name); });
  for (const auto& pack : {"data.001", "data.002", "data.003"}) {
    const auto sync = first_of(log, [&](const std::string& l) { return l == std::string("sync ") + pack; });
    EXPECT_TRUE(sync >= 0 && sync < journal) << pack << " is flushed before the journal\n" << dump(log);
  }
  // The old bytes of the in-place entry are flushed aside before the entry
  // is written, and dropped only after its pack is flushed.
  const auto aside = inplace_aside_name("data.001");
  const auto aside_synced = first_of(log, [&](const std::string& l) { return l == "sync " + aside; });
  const auto pack_synced = first_of(log, [](const std::string& l) { return l == "sync data.001"; });
  const auto aside_dropped = first_of(log, [&](const std::string& l) { return l == "unlink " + aside; });
  EXPECT_TRUE(aside_synced >= 0 && aside_synced < pack_synced && pack_synced < aside_dropped) << dump(log);
  EXPECT_EQ(names_of(snapshot(client.path())), (std::set<std::string>{"data.000", "data.001", "data.002", "data.003",
                                                                       "data.00C"}));
}

TEST(CommitOrder, Repack) {
  ClientFolder client;
  build_client(client);
  ASSERT_TRUE(apply_patch_files_from_list(client.path(), "build", version_3(), 4, stage_patch(client), nullptr).ok());
  RecordingFileOps ops(client.path());
  {
    ScopedFileOps scoped(ops);
    ASSERT_TRUE(repack_client_data_files(nullptr, client.path()).ok());
  }
  expect_commit_order(ops.log(), {std::string(data_index_temp_name), repacked_name("data.001"), repacked_name("data.002"),
                                  repacked_name("data.003")});
}

TEST(Recovery, JournalOfEachStageIsFinishedOrUndone) {
  // The patch application has 2 renames, the repack 7 (data.000, then two a pack).
  for (int stop = 0; stop <= 7; ++stop) {
    SCOPED_TRACE("repack stopped before rename " + std::to_string(stop + 1));
    ClientFolder client;
    build_client(client);
    ASSERT_TRUE(apply_patch_files_from_list(client.path(), "build", version_3(), 4, stage_patch(client), nullptr).ok());
    const auto before = snapshot(client.path());
    {
      FaultFileOps ops;
      ops.stop_at(Step::rename, stop + 1);
      ScopedFileOps scoped(ops);
      (void)repack_client_data_files(nullptr, client.path());
    }
    ASSERT_TRUE(recover_client_folder(client.path()).ok());
    const auto after = snapshot(client.path());
    EXPECT_EQ(names_of(after), names_of(before));
    std::map<std::string, std::string> entries;
    for (const auto& [name, bytes] : client.entries()) entries[name] = bytes.value_or("(outside its pack)");
    EXPECT_EQ(entries, new_bytes);
    if (stop == 0) EXPECT_EQ(after, before) << "undone: nothing had been renamed";
    else EXPECT_LT(after.at("data.001").size(), before.at("data.001").size()) << "finished";
  }
  for (int stop = 0; stop <= 2; ++stop) {
    SCOPED_TRACE("patch application stopped before rename " + std::to_string(stop + 1));
    ClientFolder client;
    build_client(client);
    const auto files = stage_patch(client);
    const auto before = snapshot(client.path());
    {
      FaultFileOps ops;
      ops.stop_at(Step::rename, stop + 1);
      ScopedFileOps scoped(ops);
      (void)apply_patch_files_from_list(client.path(), "build", version_3(), 4, files, nullptr);
    }
    ASSERT_TRUE(recover_client_folder(client.path()).ok());
    // Undone, the packs are as before too: the entry written in place has
    // its old bytes back and the appended bytes are gone.
    if (stop == 0) EXPECT_EQ(snapshot(client.path()), before);
    else EXPECT_EQ(names_of(snapshot(client.path())), names_of(before));
    EXPECT_EQ(expect_one_version(client, "recovered"), stop == 0 ? 3u : 4u);
  }
}

TEST(Recovery, JournalCutShortIsDroppedWithTheFilesOnlyACommitLeaves) {
  ClientFolder client;
  build_client(client);
  const auto before = snapshot(client.path());
  write_text(client / "data.commit.journal", "client folder commit 1\nreplace data.000 data.000.patch.tmp data.000.1.bak\n");
  write_text(client / "data.000.patch.tmp", "half an index");
  write_text(client / "data.001.repacked", "half a pack");
  write_text(client / "data.commit.undo", "");
  ASSERT_TRUE(recover_client_folder(client.path()).ok());
  EXPECT_EQ(snapshot(client.path()), before);
}

// The sequence on its own, on a folder of three targets whose steps are of
// all three kinds, the one moved aside at the commit point: "c" moved aside,
// "b" new (no old file: an undo deletes it), "a" with a copy backup. Each row
// fails one call; the outcome says where it stopped and whether a new file
// had taken its target's place, the folder is right after the failure what
// the undo says, and the next start ends with the old files, or with the new
// ones when the undo said the commit would be completed.
TEST(CommitSequence, EachFailureIsUndoneOrLeftToTheNextStartAsItSays) {
  using Failed = FolderCommit::Outcome::Failed;
  using Files = std::map<std::string, std::string>;
  const Files old_files = {{"a", "old a"}, {"c", "old c"}};
  const Files new_files = {{"a", "new a"}, {"b", "new b"}, {"c", "new c"}};
  struct Case {
    const char* name;
    std::function<void(FaultFileOps&, const fs::path&)> arrange;
    Failed failed;
    std::size_t step;
    bool renamed;
    bool restored;
    bool completed_next;
  };
  const Case cases[] = {
      {"none", [](FaultFileOps&, const fs::path&) {}, Failed::nothing, 0, false, true, false},
      {"the journal's write",
       [](FaultFileOps& ops, const fs::path&) { ops.fail_path(Step::write, std::string(commit_journal_name), ENOSPC); },
       Failed::journal, 0, false, true, false},
      {"the backup's copy", [](FaultFileOps& ops, const fs::path&) { ops.fail_path(Step::copy, "a.bak", ENOSPC); },
       Failed::backup, 2, false, true, false},
      {"a stale file under the aside name that cannot be deleted",
       [](FaultFileOps&, const fs::path& folder) { fs::create_directories(folder / "c.aside" / "inside"); },
       Failed::rename, 0, false, true, false},
      {"the move aside", [](FaultFileOps& ops, const fs::path&) { ops.fail_path(Step::rename, "/c", EIO); },
       Failed::rename, 0, false, true, false},
      {"the first new file's rename, after its target was moved aside",
       [](FaultFileOps& ops, const fs::path&) { ops.fail_path(Step::rename, "c.new", EIO); }, Failed::rename, 0, false,
       true, false},
      {"a later rename", [](FaultFileOps& ops, const fs::path&) { ops.fail_path(Step::rename, "a.new", EIO); },
       Failed::rename, 2, true, true, false},
      {"a later rename, and the undo marker's flush",
       [](FaultFileOps& ops, const fs::path&) {
         ops.fail_path(Step::rename, "a.new", EIO);
         ops.fail_path(Step::sync, std::string(commit_undo_name), EIO);
       },
       Failed::rename, 2, true, false, true},
      {"a later rename, and the undo's rename back from the aside",
       [](FaultFileOps& ops, const fs::path&) {
         ops.fail_path(Step::rename, "a.new", EIO);
         ops.fail_path(Step::rename, "c.aside", EIO);
       },
       Failed::rename, 2, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientFolder folder;
    for (const auto& [name, bytes] : old_files) write_text(folder / name, bytes);
    for (const auto& [name, bytes] : new_files) write_text(folder / (name + ".new"), bytes);
    FaultFileOps ops;
    c.arrange(ops, folder.path());
    FolderCommit commit(folder.path(), {{"c", "c.new", std::nullopt, "c.aside"},
                                        {"b", "b.new", std::nullopt, std::nullopt},
                                        {"a", "a.new", "a.bak", std::nullopt}});
    FolderCommit::Outcome outcome;
    {
      ScopedFileOps scoped(ops);
      outcome = commit.run();
    }
    EXPECT_EQ(outcome.failed, c.failed) << outcome.error.message;
    EXPECT_EQ(outcome.step, c.step);
    EXPECT_EQ(outcome.renamed(), c.renamed);
    EXPECT_EQ(outcome.undone.restored, c.restored) << outcome.undone.cause;
    EXPECT_EQ(outcome.undone.completed_next, c.completed_next) << outcome.undone.cause;
    if (outcome.ok()) {
      ASSERT_TRUE(commit.finish().ok());
      EXPECT_EQ(snapshot(folder.path()), new_files);
      continue;
    }
    EXPECT_FALSE(outcome.error.message.empty());
    const auto failed = snapshot(folder.path());
    if (outcome.undone.restored) {
      EXPECT_EQ(failed, old_files) << "put back at once";
    } else {
      EXPECT_TRUE(failed.contains(std::string(commit_journal_name))) << "the journal tells the next start";
      EXPECT_EQ(failed.contains(std::string(commit_undo_name)), !c.completed_next);
    }
    ASSERT_TRUE(recover_client_folder(folder.path()).ok());
    EXPECT_EQ(snapshot(folder.path()), c.completed_next ? new_files : old_files) << "after the next start";
  }
}

}  // namespace
}  // namespace launcher::game
