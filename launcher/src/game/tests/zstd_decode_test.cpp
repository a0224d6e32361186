/*
 * Checks the zstd decoder both ways it delivers content: held in memory by decode_zstd, and passed
 * piece by piece to a sink. Streams from the fake game site and hand-made frames are decoded under
 * byte limits, in various piece sizes and truncated or broken forms. Each run compares the
 * content, the size, the exceeded flag and the exact error text.
 */
#include "game/zstd_decode.h"

#include <gtest/gtest.h>

#include <string>

#include "game_site.h"

namespace {

using launcher::game::decode_zstd;
using launcher::testing::FakeGameSite;

// A hand-made frame: no content size, a window of 2^window_log bytes and one
// last raw block holding `text`.
std::string raw_frame(int window_log, const std::string& text) {
  std::string frame("\x28\xb5\x2f\xfd", 4);
  frame += '\0';                                          // frame header descriptor: nothing optional
  // The window exponent sits above three mantissa bits left at zero: window_log 20 gives (20 - 10)
  // << 3 = 80.
  frame += static_cast<char>((window_log - 10) << 3);     // window descriptor
  // The size sits above the type bits, type 0 marks a raw block and the low bit marks the last
  // block; for "hello", 5 << 3 | 1 = 41, written below as three little-endian bytes 41, 0, 0.
  unsigned block = static_cast<unsigned>(text.size()) << 3 | 1;  // raw, last
  frame += static_cast<char>(block & 0xff);
  frame += static_cast<char>((block >> 8) & 0xff);
  frame += static_cast<char>((block >> 16) & 0xff);
  return frame + text;
}

// Each case runs twice, through decode_zstd and through a sink decoder, and both must agree. A
// limit equal to the content size is not exceeded; one byte less keeps that many bytes and sets
// exceeded. The 3 MiB of noise is more than the sink's 1 MiB buffer holds, so the sink is called
// more than once.
TEST(ZstdDecode, DecodesWhatFitsTheLimit) {
  std::string content = FakeGameSite::noise(200000, 7) + std::string(300000, 'a');
  const std::string big = FakeGameSite::noise(3 << 20, 8);
  struct Case {
    const char* name;
    std::string stream;
    std::uint64_t limit;
    std::string expected;
    bool exceeded;
  } cases[] = {
      {"one frame", FakeGameSite::zstd_compress(content, 1), content.size(), content, false},
      {"several frames are one content", FakeGameSite::zstd_compress(content, 3), content.size(), content, false},
      {"a frame of nothing", FakeGameSite::zstd_compress("", 1), 0, "", false},
      {"no input at all", "", 0, "", false},
      {"less than the limit", FakeGameSite::zstd_compress("abc", 1), 10, "abc", false},
      {"one byte over the limit", FakeGameSite::zstd_compress(content, 2), content.size() - 1,
       content.substr(0, content.size() - 1), true},
      {"anything over a limit of zero", FakeGameSite::zstd_compress("x", 1), 0, "", true},
      {"a window the default limit allows", raw_frame(20, "hello"), 5, "hello", false},
      {"a limit no memory can hold: the buffer grows instead", FakeGameSite::zstd_compress(content, 2),
       std::uint64_t{1} << 62, content, false},
      {"more than one piece of the sink", FakeGameSite::zstd_compress(content + big, 2), content.size() + big.size(),
       content + big, false},
  };
  for (const auto& c : cases) {
    auto decoded = decode_zstd(c.stream, c.limit);
    ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error().message;
    EXPECT_EQ(decoded->exceeded, c.exceeded) << c.name;
    EXPECT_EQ(decoded->content.view(), c.expected) << c.name;
    EXPECT_EQ(decoded->size, c.expected.size()) << c.name;
    // The same through a sink, with nothing held.
    std::string sunk;
    launcher::game::ZstdDecoder decoder(c.limit, [&](std::string_view bytes) { sunk += bytes; });
    decoder.feed(c.stream);
    auto streamed = decoder.finish();
    ASSERT_TRUE(streamed.ok()) << c.name << ": " << streamed.error().message;
    EXPECT_EQ(streamed->exceeded, c.exceeded) << c.name;
    EXPECT_TRUE(sunk == c.expected) << c.name;
    EXPECT_EQ(streamed->size, c.expected.size()) << c.name;
    // With a sink nothing is kept in content, yet size still counts every byte delivered.
    EXPECT_EQ(streamed->content.size(), 0u) << c.name;
  }
}

TEST(ZstdDecode, PiecesAsTheyArriveDecodeLikeTheWhole) {
  std::string content = FakeGameSite::noise(100000, 4) + std::string(100000, 'q');
  std::string stream = FakeGameSite::zstd_compress(content, 3);
  auto fed = [&](std::size_t piece, std::size_t length, std::uint64_t limit) {
    launcher::game::ZstdDecoder decoder(limit);
    // Each feed takes at most `piece` bytes of the first `length`; with piece 7 the last feed gets
    // what is left.
    for (std::size_t at = 0; at < length; at += piece) decoder.feed(std::string_view(stream).substr(at, std::min(piece, length - at)));
    return decoder.finish();
  };
  for (std::size_t piece : {1u, 7u, 4096u, 1u << 20}) {
    auto whole = fed(piece, stream.size(), content.size());
    ASSERT_TRUE(whole.ok()) << piece << ": " << whole.error().message;
    EXPECT_EQ(whole->content.view(), content) << piece;
    EXPECT_FALSE(whole->exceeded) << piece;

    auto over = fed(piece, stream.size(), content.size() - 1);
    ASSERT_TRUE(over.ok()) << piece;
    EXPECT_TRUE(over->exceeded) << piece;

    // Dropping the last three bytes leaves the final frame unfinished, which only finish() can
    // report, since mid-stream the decoder waits for more input.
    auto cut = fed(piece, stream.size() - 3, content.size());
    ASSERT_FALSE(cut.ok()) << piece;
    EXPECT_EQ(cut.error().message, "the stream ends inside a frame") << piece;
  }
}

TEST(ZstdDecode, StopsDecodingABombAtTheLimit) {
  // 32 MiB of zeros compress to a few kilobytes; only the limit is decoded.
  std::string bomb = FakeGameSite::zstd_compress(std::string(32u << 20, '\0'), 1);
  auto decoded = decode_zstd(bomb, 1000);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  EXPECT_TRUE(decoded->exceeded);
  EXPECT_EQ(decoded->content.size(), 1000u);
  // A capacity of at most 1000 shows the buffer was reserved to the limit and never grown past it,
  // while the rest of the stream is only probed.
  EXPECT_LE(decoded->content.capacity(), 1000u);
}

TEST(ZstdDecode, RefusesBrokenStreams) {
  std::string good = FakeGameSite::zstd_compress(FakeGameSite::noise(5000, 3), 1);
  struct Case {
    const char* name;
    std::string stream;
    std::string error;
  } cases[] = {
      {"not zstd", "plain text, not a stream", "Unknown frame descriptor"},
      {"cut inside a frame", good.substr(0, good.size() - 10), "the stream ends inside a frame"},
      {"a window past the default limit", raw_frame(28, "hello"), "Frame requires too much memory for decoding"},
      {"a good frame followed by junk", good + "junk", "Unknown frame descriptor"},
  };
  for (const auto& c : cases) {
    // The messages other than the truncation one are the library's own error names, passed through
    // unchanged.
    auto decoded = decode_zstd(c.stream, 1 << 20);
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded.error().message, c.error) << c.name;
  }
}

}  // namespace
