/*
 * Tests arg_value, log_message and cleanup_path, the last two against real files in a temporary
 * folder. The argument cases form one table run in a single loop; the log and cleanup tests write
 * files first, call the helper and then read the outcome back from disk.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_line.h"
#include "file_fixture.h"
#include "files.h"
#include "log.h"
#include "zip_fixture.h"

namespace updater {
namespace {

using launcher::testing::read_text;
using launcher::testing::TempDir;
using launcher::testing::write_file;

struct ArgCase {
  std::vector<std::string> words;
  std::string name;
  std::string expected;  // the value, or the failure text
  bool ok;
};

// The cases pin the rules: the first match wins, the following word is taken even when it looks
// like an option or is empty, and matching is exact, so another letter case, an "=value" form or a
// trailing space counts as a missing argument.
TEST(ArgValue, TakesTheWordAfterTheFirstExactMatch) {
  const std::vector<ArgCase> cases = {
      {{"updater", "--package", "/tmp/p.zip"}, "--package", "/tmp/p.zip", true},
      {{"updater", "--package", "a", "--package", "b"}, "--package", "a", true},
      {{"updater", "--package", "--install-dir", "x"}, "--package", "--install-dir", true},
      {{"updater", "--package", ""}, "--package", "", true},
      {{"--package", "self"}, "--package", "self", true},
      {{"updater", "--package"}, "--package", "Missing value for argument --package", false},
      {{"updater"}, "--restart", "Missing argument --restart", false},
      {{"updater", "--PACKAGE", "x"}, "--package", "Missing argument --package", false},
      {{"updater", "--package=/tmp/p.zip"}, "--package", "Missing argument --package", false},
      {{"updater", "-package", "x", "--package "}, "--package", "Missing argument --package", false},
  };
  for (const ArgCase& c : cases) {
    // Names each case by its second word, or its first when there is only one, so a failing case
    // can be told apart in the output.
    SCOPED_TRACE(c.words.size() > 1 ? c.words[1] : c.words[0]);
    const auto value = arg_value(c.words, c.name);
    ASSERT_EQ(value.ok(), c.ok);
    // A success is compared by its value, a failure by its message text.
    EXPECT_EQ(c.ok ? value.value() : value.error().message, c.expected);
  }
}

TEST(LogMessage, AppendsOneLinePerMessageAfterEarlierContent) {
  TempDir dir;
  const auto log = dir / "updater.log";
  write_file(log, "earlier run\n");
  log_message(log, "first");
  log_message(log, "second line");
  EXPECT_EQ(read_text(log), "earlier run\nfirst\nsecond line\n");
}

TEST(LogMessage, MissingFolderIsIgnored) {
  TempDir dir;
  log_message(dir / "absent" / "updater.log", "lost");
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
}

TEST(CleanupPath, RemovesTreesAndFilesButNeverALinksTarget) {
  namespace fs = std::filesystem;
  TempDir dir;
  write_file(dir / "tree/a/b.txt", "b");
  write_file(dir / "file.txt", "f");
  write_file(dir / "target/keep.txt", "k");
  write_file(dir / "target-file.txt", "k");
  fs::create_directory_symlink(dir / "target", dir / "dir-link");
  fs::create_symlink(dir / "target-file.txt", dir / "file-link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");

  // "absent" checks that a path with nothing at it is passed over without error.
  for (const char* name : {"tree", "file.txt", "dir-link", "file-link", "dangling", "absent"}) {
    cleanup_path(dir / name);
  }
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_FALSE(fs::exists(dir / "file.txt"));
  // symlink_status looks at the link itself, so these pass only when the link entry is gone, not
  // merely its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dir-link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "file-link")));
  EXPECT_EQ(read_text(dir / "target/keep.txt"), "k");
  EXPECT_EQ(read_text(dir / "target-file.txt"), "k");
  // Neither a directory nor a regular file: left alone.
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
}

}  // namespace
}  // namespace updater
