#pragma once

// Decoding of a zstd stream: default decoder parameters, no dictionary,
// several frames one after another decoded as one content, a frame whose
// window exceeds the library's default limit refused.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "game/byte_buffer.h"
#include "platform/result.h"

namespace launcher::game {

struct DecodedStream {
  ByteBuffer content;     // at most `limit` bytes (empty when they went to a sink)
  std::uint64_t size = 0;  // the bytes decoded, at most `limit`
  bool exceeded = false;  // the stream holds more than `limit` bytes; decoding stopped there
};

// Decodes a stream fed piece by piece, as it arrives, into memory. It stops
// as soon as the output would grow past `limit` bytes, and stops at the first
// fault of the stream; either is kept for finish(), so that a caller can look
// at the pieces as a whole first.
class ZstdDecoder {
 public:
  // Takes the decoded bytes, piece by piece in order, in place of memory.
  using Sink = std::function<void(std::string_view)>;

  explicit ZstdDecoder(std::uint64_t limit);
  // The content goes to `sink` as it is decoded, through a buffer of 1 MiB,
  // so that memory does not grow with it.
  ZstdDecoder(std::uint64_t limit, Sink sink);
  ~ZstdDecoder();
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  void feed(std::string_view piece);

  // After the last piece: the content, or the decoder's description of a
  // broken stream (also of one that ends inside a frame).
  Result<DecodedStream> finish();

 private:
  struct Context;
  void run(std::string_view input, bool at_end);

  std::unique_ptr<Context> ctx_;
  std::uint64_t limit_;
  Sink sink_;
  ByteBuffer piece_;  // the sink's buffer
  DecodedStream out_;
  std::size_t pending_ = 0;  // 0 at a frame boundary, else what the frame still wants
  std::optional<Error> fault_;
};

// Decodes a whole stream held in memory.
Result<DecodedStream> decode_zstd(std::string_view compressed, std::uint64_t limit);

}  // namespace launcher::game
