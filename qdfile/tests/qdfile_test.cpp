/*
 * Checks the package through its public functions only. The cipher tests cover the built-in key,
 * given keys, empty inputs and piecewise enciphering. The index tests build plain records with
 * append_record and encipher them with the built-in key, so parse_index must first undo the
 * cipher. The suffix and pack-number tests pin exact results for fixed names, including Unicode
 * lowercasing cases.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "qdfile.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Takes its argument by value, so the caller's plain bytes stay unchanged for later comparison.
Bytes enciphered(Bytes plain) {
  qdfile::cipher(plain);
  return plain;
}

// One plain record: length byte, name, offset and size little-endian.
void append_record(Bytes& out, std::string_view name, std::uint32_t offset, std::uint32_t size) {
  // The length byte holds only the low 8 bits, so names must stay at 255 bytes or fewer.
  out.push_back(static_cast<std::uint8_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  // Offset and then size are each written lowest byte first, matching what the index reader
  // assembles.
  for (std::uint32_t v : {offset, size})
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

TEST(Cipher, IsItsOwnInverseAndRestartsTheKeyEvery256Bytes) {
  // 300 bytes passes the 256-byte key length, so positions 256 to 299 test the key restart with
  // key[0] to key[43].
  Bytes data(300);
  std::iota(data.begin(), data.end(), 0);
  const Bytes original = data;
  qdfile::cipher(data);
  auto key = qdfile::builtin_key();
  ASSERT_EQ(key.size(), 256u);
  for (std::size_t i = 0; i < data.size(); ++i)
    ASSERT_EQ(data[i], static_cast<std::uint8_t>(original[i] ^ key[i % 256])) << "position " << i;
  EXPECT_NE(data, original);
  // A second pass with the same key must restore the input, because XOR is its own inverse.
  qdfile::cipher(data);
  EXPECT_EQ(data, original);
}

TEST(Cipher, EmptyBufferOrEmptyKeyChangesNothing) {
  Bytes empty;
  qdfile::cipher(empty);
  EXPECT_TRUE(empty.empty());

  Bytes data = bytes_of("unchanged");
  const Bytes no_key;
  // An explicitly given empty key is not replaced by the built-in one; it leaves the data
  // unchanged.
  qdfile::cipher(data, std::span<const std::uint8_t>(no_key));
  EXPECT_EQ(data, bytes_of("unchanged"));
}

// A run enciphered in pieces, cut anywhere (inside the first key length, on
// a key boundary, across several), gives the bytes of the run enciphered whole.
TEST(Cipher, PiecesGiveTheBytesOfTheWholeRun) {
  Bytes run(1000);
  for (std::size_t i = 0; i < run.size(); ++i) run[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const Bytes whole = enciphered(run);
  // A three-byte key sends cipher_at down the byte-at-a-time path only, while the 256-byte
  // built-in key also uses the eight-byte loop.
  const Bytes odd_key = {0x11, 0x22, 0x33};  // not a multiple of eight
  Bytes whole_odd = run;
  qdfile::cipher(whole_odd, std::span<const std::uint8_t>(odd_key));
  // Each list holds the cut points inside the 1000-byte run. {0} makes an empty first piece, 255
  // to 257 fall around a key boundary, and the longer lists give several pieces.
  const std::vector<std::vector<std::size_t>> cuts = {{0}, {1}, {255}, {256}, {257}, {3, 600}, {100, 513, 999}};
  for (const auto& at : cuts) {
    Bytes pieces = run, pieces_odd = run;
    std::size_t begin = 0;
    auto ends = at;
    ends.push_back(run.size());
    for (std::size_t end : ends) {
      std::span<std::uint8_t> piece(pieces.data() + begin, end - begin);
      // Each piece is passed its own start as position, so its key index continues from where the
      // previous piece stopped.
      qdfile::cipher_at(piece, begin);
      qdfile::cipher_at(std::span<std::uint8_t>(pieces_odd.data() + begin, end - begin), begin,
                        std::span<const std::uint8_t>(odd_key));
      begin = end;
    }
    EXPECT_EQ(pieces, whole) << "first cut at " << at.front();
    EXPECT_EQ(pieces_odd, whole_odd) << "first cut at " << at.front();
  }
  // A position beyond 32 bits still counts from the run's first byte.
  Bytes far = {0, 0};
  // (2^32 + 3) % 256 is 3, so two zero bytes become key[3] and key[4]; the position must not be
  // cut to 32 bits first.
  qdfile::cipher_at(far, (std::uint64_t{1} << 32) + 3);
  auto key = qdfile::builtin_key();
  EXPECT_EQ(far, (Bytes{key[3], key[4]}));
}

TEST(Cipher, UsesAGivenKeyCyclically) {
  Bytes data = {0x00, 0x00, 0x00, 0xff};
  const Bytes key = {0x01, 0x02};
  qdfile::cipher(data, std::span<const std::uint8_t>(key));
  // The key repeats after two bytes, so the fourth byte becomes 0xff ^ 0x02 = 0xfd.
  EXPECT_EQ(data, (Bytes{0x01, 0x02, 0x01, 0xfd}));
}

TEST(ParseIndex, ReadsRecordsInFileOrder) {
  Bytes plain;
  // An empty name and a 255-byte name test both extremes of the length byte.
  append_record(plain, "", 7, 0);
  append_record(plain, "maps/a.dds", 1, 0x01020304);
  append_record(plain, std::string(255, 'x'), 0xffffffff, 2);
  Bytes data = enciphered(plain);
  auto result = qdfile::parse_index(data);
  ASSERT_TRUE(std::holds_alternative<std::vector<qdfile::IndexFile>>(result));
  const auto& records = std::get<std::vector<qdfile::IndexFile>>(result);
  ASSERT_EQ(records.size(), 3u);
  // The fourth field, hash_length, equals the name's byte count: 0, 10 and 255.
  EXPECT_EQ(records[0], (qdfile::IndexFile{"", 7, 0, 0}));
  EXPECT_EQ(records[1], (qdfile::IndexFile{"maps/a.dds", 1, 0x01020304, 10}));
  EXPECT_EQ(records[2], (qdfile::IndexFile{std::string(255, 'x'), 0xffffffff, 2, 255}));
  // parse_index leaves the caller's buffer in its deciphered form.
  EXPECT_EQ(data, plain) << "the buffer is left deciphered";
}

TEST(ParseIndex, OffsetIsLittleEndian) {
  // Offset bytes 01 00 00 00 give 1, and size bytes 00 00 00 01 give 0x01000000 = 16777216.
  Bytes plain = {1, 'a', 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  Bytes data = enciphered(plain);
  auto records = std::get<std::vector<qdfile::IndexFile>>(qdfile::parse_index(data));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].offset, 1u);
  EXPECT_EQ(records[0].size, 16777216u);
}

TEST(ParseIndex, Failures) {
  Bytes two_records_and_three_bytes;
  append_record(two_records_and_three_bytes, "a", 0, 1);
  append_record(two_records_and_three_bytes, "bb", 1, 2);
  two_records_and_three_bytes.insert(two_records_and_three_bytes.end(), {0, 0, 0});
  // The length byte 200 asks for 209 bytes, but only 12 are present.
  Bytes long_length_byte = {200, 'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 0};

  struct Case {
    const char* name;
    Bytes plain;
    qdfile::QDError error;
    const char* text;
  };
  // An empty buffer is the only InvalidLength case. Eight zero bytes fail as Unknown because a
  // record with length byte 0 still needs 9 bytes. Two records of 10 and 11 bytes followed by
  // three bytes fail at offset 21, where 9 bytes are needed.
  const Case cases[] = {
      {"empty", {}, qdfile::QDError::InvalidLength, "Invalid buffer or data length"},
      {"eight bytes", Bytes(8, 0), qdfile::QDError::Unknown, "Unknown error"},
      {"two records and three bytes", two_records_and_three_bytes, qdfile::QDError::Unknown, "Unknown error"},
      {"name runs past the end", long_length_byte, qdfile::QDError::Unknown, "Unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = enciphered(c.plain);
    auto result = qdfile::parse_index(data);
    ASSERT_TRUE(std::holds_alternative<qdfile::QDError>(result));
    EXPECT_EQ(std::get<qdfile::QDError>(result), c.error);
    // Also fixes the display text of each error.
    EXPECT_EQ(qdfile::to_string(c.error), c.text);
  }
}

TEST(IsDecrypted, BuiltInAndGivenLists) {
  const std::string_view none[] = {""};
  struct Case {
    std::string_view name;
    bool builtin;
  };
  const Case cases[] = {
      {"texture.dds", true}, {"xdds", true},        {"dds", true},          {"a.cob", true},
      {"a.naf", true},       {"a.nx3", true},       {"a.nfm", true},        {"a.tga", true},
      {"texture.DDS", false}, {"texture.dd", false}, {"texture.dds.x", false}, {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qdfile::is_decrypted(c.name), c.builtin) << c.name;
    // An empty given list is used as given, not replaced by the built-in list, so it matches
    // nothing.
    EXPECT_FALSE(qdfile::is_decrypted(c.name, std::span<const std::string_view>())) << c.name;
  }
  EXPECT_TRUE(qdfile::is_decrypted("anything", std::span<const std::string_view>(none)))
      << "an empty suffix matches every name";
  const std::string_view own[] = {"BIN"};
  // Suffixes compare case-sensitively, so "BIN" is tested with an uppercase name, and the given
  // list replaces the built-in one entirely.
  EXPECT_TRUE(qdfile::is_decrypted("a.BIN", std::span<const std::string_view>(own)));
  EXPECT_FALSE(qdfile::is_decrypted("a.dds", std::span<const std::string_view>(own)));
}

TEST(GetFileNo, KnownVectors) {
  struct Case {
    std::string_view name;
    int pack;
  };
  // The pack is the low three bits of the hash's absolute value, plus one. An empty name hashes to
  // 0, giving pack 1. "a" hashes to 97, and 97 & 7 = 1 gives pack 2. For "test.dds", |h| =
  // 1147922281 ends in binary 001, giving pack 2 where a signed remainder would give 0. For -2^31,
  // the magnitude wraps to itself, and its low bits 0 give pack 1.
  const Case cases[] = {
      {"", 1},
      {"a", 2},
      {"A", 2},
      {"test.dds", 2},  // h = -1147922281: |h| % 8 + 1, not the signed remainder
      {"polygenelubricants", 1},  // h = -2147483648
      {"\xc3\x89", 7},  // É
      {"\xc3\xa9", 7},  // é
      {"TEST.DDS", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(qdfile::get_file_no(c.name), c.pack) << c.name;
}

// The full default mapping, not a per-character table: capital sigma at the
// end of a word becomes final sigma, İ becomes i plus a combining dot.
TEST(GetFileNo, LowercasesWithTheFullUnicodeMapping) {
  // Uppercase omicron, delta, omicron, sigma must lowercase with a final sigma at the word's end,
  // and so match the final-sigma spelling rather than the plain small sigma.
  EXPECT_EQ(qdfile::get_file_no("\xce\x9f\xce\x94\xce\x9f\xce\xa3"),       // ΟΔΟΣ
            qdfile::get_file_no("\xce\xbf\xce\xb4\xce\xbf\xcf\x82"));      // οδος with final ς
  EXPECT_NE(qdfile::get_file_no("\xce\x9f\xce\x94\xce\x9f\xce\xa3"),
            qdfile::get_file_no("\xce\xbf\xce\xb4\xce\xbf\xcf\x83"));      // οδοσ (a plain table's answer)
  // Here the sigma is not at a word's end, so it becomes the plain small sigma.
  EXPECT_EQ(qdfile::get_file_no("\xce\xa3\xce\x91"),                        // ΣΑ
            qdfile::get_file_no("\xcf\x83\xce\xb1"));                       // σα, not final
  EXPECT_EQ(qdfile::get_file_no("\xc4\xb0"), qdfile::get_file_no("i\xcc\x87"));  // İ -> i + U+0307
  EXPECT_NE(qdfile::get_file_no("\xc4\xb0"), qdfile::get_file_no("i"));
  // Ill-formed UTF-8 and a lone sigma must still give a pack from 1 to 8.
  for (std::string_view name : {"a/b.dds", "\xff\xfe", "\xce\xa3"}) {
    const int pack = qdfile::get_file_no(name);
    EXPECT_GE(pack, 1);
    EXPECT_LE(pack, 8);
  }
}

}  // namespace
