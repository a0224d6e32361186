// The file kept beside a pack while a patch writes it: the records as
// written, a pack put back from them at once and by the next run. The records
// are built here byte by byte, as the layout reads, so that a folder left by
// an earlier launcher keeps being read.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include "game/client_folder_names.h"
#include "game/folder_commit.h"
#include "game/inplace_aside.h"
#include "game_files_fixture.h"

namespace launcher::game {
namespace {

using testing::ClientFolder;
using testing::name_in_pack;
using testing::names_of;
using testing::read_text;
using testing::snapshot;
using testing::write_text;
using testing::FaultFileOps;
using testing::Step;
namespace fs = std::filesystem;

const std::string a = name_in_pack(1, "a"), b = name_in_pack(1, "b");
const std::string pack = pack_file_name(1);

// One record: its header and the old bytes.
std::string aside_record(std::uint64_t offset, std::string_view bytes) {
  std::string record = "QDOLD001";
  for (std::uint64_t v : {offset, static_cast<std::uint64_t>(bytes.size())})
    for (int i = 0; i < 8; ++i) record += static_cast<char>((v >> (8 * i)) & 0xff);
  return record + std::string(bytes);
}

// The record of the pack's length.
std::string length_record(std::uint64_t length, bool made = false) {
  std::string record = "QDLEN001";
  for (std::uint64_t v : {length, std::uint64_t{made ? 1u : 0u}})
    for (int i = 0; i < 8; ++i) record += static_cast<char>((v >> (8 * i)) & 0xff);
  return record;
}

// A pack of two entries, a and b, and the record of each as it was before
// any write.
struct TwoEntries {
  ClientFolder client;
  std::string old_pack;
  qdfile::IndexFile ra, rb;

  TwoEntries() {
    client.build({{a, "alpha old!"}, {b, "bravo old"}});
    old_pack = read_text(client / pack);
    const auto records = client.index();
    ra = records[0];
    rb = records[1];
  }
  std::string record_of(const qdfile::IndexFile& r) const {
    return aside_record(r.offset, old_pack.substr(r.offset, r.size));
  }
};

// A range the pack does not hold whole leaves no record behind, and the
// records after it follow on without a gap.
TEST(InPlaceAside, KeepsOneRecordForEachRangeThePackHolds) {
  const TwoEntries f;
  const auto& [client, old_pack, ra, rb] = f;
  auto file = open_file(client / pack, O_RDWR);
  ASSERT_TRUE(file.ok());
  InPlaceAside aside(client.path(), pack);
  auto kept = aside.keep(file->fd(), pack,
                         {{ra.offset, ra.size}, {old_pack.size() - 2, 4}, {rb.offset, rb.size}});
  ASSERT_TRUE(kept.ok()) << kept.error().message;
  EXPECT_EQ(*kept, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(read_text(client / inplace_aside_name(pack)),
            length_record(old_pack.size()) + f.record_of(ra) + f.record_of(rb));
  ASSERT_TRUE(aside.undo(file->fd(), true).ok());
  EXPECT_EQ(read_text(client / pack), old_pack);
  EXPECT_EQ(names_of(snapshot(client.path())), (std::set<std::string>{"data.000", pack}));
}

// The undo at run time, after the pack was written in place and grown: the
// pack goes back byte for byte and the file goes, unless a step of the undo
// failed or an earlier flush of the pack did; the next run then puts the pack
// back from the file.
TEST(InPlaceAside, UndoPutsThePackBackOrLeavesItToTheNextRun) {
  const struct {
    const char* name;
    std::function<void(FaultFileOps&)> faults;
    bool trusted;
    const char* error_start;  // empty: the undo succeeds
  } cases[] = {
      {"all steps succeed", [](FaultFileOps&) {}, true, ""},
      {"the cut back fails", [](FaultFileOps& ops) { ops.fail(Step::truncate, 1, EIO); }, true, "Failed to cut "},
      {"the copy back fails", [](FaultFileOps& ops) { ops.fail_every(Step::copy, "/" + pack, ENOSPC); }, true,
       "Failed to restore "},
      {"the flush fails", [](FaultFileOps& ops) { ops.fail_path(Step::sync, "/" + pack, EIO); }, true,
       "Failed to sync "},
      {"an earlier flush failed", [](FaultFileOps&) {}, false, "Failed to sync "},
      {"the file cannot be deleted", [](FaultFileOps& ops) { ops.fail_path(Step::unlink, inplace_aside_name(pack)); },
       true, "Failed to remove "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TwoEntries f;
    const auto& [client, old_pack, ra, rb] = f;
    FaultFileOps ops;  // knows the pack's descriptor by its path
    Result<void> undone;
    Result<File> file = make_error("not opened");
    {
      ScopedFileOps scoped(ops);
      file = open_file(client / pack, O_RDWR);
      ASSERT_TRUE(file.ok());
      InPlaceAside aside(client.path(), pack);
      ASSERT_TRUE(aside.keep(file->fd(), pack, {{ra.offset, ra.size}}).ok());
      ASSERT_EQ(::pwrite(file->fd(), "XXXXXXXXXX", ra.size, ra.offset), static_cast<ssize_t>(ra.size));
      ASSERT_EQ(::pwrite(file->fd(), "appended", 8, old_pack.size()), 8);
      c.faults(ops);
      undone = aside.undo(file->fd(), c.trusted);
    }
    if (*c.error_start == '\0') {
      ASSERT_TRUE(undone.ok()) << undone.error().message;
      EXPECT_EQ(names_of(snapshot(client.path())), (std::set<std::string>{"data.000", pack}));
    } else {
      ASSERT_FALSE(undone.ok());
      EXPECT_TRUE(undone.error().message.starts_with(c.error_start)) << undone.error().message;
      EXPECT_TRUE(fs::exists(client / inplace_aside_name(pack)));
      *file = File();
      ASSERT_TRUE(recover_client_folder(client.path()).ok());
    }
    EXPECT_EQ(read_text(client / pack), old_pack);
    EXPECT_EQ(names_of(snapshot(client.path())), (std::set<std::string>{"data.000", pack}));
  }
}

// The run was killed while it wrote the records: those complete go back, the
// one it was writing is ignored, wherever it was cut; the pack is cut back to
// its recorded length (a file of an earlier launcher records none).
TEST(InPlaceAside, WriteCutShortGetsItsOldBytesBack) {
  const struct {
    const char* name;
    bool with_length;
    std::size_t kept_of_last;  // bytes of the second record in the file
    const char* appended;      // by the write, after the old end of the pack
  } cases[] = {
      {"cut in the header", true, 10, "more bytes"},
      {"cut in the old bytes", true, 24 + 3, "more bytes"},
      {"an earlier launcher's file", false, 24 + 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TwoEntries f;
    const auto& [client, old_pack, ra, rb] = f;
    write_text(client / inplace_aside_name(pack), (c.with_length ? length_record(old_pack.size()) : "") +
                                                      f.record_of(ra) + f.record_of(rb).substr(0, c.kept_of_last));
    std::string written = old_pack + c.appended;
    written.replace(ra.offset, 5, "XXXXX");  // a cut short in the middle of its write
    write_text(client / pack, written);
    ASSERT_TRUE(recover_client_folder(client.path()).ok());
    EXPECT_EQ(read_text(client / pack), old_pack);
    EXPECT_EQ(names_of(snapshot(client.path())), (std::set<std::string>{"data.000", pack}));
  }
}

// A pack the command made goes again; so does the file, also when the pack
// was never made.
TEST(InPlaceAside, APackTheCommandMadeGoes) {
  for (const bool made_before_the_kill : {true, false}) {
    SCOPED_TRACE(made_before_the_kill ? "the pack was made" : "killed before the pack was made");
    ClientFolder client;
    client.build({{a, "alpha old!"}});
    const auto before = snapshot(client.path());
    const auto fresh = pack_file_name(5);
    write_text(client / inplace_aside_name(fresh), length_record(0, true));
    if (made_before_the_kill) write_text(client / fresh, "appended bytes");
    ASSERT_TRUE(recover_client_folder(client.path()).ok());
    EXPECT_EQ(snapshot(client.path()), before);
  }
}

// Two records over the same bytes: the later one holds what the earlier
// write left there, so the records go back last first and the bytes from
// before the whole write win.
TEST(InPlaceAside, RecordsGoBackLastFirst) {
  ClientFolder client;
  client.build({{a, "alpha old!"}});
  const auto old_pack = read_text(client / pack);
  const auto offset = client.index()[0].offset;
  const std::string between = ClientFolder::stored_form(a, "alpha mid!");
  write_text(client / inplace_aside_name(pack),
             aside_record(offset, old_pack.substr(offset, 10)) + aside_record(offset, between));
  std::string written = old_pack;
  written.replace(offset, 10, ClientFolder::stored_form(a, "ALPHA NEW!"));
  write_text(client / pack, written);
  ASSERT_TRUE(recover_client_folder(client.path()).ok());
  EXPECT_EQ(client.entries()[a], "alpha old!");
  EXPECT_EQ(read_text(client / pack), old_pack);
}

}  // namespace
}  // namespace launcher::game
