#pragma once

// Which of the eight data packs holds an entry.

#include <cstdint>
#include <string_view>

namespace qdfile {

// How many data packs there are. The pack number is taken from the low bits
// of a hash, so the count is a power of two.
inline constexpr unsigned pack_count = 8;
static_assert((pack_count & (pack_count - 1)) == 0, "the pack number is a mask of the hash");

// The pack number (1 to pack_count) of the entry `name` (UTF-8; ill-formed sequences
// count as U+FFFD): a 31-multiplier hash over the UTF-8 bytes of the name
// lowercased with the full Unicode default mapping, its wrapping absolute
// value, lowest three bits plus one.
[[nodiscard]] std::uint8_t get_file_no(std::string_view name);

}  // namespace qdfile
