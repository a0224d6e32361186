/*
 * Implements the XOR cipher over a repeating key, the reading of a deciphered data index into
 * records, and the check for names of types kept in clear. parse_index runs cipher over the
 * caller's buffer in place. index_record_starts then walks the length bytes to find and bound
 * every record, and index_record_at decodes each one. index_record_at does no bounds checks of its
 * own, so its starts must come from index_record_starts on the same bytes. cipher is cipher_at
 * from position 0, and neither keeps state between calls.
 */
#include "file.h"

#include <array>
#include <cstring>

namespace qdfile {

namespace {

constexpr std::array<std::uint8_t, 256> key_table = {
#if defined(QDFILE_CUSTOM_KEY_TABLE)
#include "custom_key_table.inc"
#else
#include "key_table.inc"
#endif
};

constexpr std::array<std::string_view, 6> decrypted_suffixes = {"dds", "cob", "naf", "nx3", "nfm", "tga"};

// Assembles four bytes with the lowest first, so the result is the same on any host byte order.
std::uint32_t read_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace

std::span<const std::uint8_t> builtin_key() { return key_table; }

void cipher(std::span<std::uint8_t> data, std::optional<std::span<const std::uint8_t>> key) {
  cipher_at(data, 0, key);
}

void cipher_at(std::span<std::uint8_t> data, std::uint64_t position,
               std::optional<std::span<const std::uint8_t>> key) {
  std::span<const std::uint8_t> k = key ? *key : builtin_key();
  if (data.empty() || k.empty()) return;
  const std::size_t m = k.size();
  std::size_t i = 0;
  // j is the key index of the first byte; for example, a 256-byte key with position 300 starts at
  // key[44].
  std::size_t j = static_cast<std::size_t>(position % m);
  // Up to the next start of the key one byte at a time, then whole key
  // lengths (eight bytes at a time when the key length allows), then the
  // rest; the key position restarts at 0 every key length either way.
  for (; j != 0 && i < data.size(); ++i) {
    data[i] ^= k[j];
    if (++j == m) j = 0;
  }
  // From key index 0, a whole key length is XORed eight bytes at a time. Data and key words are
  // loaded the same way and XOR works bytewise, so host byte order cannot change the result. Key
  // lengths that are not a multiple of eight go to the byte loop instead.
  if (m % 8 == 0) {
    for (; data.size() - i >= m; i += m)
      for (std::size_t b = 0; b < m; b += 8) {
        std::uint64_t word, key_word;
        std::memcpy(&word, data.data() + i + b, 8);
        std::memcpy(&key_word, k.data() + b, 8);
        word ^= key_word;
        std::memcpy(data.data() + i + b, &word, 8);
      }
  }
  for (; i < data.size(); ++i) {
    data[i] ^= k[j];
    if (++j == m) j = 0;
  }
}

std::variant<std::vector<std::size_t>, QDError> index_record_starts(std::span<const std::uint8_t> deciphered) {
  std::size_t count = 0;
  // The first pass only counts records to size the vector. Each record is its length byte L, L
  // name bytes and 8 bytes of offset and size, so the next one starts L + 9 further on.
  for (std::size_t at = 0; at < deciphered.size(); at += std::size_t{deciphered[at]} + 9) ++count;
  std::vector<std::size_t> starts;
  starts.reserve(count);
  for (std::size_t cursor = 0; cursor < deciphered.size(); cursor += std::size_t{deciphered[cursor]} + 9) {
    // A record must end inside the buffer: with 12 bytes and a length byte of 200, 0 + 200 + 9 >
    // 12 gives Unknown. A short fragment after good records fails the same way.
    if (cursor + deciphered[cursor] + 9 > deciphered.size()) return QDError::Unknown;
    starts.push_back(cursor);
  }
  return starts;
}

IndexFile index_record_at(std::span<const std::uint8_t> deciphered, std::size_t start) {
  // start must be one returned by index_record_starts for these bytes, which guarantees L + 9
  // bytes from it.
  const std::size_t length = deciphered[start];
  const auto* p = deciphered.data() + start + 1;
  IndexFile record;
  record.entry_hash.assign(reinterpret_cast<const char*>(p), length);
  record.offset = read_le32(p + length);
  record.size = read_le32(p + length + 4);
  record.hash_length = static_cast<std::uint8_t>(length);
  return record;
}

std::variant<std::vector<IndexFile>, QDError> parse_index(std::span<std::uint8_t> data,
                                                          std::optional<std::span<const std::uint8_t>> key) {
  // Only an empty buffer is refused before deciphering; every later failure leaves the buffer
  // already XORed.
  if (data.empty()) return QDError::InvalidLength;
  cipher(data, key);
  auto starts = index_record_starts(data);
  if (auto* error = std::get_if<QDError>(&starts)) return *error;
  std::vector<IndexFile> records;
  records.reserve(std::get<std::vector<std::size_t>>(starts).size());
  for (const std::size_t start : std::get<std::vector<std::size_t>>(starts))
    records.push_back(index_record_at(data, start));
  return records;
}

std::span<const std::string_view> builtin_decrypted_suffixes() { return decrypted_suffixes; }

bool is_decrypted(std::string_view name, std::optional<std::span<const std::string_view>> suffixes) {
  // A given empty list matches no name, while an empty suffix inside a list matches every name,
  // since every name ends with "".
  for (std::string_view suffix : suffixes ? *suffixes : builtin_decrypted_suffixes()) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

}  // namespace qdfile
