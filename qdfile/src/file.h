#pragma once

// The conventions of the game client's data files: the XOR cipher, the record
// format of the data index and the types the packs store in clear. Nothing here
// opens a file or keeps state; every function works on what it is given and
// may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"

namespace qdfile {

// One record of the data index, after deciphering: a length byte L, L name
// bytes, then offset and size as unsigned 32-bit little-endian values.
struct IndexFile {
  std::string entry_hash;  // the L name bytes (normally UTF-8, not checked)
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint8_t hash_length = 0;  // the record's length byte L

  friend bool operator==(const IndexFile&, const IndexFile&) = default;
};

// The built-in 256-byte key table.
[[nodiscard]] std::span<const std::uint8_t> builtin_key();

// XORs every byte at position i with key[i % key.size()], in place. Without a
// key the built-in table is used; an empty key or buffer changes nothing. It is
// its own inverse.
void cipher(std::span<std::uint8_t> data, std::optional<std::span<const std::uint8_t>> key = std::nullopt);

// The same for one piece of a longer run of bytes enciphered in pieces:
// `position` is where the piece begins in the run, so that the key position
// runs on from the run's first byte (key[(position + i) % key.size()]).
// Enciphering a run piece by piece gives the bytes cipher gives for it whole.
void cipher_at(std::span<std::uint8_t> data, std::uint64_t position,
               std::optional<std::span<const std::uint8_t>> key = std::nullopt);

// Deciphers `data` in place (a non-empty buffer is left deciphered whatever the
// outcome) and reads its records in file order.
[[nodiscard]] std::variant<std::vector<IndexFile>, QDError> parse_index(
    std::span<std::uint8_t> data, std::optional<std::span<const std::uint8_t>> key = std::nullopt);

// The same in two steps, for a caller that reads a large index on several
// threads: where each record of a deciphered index begins, in file order
// (Unknown when the last one runs past the end), and the record that begins
// at one of those starts. The records at every start, in file order, are
// what parse_index reads.
[[nodiscard]] std::variant<std::vector<std::size_t>, QDError> index_record_starts(
    std::span<const std::uint8_t> deciphered);
[[nodiscard]] IndexFile index_record_at(std::span<const std::uint8_t> deciphered, std::size_t start);

// The built-in list of suffixes stored in clear: dds, cob, naf, nx3, nfm, tga.
[[nodiscard]] std::span<const std::string_view> builtin_decrypted_suffixes();

// True when `name` ends, byte for byte and case-sensitively, with one of the
// suffixes (the built-in list when none is given).
[[nodiscard]] bool is_decrypted(std::string_view name,
                                std::optional<std::span<const std::string_view>> suffixes = std::nullopt);

}  // namespace qdfile
