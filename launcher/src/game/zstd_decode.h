#pragma once

// One-shot decoding of a zstd stream held in memory: default decoder
// parameters, no dictionary, several frames one after another decoded as one
// content, a frame whose window exceeds the library's default limit refused.

#include <cstdint>
#include <string_view>

#include "game/byte_buffer.h"
#include "platform/result.h"

namespace launcher::game {

struct DecodedStream {
  ByteBuffer content;  // at most `limit` bytes
  bool exceeded = false;  // the stream holds more than `limit` bytes; decoding stopped there
};

// Decodes `compressed`, stopping as soon as the output would grow past
// `limit` bytes. Fails with the decoder's description of a broken stream.
Result<DecodedStream> decode_zstd(std::string_view compressed, std::uint64_t limit);

}  // namespace launcher::game
