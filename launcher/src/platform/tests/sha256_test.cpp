/*
 * Checks the hex SHA-256 helpers against each other: the digest of a byte string, of a file on
 * disk and of a stream fed in pieces must all agree. File failures must name the file and give the
 * system's reason. The Sha256File fixture writes its files into a fresh temporary folder.
 */
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <fstream>

#include "file_fixture.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

class Sha256File : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    launcher::testing::write_text(p, bytes);
    return p;
  }
  launcher::testing::TempDir temp_{"sha256-test-"};
  fs::path dir_ = temp_.path();
};

TEST(Sha256Bytes, KnownDigests) {
  EXPECT_EQ(sha256_bytes_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_bytes_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A string holding a NUL must still give the full 64 hex digits of a 32-byte digest.
  EXPECT_EQ(sha256_bytes_hex(std::string("\0\xff", 2)).size(), 64u);
}

TEST_F(Sha256File, SameDigestAsTheBytesAcrossBlockBoundaries) {
  // Sizes sit just below, at and just above 65536, plus an empty and a larger file. Each byte is
  // i*31+7 cut to a char, so the content is not uniform.
  for (std::size_t size : {std::size_t{0}, std::size_t{65535}, std::size_t{65536}, std::size_t{65537}, std::size_t{200000}}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + 7);
    auto digest = sha256_file_hex(write("f" + std::to_string(size), bytes), "file");
    ASSERT_TRUE(digest.ok()) << digest.error().message;
    EXPECT_EQ(digest.value(), sha256_bytes_hex(bytes)) << size;
  }
}

TEST_F(Sha256File, FailureTextsNameTheFile) {
  const fs::path missing = dir_ / "SFrame.exe";
  auto r = sha256_file_hex(missing, "client executable");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Failed to open client executable " + missing.string() + ": No such file or directory");
  // A folder opens but cannot be read.
  auto folder = sha256_file_hex(dir_, "data file");
  ASSERT_FALSE(folder.ok());
  // The folder opens but cannot be read, so the message says "read" rather than "open".
  EXPECT_EQ(folder.error().message, "Failed to read data file " + dir_.string() + ": Is a directory");
  // A name that is not UTF-8 is shown with U+FFFD.
  auto odd = sha256_file_hex(dir_ / "bad\xff.exe", "file");
  ASSERT_FALSE(odd.ok());
  EXPECT_NE(odd.error().message.find("bad\xEF\xBF\xBD.exe"), std::string::npos);
}

TEST(Sha256Stream, PiecesGiveTheDigestOfTheWhole) {
  const std::string whole = "The quick brown fox jumps over the lazy dog" + std::string(70000, 'x');
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}, whole.size()}) {
    Sha256Stream stream;
    // substr clamps the last piece to what remains, so an uneven size such as 7 still covers the
    // text exactly once.
    for (std::size_t at = 0; at < whole.size(); at += piece) stream.update(std::string_view(whole).substr(at, piece));
    EXPECT_EQ(stream.finish_hex(), sha256_bytes_hex(whole)) << piece;
  }
  Sha256Stream empty;
  EXPECT_EQ(empty.finish_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace launcher
