/*
 * Finds compiled-in page assets by path in the generated table, and decodes their brotli bytes
 * from the shared blob on request.
 */
#include "lib/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace launcher::assets {

std::span<const Entry> entries() { return {kEntries, kEntryCount}; }

const Entry* find(std::string_view path) {
  auto all = entries();
  // The binary search is correct only while the table stays sorted by the same byte-wise
  // comparison of paths.
  auto it = std::lower_bound(all.begin(), all.end(), path,
                             [](const Entry& e, std::string_view p) { return std::string_view(e.path) < p; });
  if (it == all.end() || std::string_view(it->path) != path) return nullptr;
  return &*it;
}

Result<std::string> decode(const Entry& entry) {
  std::string out(entry.size, '\0');
  size_t decoded = out.size();
  BrotliDecoderResult r = BrotliDecoderDecompress(entry.compressed_size, kBlob + entry.offset, &decoded,
                                                  reinterpret_cast<uint8_t*>(out.data()));
  // A result of any length other than the recorded size also counts as a failure.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.size) {
    return make_error(std::string("Failed to decode page asset ") + entry.path);
  }
  return out;
}

}  // namespace launcher::assets
