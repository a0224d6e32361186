// File replacement with backups and rollback.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "game/replace.h"
#include "game_files_fixture.h"

namespace launcher::game {
namespace {

using testing::ClientFolder;
using testing::FaultFileOps;
using testing::names_of;
using testing::read_text;
using testing::snapshot;
using testing::Step;
using testing::write_text;
namespace fs = std::filesystem;

TEST(BackupFile, CopiesContentAndModeUnderANanosecondName) {
  ClientFolder client;
  write_text(client / "data.000", "old index");
  fs::permissions(client / "data.000", fs::perms(0640));
  auto backup = backup_file(client / "data.000");
  ASSERT_TRUE(backup.ok()) << backup.error().message;
  ASSERT_TRUE(backup->has_value());
  const auto name = (*backup)->filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(data\.000\.[1-9][0-9]{18,}\.bak)"))) << name;
  EXPECT_EQ((*backup)->parent_path(), client.path());
  EXPECT_EQ(read_text(**backup), "old index");
  EXPECT_EQ(fs::status(**backup).permissions() & fs::perms::all, fs::perms(0640));
}

TEST(BackupFile, MissingFileGetsNoBackupAndItsRestoreDeletesTheNewFile) {
  ClientFolder client;
  auto backup = backup_file(client / "data.00C");
  ASSERT_TRUE(backup.ok());
  EXPECT_FALSE(backup->has_value());
  EXPECT_TRUE(snapshot(client.path()).empty());

  write_text(client / "data.00C", "renamed into place");
  restore_optional_backup(*backup, client / "data.00C");
  EXPECT_TRUE(snapshot(client.path()).empty());
}

std::chrono::system_clock::time_point fixed_clock() {
  return std::chrono::system_clock::time_point(std::chrono::nanoseconds(1718000000123456789));
}

TEST(BackupFile, ReplacesAFileUnderTheSameName) {
  ClientFolder client;
  ScopedBackupClock clock(&fixed_clock);  // two backups within one clock tick share a name
  write_text(client / "data.000", "fresh");
  write_text(client / "data.000.1718000000123456789.bak", "stale content that is longer");
  auto backup = backup_file(client / "data.000");
  ASSERT_TRUE(backup.ok()) << backup.error().message;
  ASSERT_TRUE(backup->has_value());
  EXPECT_EQ(**backup, client / "data.000.1718000000123456789.bak");
  EXPECT_EQ(read_text(**backup), "fresh") << "the later copy wins, whole";
}

// The backup lies where the kernel finds the file: beside it, in the folder
// of the path as given, even when that path goes up from a link.
TEST(BackupFile, LiesInTheFolderOfThePathAsGiven) {
  ClientFolder client;
  const fs::path top = client / "top";
  fs::create_directories(top / "real" / "sub");
  fs::create_directories(top / "real" / "client");
  fs::create_directories(top / "client");  // where a lexical reading of the path would lead
  fs::create_directory_symlink(top / "real" / "sub", top / "link");
  const fs::path given = top / "link" / ".." / "client";
  write_text(given / "data.000", "index");
  auto backup = backup_file(given / "data.000");
  ASSERT_TRUE(backup.ok()) << backup.error().message;
  ASSERT_TRUE(backup->has_value());
  EXPECT_EQ((*backup)->parent_path(), given);
  EXPECT_EQ(read_text(top / "real" / "client" / (*backup)->filename()), "index");
  EXPECT_TRUE(fs::is_empty(top / "client"));
}

// A copy that fails part way leaves no partial backup to take space at every
// retry.
TEST(BackupFile, FailedCopyLeavesNoBackup) {
  const std::pair<Step, int> failures[] = {{Step::copy, ENOSPC}, {Step::sync, EIO}, {Step::close, EIO}};
  for (const auto& [step, error_number] : failures) {
    SCOPED_TRACE(testing::step_name(step));
    ClientFolder client;
    write_text(client / "data.000", std::string(100000, 'i'));
    FaultFileOps ops;
    ops.fail(step, 1, error_number);
    Result<OptionalBackup> backup = make_error("not run");
    {
      ScopedFileOps scoped(ops);
      backup = backup_file(client / "data.000");
    }
    ASSERT_FALSE(backup.ok());
    EXPECT_EQ(names_of(snapshot(client.path())), (std::set<std::string>{"data.000"})) << backup.error().message;
  }
}

TEST(BackupFile, PathWithoutFileNameFails) {
  ClientFolder client;
  const fs::path parent = client / "..";
  auto backup = backup_file(parent);
  ASSERT_FALSE(backup.ok());
  EXPECT_EQ(backup.error().message, "Unable to determine filename for " + parent.string() + ".");

  const fs::path not_utf8 = client / "data\xff";
  write_text(not_utf8, "x");
  auto other = backup_file(not_utf8);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message, "Unable to determine filename for " + (client / "data\xef\xbf\xbd").string() + ".");
}

TEST(BackupFile, CopyFailureNamesBothPaths) {
  ClientFolder client;
  write_text(client / "data.000", "index");
  FaultFileOps ops;
  ops.fail(Step::open, 2, ENOSPC);  // the backup file's creation
  ScopedFileOps scoped(ops);
  auto backup = backup_file(client / "data.000");
  ASSERT_FALSE(backup.ok());
  EXPECT_TRUE(std::regex_match(backup.error().message,
                               std::regex("Failed to back up " + (client / "data.000").string() + " to " +
                                          (client / "data.000.").string() + "[0-9]+\\.bak: No space left on device")))
      << backup.error().message;
}

// Looking at a file that is there can fail for other reasons than its
// absence; it must not then go without a backup, or a restore would delete it.
TEST(BackupFile, MetadataFailureOfAnExistingFileIsNotAbsence) {
  ClientFolder client;
  write_text(client / "data.000", "index");
  FaultFileOps ops;
  ops.fail(Step::stat, 1, EIO);
  ScopedFileOps scoped(ops);
  auto backup = backup_file(client / "data.000");
  ASSERT_TRUE(backup.ok()) << backup.error().message;
  ASSERT_TRUE(backup->has_value());
  EXPECT_EQ(read_text(**backup), "index");
}

TEST(ReplaceFileWithTemp, RenameFailureLeavesBothFiles) {
  ClientFolder client;
  write_text(client / "data.000", "old");
  auto result = replace_file_with_temp(client / "data.000", client / "data.000.patch.tmp");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "failed to rename temporary file into place: No such file or directory");
  EXPECT_EQ(read_text(client / "data.000"), "old");
}

struct Unit {
  ClientFolder client;
  std::vector<PendingReplacement> list;

  // Targets with old content "old N", temporary files "new N", backups made.
  explicit Unit(int count) {
    for (int i = 1; i <= count; ++i) {
      const auto target = client / ("file" + std::to_string(i));
      write_text(target, "old " + std::to_string(i));
      auto backup = backup_file(target);
      EXPECT_TRUE(backup.ok());
      const auto temporary = client / ("file" + std::to_string(i) + ".patch.tmp");
      write_text(temporary, "new " + std::to_string(i));
      list.push_back({target, temporary, *backup});
    }
  }
};

TEST(ReplacePatchFiles, EmptyListTouchesNothing) {
  ClientFolder client;
  write_text(client / "data.000", "x");
  EXPECT_TRUE(replace_patch_files({}).ok());
  EXPECT_EQ(names_of(snapshot(client.path())), (std::set<std::string>{"data.000"}));
}

TEST(ReplacePatchFiles, AllRenamesSucceedLeavesOnlyTheNewFiles) {
  Unit unit(2);
  ASSERT_TRUE(replace_patch_files(unit.list).ok());
  EXPECT_EQ(snapshot(unit.client.path()), (std::map<std::string, std::string>{{"file1", "new 1"}, {"file2", "new 2"}}));
}

TEST(ReplacePatchFiles, FailingRenameRestoresWhatWasReplaced) {
  struct Case {
    const char* name;
    int failing_rename;  // counted among all renames of the unit, restores included
    std::map<std::string, std::string> left;  // besides the backups kept
    std::size_t backups_left;
    std::string failing_target;
  };
  const Case cases[] = {
      {"second fails", 2, {{"file1", "old 1"}, {"file2", "old 2"}, {"file2.patch.tmp", "new 2"}}, 0, "file2"},
      {"first fails",
       1,
       {{"file1", "old 1"}, {"file1.patch.tmp", "new 1"}, {"file2", "old 2"}, {"file2.patch.tmp", "new 2"}},
       0,  // the second entry's backup, never used, goes once the restore is flushed
       "file1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Unit unit(2);
    FaultFileOps ops;
    ops.fail(Step::rename, c.failing_rename, EXDEV);
    Result<void> result;
    {
      ScopedFileOps scoped(ops);
      result = replace_patch_files(unit.list);
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "Failed to replace " + (unit.client / c.failing_target).string() +
                                          ": failed to rename temporary file into place: Invalid cross-device link. "
                                          "Restored previously replaced patch files from backup.");
    auto files = snapshot(unit.client.path());
    std::size_t backups = 0;
    for (auto it = files.begin(); it != files.end();) {
      if (it->first.ends_with(".bak")) {
        ++backups;
        it = files.erase(it);
      } else {
        ++it;
      }
    }
    EXPECT_EQ(files, c.left);
    EXPECT_EQ(backups, c.backups_left);
  }
}

// A backup that cannot be put back stays, and the target stays as it was.
TEST(RestoreOptionalBackup, BackupThatCannotBePutBackStays) {
  ClientFolder client;
  write_text(client / "data.000", "old");
  auto backup = backup_file(client / "data.000");
  ASSERT_TRUE(backup.ok() && backup->has_value());
  write_text(client / "data.000", "new");
  FaultFileOps ops;
  ops.fail(Step::rename, 1, ENOSPC);
  {
    ScopedFileOps scoped(ops);
    restore_optional_backup(*backup, client / "data.000");
  }
  EXPECT_EQ(read_text(**backup), "old");
  EXPECT_EQ(read_text(client / "data.000"), "new");

  restore_optional_backup(*backup, client / "data.000");
  EXPECT_EQ(read_text(client / "data.000"), "old");
  EXPECT_FALSE(fs::exists(**backup));
}

}  // namespace
}  // namespace launcher::game
