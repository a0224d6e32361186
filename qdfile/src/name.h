#pragma once

// Which of the eight data packs holds an entry.

#include <cstdint>
#include <string_view>

namespace qdfile {

// The pack number (1 to 8) of the entry `name` (UTF-8; ill-formed sequences
// count as U+FFFD): a 31-multiplier hash over the UTF-8 bytes of the name
// lowercased with the full Unicode default mapping, its wrapping absolute
// value, lowest three bits plus one.
[[nodiscard]] std::uint8_t get_file_no(std::string_view name);

}  // namespace qdfile
