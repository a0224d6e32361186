#include "game/zstd_decode.h"

#include <zstd.h>

#include <algorithm>
#include <memory>

namespace launcher::game {
namespace {

struct FreeContext {
  void operator()(ZSTD_DCtx* ctx) const noexcept { ZSTD_freeDCtx(ctx); }
};

constexpr std::size_t min_growth = 1 << 20;

}  // namespace

Result<DecodedStream> decode_zstd(std::string_view compressed, std::uint64_t limit) {
  std::unique_ptr<ZSTD_DCtx, FreeContext> ctx(ZSTD_createDCtx());
  if (!ctx) return make_error("cannot create a zstd decoder");

  DecodedStream out;
  // The announced size is the whole need; when that much cannot be had the
  // buffer grows as the content comes.
  out.content.try_reserve(static_cast<std::size_t>(limit));

  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  std::size_t pending = 0;  // 0 at a frame boundary, else what the frame still wants
  char probe[64];
  for (;;) {
    bool input_done = in.pos == in.size;
    if (input_done && pending == 0) break;

    // Past the limit, decode into a scratch buffer only to learn whether the
    // stream really holds more.
    bool probing = out.content.size() >= limit;
    ZSTD_outBuffer target{probe, sizeof probe, 0};
    if (!probing) {
      std::size_t allowed = static_cast<std::size_t>(limit - out.content.size());
      if (out.content.room() == 0) {
        try {
          out.content.ensure_room(std::min(allowed, std::max(out.content.size(), min_growth)));
        } catch (const std::bad_alloc&) {
          return make_error("not enough memory for the decoded content");
        }
      }
      target = ZSTD_outBuffer{out.content.tail(), std::min(out.content.room(), allowed), 0};
    }

    std::size_t consumed_before = in.pos;
    std::size_t result = ZSTD_decompressStream(ctx.get(), &target, &in);
    if (ZSTD_isError(result)) return make_error(ZSTD_getErrorName(result));
    if (probing) {
      if (target.pos > 0) {
        out.exceeded = true;
        return out;
      }
    } else {
      out.content.commit(target.pos);
    }
    pending = result;
    if (input_done && target.pos == 0 && in.pos == consumed_before)
      return make_error("the stream ends inside a frame");
  }
  return out;
}

}  // namespace launcher::game
