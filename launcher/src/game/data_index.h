#pragma once

// The data index "data.000" of a client folder: read whole, and its new
// content written to "data.000.patch.tmp" beside it. Putting the temporary
// file in place is the replacement's work (replace.h).

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "file.h"
#include "game/client_folder_names.h"
#include "platform/result.h"

namespace launcher::game {

// The largest offset and length a record of data.000 can hold: its fields are
// 32 bits wide.
inline constexpr std::uint64_t index_limit = std::numeric_limits<std::uint32_t>::max();

// The records of data.000, in file order.
Result<std::vector<qdfile::IndexFile>> read_data_index(const std::filesystem::path& client_folder);

// Writes the records, enciphered, to data.000.patch.tmp (created or
// truncated, flushed to stable storage) and answers its path. The length byte
// of each record is taken from its entry hash.
Result<std::filesystem::path> write_data_index_temp(const std::filesystem::path& client_folder,
                                                    const std::vector<qdfile::IndexFile>& records);

// An entry hash as text: UTF-8 with each ill-formed sequence replaced by U+FFFD.
std::string entry_hash_string(std::string_view entry_hash);

}  // namespace launcher::game
