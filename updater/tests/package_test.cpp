/*
 * Tests for is_safe_relative_path and extract_package: which entry names are accepted, how stored
 * and deflated entries and their execute bits reach disk, overwriting, that an unsafe name
 * anywhere writes nothing, and the message prefix each failure gives. Each test builds its archive
 * with write_zip in its own TempDir and checks the results with read_text and mode_of.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "file_fixture.h"
#include "package.h"
#include "zip_fixture.h"

namespace fs = std::filesystem;

namespace updater {
namespace {

using launcher::testing::mode_of;
using launcher::testing::read_text;
using launcher::testing::TempDir;
using launcher::testing::write_file;
using launcher::testing::write_zip;

// Names that go through ".." are accepted while they never climb above the top: "a/b/../../c" ends
// at "c", but "a/../../evil" goes one level too high; an embedded NUL is rejected.
TEST(SafeRelativePath, AcceptsOnlyNamesThatStayInside) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"launcher", true},
      {"bin/", true},
      {"bin/tool", true},
      {"./bin/./tool", true},
      {"bin/../launcher", true},
      {"a/b/../../c", true},
      {"a//b", true},
      {"..evil", true},
      {"...", true},
      {"..\\evil", true},  // a plain file name on this system
      {"../evil", false},
      {"..", false},
      {"a/../../evil", false},
      {"./../evil", false},
      {"/etc/x", false},
      {"//etc/x", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [name, safe] : cases) {
    EXPECT_EQ(is_safe_relative_path(name), safe) << name;
  }
}

TEST(ExtractPackage, WritesStoredAndDeflatedEntriesWithRecordedExecuteBits) {
  TempDir dir;
  // A long run of one byte, deflated by default, shows that the whole inflated content comes back
  // and not just a first buffer.
  const std::string big(100000, 'x');
  // "nested/deeper/file" has no directory entries before it, so extraction must make its parent
  // folders itself.
  write_zip(dir / "p.zip", {{"bin/", "", 0755},
                            {"bin/tool", "#!/bin/sh\n", 0755},
                            {"data/big.txt", big, 0644},
                            {"plain.txt", "stored", std::nullopt, true},
                            {"nested/deeper/file", "implicit parents", 0600}});
  const auto out = dir / "out";
  fs::create_directory(out);
  ASSERT_TRUE(extract_package(dir / "p.zip", out).ok());

  EXPECT_TRUE(fs::is_directory(out / "bin"));
  EXPECT_EQ(read_text(out / "bin/tool"), "#!/bin/sh\n");
  EXPECT_EQ(read_text(out / "data/big.txt"), big);
  EXPECT_EQ(read_text(out / "plain.txt"), "stored");
  EXPECT_EQ(read_text(out / "nested/deeper/file"), "implicit parents");
  // Execute bits come from the entry; the rest is as created.
  EXPECT_NE(mode_of(out / "bin/tool") & 0100, 0u);
  // A recorded 0644 or 0600, or no recorded mode at all as for plain.txt, gives no execute bit.
  EXPECT_EQ(mode_of(out / "data/big.txt") & 0111, 0u);
  EXPECT_EQ(mode_of(out / "plain.txt") & 0111, 0u);
  EXPECT_EQ(mode_of(out / "nested/deeper/file") & 0111, 0u);
}

TEST(ExtractPackage, OverwritesEarlierExtraction) {
  TempDir dir;
  // The old file is longer than "new", so any leftover tail would show up if the file were not
  // truncated.
  write_file(dir / "out/launcher", "an older and longer content");
  write_zip(dir / "p.zip", {{"launcher", "new"}});
  ASSERT_TRUE(extract_package(dir / "p.zip", dir / "out").ok());
  EXPECT_EQ(read_text(dir / "out/launcher"), "new");
}

TEST(ExtractPackage, UnsafeNameAnywhereExtractsNothing) {
  for (const char* bad : {"../evil", "/etc/x", "a/../../evil"}) {
    SCOPED_TRACE(bad);
    TempDir dir;
    // The bad name comes last, after a file and a folder, so an empty output proves every name is
    // checked before anything is written.
    write_zip(dir / "p.zip", {{"first", "written?"}, {"dir/", ""}, {bad, "evil"}});
    fs::create_directory(dir / "out");
    const auto result = extract_package(dir / "p.zip", dir / "out");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "Update package contains an invalid path");
    EXPECT_TRUE(fs::is_empty(dir / "out"));
    EXPECT_FALSE(fs::exists(dir / "evil"));
  }
}

TEST(ExtractPackage, ReportsUnreadablePackages) {
  TempDir dir;
  write_file(dir / "not.zip", "this is not an archive");
  // The entry is stored, so byte 100 changes its raw data directly and the failure comes only at
  // extraction.
  write_zip(dir / "good.zip", {{"file.txt", std::string(4096, 'a'), std::nullopt, true}});
  // Damage the stored bytes: the checksum no longer matches.
  {
    std::fstream damaged(dir / "good.zip", std::ios::in | std::ios::out | std::ios::binary);
    damaged.seekp(100);
    damaged.put('b');
  }
  fs::create_directory(dir / "out");

  struct Case {
    fs::path package;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {dir / "absent.zip", "Failed to open update package: No such file or directory"},
      {dir / "not.zip", "Failed to read update package ZIP: "},
      {dir / "good.zip", "Failed to extract update file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.package);
    const auto result = extract_package(c.package, dir / "out");
    ASSERT_FALSE(result.ok());
    // rfind with position 0 returns 0 only when the message starts with the prefix.
    EXPECT_EQ(result.error().message.rfind(c.prefix, 0), 0u) << result.error().message;
  }
}

TEST(ExtractPackage, FileWhereAFolderIsNeededFails) {
  TempDir dir;
  // "bin" arrives as a file, so "bin/tool" then needs a folder where a file already stands.
  write_zip(dir / "p.zip", {{"bin", "a file"}, {"bin/tool", "x"}});
  fs::create_directory(dir / "out");
  const auto result = extract_package(dir / "p.zip", dir / "out");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message.rfind("Failed to create extracted parent directory: ", 0), 0u)
      << result.error().message;
}

}  // namespace
}  // namespace updater
