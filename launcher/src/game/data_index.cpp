#include "game/data_index.h"

#include "platform/file_ops.h"
#include "platform/utf8.h"

namespace launcher::game {

Result<std::vector<qdfile::IndexFile>> read_data_index(const std::filesystem::path& client_folder) {
  const auto path = client_folder / data_index_name;
  auto bytes = read_whole_file(path);
  if (!bytes) return std::move(bytes).error().prefixed("Failed to read " + display_path(path) + ": ");
  auto parsed = qdfile::parse_index(*bytes);
  if (auto* error = std::get_if<qdfile::QDError>(&parsed))
    return make_error("Failed to parse " + display_path(path) + ": " + std::string(qdfile::to_string(*error)));
  return std::get<std::vector<qdfile::IndexFile>>(std::move(parsed));
}

Result<std::filesystem::path> write_data_index_temp(const std::filesystem::path& client_folder,
                                                    const std::vector<qdfile::IndexFile>& records) {
  const auto path = client_folder / data_index_temp_name;
  std::size_t total = 0;
  for (const auto& record : records) {
    if (record.entry_hash.size() > 255)
      return make_error("data.000 entry hash is too long: " + std::to_string(record.entry_hash.size()) + " bytes");
    total += record.entry_hash.size() + 9;
  }
  Bytes plain;
  plain.reserve(total);
  for (const auto& record : records) {
    plain.push_back(static_cast<std::uint8_t>(record.entry_hash.size()));
    plain.insert(plain.end(), record.entry_hash.begin(), record.entry_hash.end());
    for (std::uint32_t value : {record.offset, record.size})
      for (int shift = 0; shift < 32; shift += 8) plain.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  qdfile::cipher(plain);
  if (auto written = write_file_synced(path, plain); !written)
    return std::move(written).error().prefixed("Failed to write temporary data.000 " + display_path(path) + ": ");
  return path;
}

std::string entry_hash_string(std::string_view entry_hash) { return utf8_lossy(entry_hash); }

}  // namespace launcher::game
