#include "game/zstd_decode.h"

#include <zstd.h>

#include <algorithm>

namespace launcher::game {
namespace {

constexpr std::size_t min_growth = 1 << 20;

}  // namespace

struct ZstdDecoder::Context {
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  ~Context() { ZSTD_freeDCtx(dctx); }
};

ZstdDecoder::ZstdDecoder(std::uint64_t limit) : ctx_(std::make_unique<Context>()), limit_(limit) {
  if (ctx_->dctx == nullptr) fault_ = make_error("cannot create a zstd decoder");
  // The announced size is the whole need; when that much cannot be had the
  // buffer grows as the content comes.
  out_.content.try_reserve(static_cast<std::size_t>(limit));
}

ZstdDecoder::ZstdDecoder(std::uint64_t limit, Sink sink)
    : ctx_(std::make_unique<Context>()), limit_(limit), sink_(std::move(sink)) {
  if (ctx_->dctx == nullptr) fault_ = make_error("cannot create a zstd decoder");
  if (!piece_.try_reserve(min_growth)) fault_ = make_error("not enough memory for the decoded content");
}

ZstdDecoder::~ZstdDecoder() = default;

void ZstdDecoder::feed(std::string_view piece) { run(piece, false); }

Result<DecodedStream> ZstdDecoder::finish() {
  run({}, true);
  if (fault_) return *fault_;
  return std::move(out_);
}

void ZstdDecoder::run(std::string_view input, bool at_end) {
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  char probe[64];
  while (!fault_ && !out_.exceeded) {
    bool input_done = in.pos == in.size;
    // Mid-stream, wait for the next piece once this one is used up: with room
    // in the output the decoder has flushed all it could. At the end, go on
    // until the last frame is complete.
    if (input_done && (!at_end || pending_ == 0)) return;

    // Past the limit, decode into a scratch buffer only to learn whether the
    // stream really holds more.
    bool probing = out_.size >= limit_;
    ZSTD_outBuffer target{probe, sizeof probe, 0};
    if (!probing && sink_) {
      const auto allowed = static_cast<std::size_t>(std::min<std::uint64_t>(limit_ - out_.size, piece_.capacity()));
      target = ZSTD_outBuffer{piece_.tail(), allowed, 0};
    } else if (!probing) {
      std::size_t allowed = static_cast<std::size_t>(limit_ - out_.content.size());
      if (out_.content.room() == 0) {
        try {
          out_.content.ensure_room(std::min(allowed, std::max(out_.content.size(), min_growth)));
        } catch (const std::bad_alloc&) {
          fault_ = make_error("not enough memory for the decoded content");
          return;
        }
      }
      target = ZSTD_outBuffer{out_.content.tail(), std::min(out_.content.room(), allowed), 0};
    }

    std::size_t consumed_before = in.pos;
    std::size_t result = ZSTD_decompressStream(ctx_->dctx, &target, &in);
    if (ZSTD_isError(result)) {
      fault_ = make_error(ZSTD_getErrorName(result));
      return;
    }
    if (probing) {
      out_.exceeded = target.pos > 0;
    } else {
      if (sink_ && target.pos > 0) sink_({piece_.tail(), target.pos});
      else out_.content.commit(target.pos);
      out_.size += target.pos;
    }
    pending_ = result;
    if (input_done && target.pos == 0 && in.pos == consumed_before) fault_ = make_error("the stream ends inside a frame");
  }
}

Result<DecodedStream> decode_zstd(std::string_view compressed, std::uint64_t limit) {
  ZstdDecoder decoder(limit);
  decoder.feed(compressed);
  return decoder.finish();
}

}  // namespace launcher::game
