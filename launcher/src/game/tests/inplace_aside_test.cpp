// The file of old bytes kept beside a pack while a patch overwrites its
// entries in place: the records as written, and a pack put back from them by
// the next run. The records are built here byte by byte, as the layout reads,
// so that a folder left by an earlier launcher keeps being read.

#include <gtest/gtest.h>

#include <fcntl.h>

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

const std::string a = name_in_pack(1, "a"), b = name_in_pack(1, "b");
const std::string pack = pack_file_name(1);

// One record: its header and the old bytes.
std::string aside_record(std::uint64_t offset, std::string_view bytes) {
  std::string record = "QDOLD001";
  for (std::uint64_t v : {offset, static_cast<std::uint64_t>(bytes.size())})
    for (int i = 0; i < 8; ++i) record += static_cast<char>((v >> (8 * i)) & 0xff);
  return record + std::string(bytes);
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
  EXPECT_EQ(read_text(client / inplace_aside_name(pack)), f.record_of(ra) + f.record_of(rb));
  ASSERT_TRUE(aside.drop().ok());
  EXPECT_EQ(names_of(snapshot(client.path())), (std::set<std::string>{"data.000", pack}));
}

// The run was killed while it wrote the records: those complete go back, the
// one it was writing is ignored, wherever it was cut.
TEST(InPlaceAside, WriteCutShortGetsItsOldBytesBack) {
  const struct {
    const char* name;
    std::size_t kept_of_last;  // bytes of the second record in the file
  } cases[] = {
      {"cut in the header", 10},
      {"cut in the old bytes", 24 + 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TwoEntries f;
    const auto& [client, old_pack, ra, rb] = f;
    write_text(client / inplace_aside_name(pack), f.record_of(ra) + f.record_of(rb).substr(0, c.kept_of_last));
    std::string written = old_pack;
    written.replace(ra.offset, 5, "XXXXX");  // a cut short in the middle of its write
    write_text(client / pack, written);
    ASSERT_TRUE(recover_client_folder(client.path()).ok());
    EXPECT_EQ(read_text(client / pack), old_pack);
    EXPECT_EQ(names_of(snapshot(client.path())), (std::set<std::string>{"data.000", pack}));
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
