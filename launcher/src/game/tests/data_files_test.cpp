// The data index and the local patch version file of a client folder.

#include <gtest/gtest.h>

#include "game/data_index.h"
#include "game/local_manifest.h"
#include "game_files_fixture.h"

namespace launcher::game {
namespace {

using testing::ClientFolder;
using testing::enciphered;
using testing::read_text;
using testing::write_text;

TEST(DataIndex, ReadThenWriteGivesTheSameBytes) {
  ClientFolder client;
  // The records hold an empty name, a name that is not UTF-8 and a repeated name, so four records
  // must come back as four, each kept as written and in order, with the duplicate not merged.
  client.build({{"maps/a.dds", "0123456789"}, {"", "x"}, {"data/\xff\xfe.bin", "abc"}, {"maps/a.dds", "dup"}}, 3);
  auto records = read_data_index(client.path());
  ASSERT_TRUE(records.ok()) << records.error().message;
  ASSERT_EQ(records->size(), 4u);
  // The index is written beside data.000 under the .patch.tmp name and never over data.000 itself;
  // equal bytes show that reading and writing lose nothing.
  auto temp = write_data_index_temp(client.path(), *records);
  ASSERT_TRUE(temp.ok()) << temp.error().message;
  EXPECT_EQ(*temp, client / "data.000.patch.tmp");
  EXPECT_EQ(read_text(*temp), read_text(client / "data.000"));
}

// Each record is written as one length byte, the name, then two little-endian 32-bit fields; for
// example, {"abc", 0x04030201, 5, 200} gives 03 'a' 'b' 'c' 01 02 03 04 05 00 00 00, so the length
// byte comes from the name's real size (3), not from the record's own field (200).
TEST(DataIndex, WritesTheLengthOfTheEntryHash) {
  ClientFolder client;
  struct Case {
    const char* name;
    std::vector<qdfile::IndexFile> records;
    std::string plain;  // empty with an error
    std::string error;
  };
  const std::string name255(255, 'n');
  const std::string name256(256, 'n');
  // A name of 255 bytes is the longest that fits the length byte, and 256 fails. The failing case
  // puts a valid record first, so the whole write must fail before any file appears.
  const Case cases[] = {
      {"no records", {}, "", ""},
      {"255 bytes", {{name255, 1, 2, 255}}, std::string(1, '\xff') + name255 + std::string("\1\0\0\0\2\0\0\0", 8), ""},
      {"length field disagrees", {{"abc", 0x04030201, 5, 200}}, std::string("\3abc\1\2\3\4\5\0\0\0", 12), ""},
      {"256 bytes", {{"ok", 0, 0, 2}, {name256, 0, 0, 0}}, "", "data.000 entry hash is too long: 256 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the temporary file before each case makes the no-file check below depend on this
    // case alone, not on a file left by an earlier case that succeeded.
    std::filesystem::remove(client / "data.000.patch.tmp");
    auto temp = write_data_index_temp(client.path(), c.records);
    if (!c.error.empty()) {
      ASSERT_FALSE(temp.ok());
      EXPECT_EQ(temp.error().message, c.error);
      EXPECT_FALSE(std::filesystem::exists(client / "data.000.patch.tmp")) << "no file is created";
      continue;
    }
    ASSERT_TRUE(temp.ok()) << temp.error().message;
    // The file on disk is the enciphered form of the plain record bytes.
    EXPECT_EQ(read_text(*temp), enciphered(c.plain));
  }
}

// An index of more than a mebibyte is read in slices on several threads: it
// reads record for record as written, and one cut short fails as a small one
// does.
TEST(DataIndex, ALargeIndexReadsAsWritten) {
  ClientFolder client;
  std::vector<qdfile::IndexFile> written;
  // About 60000 names of some 30 bytes each take the index past a mebibyte, which the size check
  // below confirms, so the sliced read on several threads is the one exercised.
  for (std::uint32_t i = 0; i < 60000; ++i) {
    std::string name = "data/region" + std::to_string(i % 97) + "/entry" + std::to_string(i) + ".bin";
    // One record in every thousand, starting at 7, carries a 0xff byte. The reader must keep it
    // byte for byte and not replace it.
    if (i % 1000 == 7) name = "data/\xff" + std::to_string(i);  // not UTF-8, read as it is
    // Every name here is well under 256 bytes, so narrowing its size to eight bits keeps it exact.
    const auto length = static_cast<std::uint8_t>(name.size());
    written.push_back({std::move(name), i * 3, i % 4096, length});
  }
  auto temp = write_data_index_temp(client.path(), written);
  ASSERT_TRUE(temp.ok()) << temp.error().message;
  // read_data_index reads only data.000, so the temporary file is moved into that place first.
  std::filesystem::rename(*temp, client / "data.000");
  ASSERT_GT(std::filesystem::file_size(client / "data.000"), std::uintmax_t{1} << 20);
  auto records = read_data_index(client.path());
  ASSERT_TRUE(records.ok()) << records.error().message;
  EXPECT_TRUE(*records == written);

  // Dropping 3 bytes leaves the last record short. The large reader must then give the same error
  // text as a small index cut short.
  std::filesystem::resize_file(client / "data.000", std::filesystem::file_size(client / "data.000") - 3);
  auto cut = read_data_index(client.path());
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message, "Failed to parse " + (client / "data.000").string() + ": Unknown error");
}

TEST(DataIndex, ReadFailures) {
  ClientFolder client;
  const std::string path = (client / "data.000").string();
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no data.000
    std::string error;
  };
  // The cut-short case holds "a" with fields 0 and 1, then a record whose length byte says 3 but
  // which has only "ab" after it.
  const Case cases[] = {
      {"missing", std::nullopt, "Failed to read " + path + ": No such file or directory"},
      {"empty", "", "Failed to parse " + path + ": Invalid buffer or data length"},
      {"last record cut short", enciphered(std::string("\1a\0\0\0\0\1\0\0\0\3ab", 14)),
       "Failed to parse " + path + ": Unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no data.000, so "missing" really has no file and no case reads a file
    // left by the one before.
    std::filesystem::remove(client / "data.000");
    if (c.content) write_text(client / "data.000", *c.content);
    auto records = read_data_index(client.path());
    ASSERT_FALSE(records.ok());
    EXPECT_EQ(records.error().message, c.error);
  }
}

TEST(DataIndex, TemporaryFileWriteFailureNamesThePath) {
  ClientFolder client;
  // A directory in place of the temporary file makes opening it fail with "Is a directory", and
  // the error must name that path.
  std::filesystem::create_directory(client / "data.000.patch.tmp");  // cannot be opened for writing
  auto temp = write_data_index_temp(client.path(), {});
  ASSERT_FALSE(temp.ok());
  EXPECT_EQ(temp.error().message,
            "Failed to write temporary data.000 " + (client / "data.000.patch.tmp").string() + ": Is a directory");
}

// Each maximal invalid subpart becomes one U+FFFD (EF BF BD). A cut-short valid start counts as
// one subpart, while surrogate and overlong bytes are replaced one by one.
TEST(EntryHashString, ReplacesMaximalSubparts) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"plain/name.dds", "plain/name.dds"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"a\xffz", "a\xef\xbf\xbdz"},
      {"\xe2\x82", "\xef\xbf\xbd"},                      // a cut-short sequence is one subpart
      {"\xf0\x9f\x98", "\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate: each byte on its own
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_hash_string(c.bytes), c.text);
}

// The document of the example: ten lines, or seven with an empty list.
TEST(LocalManifest, PrettyTextIsExact) {
  // The text uses two-space indentation and puts one array element per line. An empty array is
  // written as [], and the text does not end with a newline.
  LocalPatchManifest manifest = LocalPatchManifest::clean("abc");
  manifest.patch_version = 7;
  manifest.applied_patches = {3, 7};
  EXPECT_EQ(local_patch_manifest_text(manifest),
            "{\n"
            "  \"format\": \"tolvarquenn-local-patch-version\",\n"
            "  \"formatVersion\": 1,\n"
            "  \"clientKey\": \"abc\",\n"
            "  \"patchVersion\": 7,\n"
            "  \"appliedPatches\": [\n"
            "    3,\n"
            "    7\n"
            "  ]\n"
            "}");
  manifest.applied_patches.clear();
  EXPECT_EQ(local_patch_manifest_text(manifest),
            "{\n"
            "  \"format\": \"tolvarquenn-local-patch-version\",\n"
            "  \"formatVersion\": 1,\n"
            "  \"clientKey\": \"abc\",\n"
            "  \"patchVersion\": 7,\n"
            "  \"appliedPatches\": []\n"
            "}");
  // A quote, a backslash and a tab are escaped, while the bytes of é pass through unescaped.
  manifest.client_key = "quote\" back\\ tab\t \xc3\xa9";
  EXPECT_NE(local_patch_manifest_text(manifest).find("\"clientKey\": \"quote\\\" back\\\\ tab\\t \xc3\xa9\""),
            std::string::npos);
}

TEST(LocalManifest, WrittenFileReadsBack) {
  ClientFolder client;
  LocalPatchManifest manifest = LocalPatchManifest::clean("build-1");
  // 4294967295 is the largest 32-bit value, so it checks that version numbers survive the round
  // trip at their upper bound.
  manifest.patch_version = 4294967295u;
  manifest.applied_patches = {1, 4294967295u};
  // Both a clean manifest and a full one must write to data.00C.patch.tmp, read back equal after
  // the rename, and match the enciphered pretty text.
  for (const auto& document : {LocalPatchManifest::clean("build-1"), manifest}) {
    auto temp = write_local_patch_manifest_temp(client.path(), document);
    ASSERT_TRUE(temp.ok()) << temp.error().message;
    EXPECT_EQ(*temp, client / "data.00C.patch.tmp");
    EXPECT_EQ(read_text(*temp), enciphered(local_patch_manifest_text(document)));
    std::filesystem::rename(*temp, client / "data.00C");
    auto read = read_local_patch_manifest(client.path(), "build-1");
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(*read, document);
  }
}

TEST(LocalManifest, ReadsAsCleanWhenAbsentShortUnreadableOrForeign) {
  const std::string good_head =
      R"({"format":"tolvarquenn-local-patch-version","formatVersion":1,"clientKey":"k","patchVersion":9,)";
  struct Case {
    const char* name;
    std::optional<std::string> file;  // the bytes of data.00C; none: absent
    bool clean;
  };
  // Only the last two cases are accepted: an unknown extra member and white space around the
  // object. Every other defect reads as clean for the key, and none is an error.
  const Case cases[] = {
      {"absent", std::nullopt, true},
      {"empty", "", true},
      {"four bytes", enciphered("{}  "), true},
      {"not JSON", enciphered("this is not json at all"), true},
      {"not enciphered", good_head + R"("appliedPatches":[9]})", true},
      {"format version 2",
       enciphered(R"({"format":"tolvarquenn-local-patch-version","formatVersion":2,"clientKey":"k","patchVersion":9,"appliedPatches":[]})"),
       true},
      {"format in other case",
       enciphered(R"({"format":"TolvarQuenn-local-patch-version","formatVersion":1,"clientKey":"k","patchVersion":9,"appliedPatches":[]})"),
       true},
      {"another client key",
       enciphered(R"({"format":"tolvarquenn-local-patch-version","formatVersion":1,"clientKey":"K","patchVersion":9,"appliedPatches":[]})"),
       true},
      {"missing appliedPatches",
       enciphered(R"({"format":"tolvarquenn-local-patch-version","formatVersion":1,"clientKey":"k","patchVersion":9})"), true},
      {"member given twice", enciphered(good_head + R"("patchVersion":9,"appliedPatches":[9]})"), true},
      {"negative version", enciphered(good_head + R"("appliedPatches":[-1]})"), true},
      {"version beyond 32 bits", enciphered(good_head + R"("appliedPatches":[4294967296]})"), true},
      {"wrong type", enciphered(good_head + R"("appliedPatches":"9"})"), true},
      {"text after the object", enciphered(good_head + R"("appliedPatches":[9]} x)"), true},
      {"array form",
       enciphered(R"(["tolvarquenn-local-patch-version",1,"k",9,[9]])"), true},
      {"a sixth member", enciphered(good_head + R"("appliedPatches":[9,2,9],"extra":{"x":[1]}})"), false},
      {"white space around", enciphered(" \n" + good_head + R"("appliedPatches":[9,2,9]}  )" + "\n"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case keeps an earlier case's data.00C from being read in the
    // "absent" case.
    ClientFolder client;
    if (c.file) write_text(client / "data.00C", *c.file);
    auto read = read_local_patch_manifest(client.path(), "k");
    ASSERT_TRUE(read.ok()) << read.error().message;
    if (c.clean) {
      EXPECT_EQ(*read, LocalPatchManifest::clean("k"));
    } else {
      EXPECT_EQ(read->patch_version, 9u);
      // Applied patches are kept in file order, with duplicates, and not sorted or de-duplicated.
      EXPECT_EQ(read->applied_patches, (std::vector<std::uint32_t>{9, 2, 9})) << "kept as read";
    }
  }
}

TEST(LocalManifest, UnreadableFileIsTheOnlyFailure) {
  ClientFolder client;
  // A directory at data.00C cannot be read as a file, and that I/O failure is the only way the
  // read reports an error.
  std::filesystem::create_directory(client / "data.00C");
  auto read = read_local_patch_manifest(client.path(), "k");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message,
            "Failed to read local patch version " + (client / "data.00C").string() + ": Is a directory");

  // The temporary write fails in the same way and names its own path.
  std::filesystem::create_directory(client / "data.00C.patch.tmp");
  auto temp = write_local_patch_manifest_temp(client.path(), LocalPatchManifest::clean("k"));
  ASSERT_FALSE(temp.ok());
  EXPECT_EQ(temp.error().message, "Failed to write temporary local patch version " +
                                      (client / "data.00C.patch.tmp").string() + ": Is a directory");
}

}  // namespace
}  // namespace launcher::game
