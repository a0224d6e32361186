// Backups of the files a commit replaces, and the rename that replaces them.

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

// A backup as the commits make one: its name first, then the copy.
Result<OptionalBackup> backup_file(const fs::path& path) {
  auto name = backup_path_for(path);
  if (!name) return std::move(name).error();
  return backup_file_as(path, *name);
}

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

TEST(BackupFile, MissingFileGetsNoBackup) {
  ClientFolder client;
  auto backup = backup_file(client / "data.00C");
  ASSERT_TRUE(backup.ok());
  EXPECT_FALSE(backup->has_value());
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

}  // namespace
}  // namespace launcher::game
