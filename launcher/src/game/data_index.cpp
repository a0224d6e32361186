/*
 * Reads data.000 into its records and writes new records back as an enciphered temporary file.
 * Small indexes go through qdfile::parse_index in one piece. Larger ones are deciphered in place,
 * their record starts are found, and records are built in parallel slices into a vector sized
 * beforehand. Writing lays out each record as a length byte, then the entry hash, then offset and
 * size as 32-bit little-endian values; it enciphers the whole buffer and flushes it.
 */
#include "game/data_index.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/file_ops.h"
#include "platform/tasks.h"
#include "platform/utf8.h"

namespace launcher::game {

Result<std::vector<qdfile::IndexFile>> read_data_index(const std::filesystem::path& client_folder) {
  const auto path = client_folder / data_index_name;
  auto bytes = read_whole_file(path);
  if (!bytes) return std::move(bytes).error().prefixed("Failed to read " + display_path(path) + ": ");
  const auto parse_failed = [&](qdfile::QDError error) {
    return make_error("Failed to parse " + display_path(path) + ": " + std::string(qdfile::to_string(error)));
  };
  // A large index (a big client's holds a few hundred thousand records) is
  // read in slices on several threads; most of the work is in making each
  // record's name.
  constexpr std::size_t parallel_bytes = std::size_t{1} << 20;
  // Under 1 MiB (1,048,576 bytes) the whole parse runs on this thread.
  if (bytes->size() < parallel_bytes) {
    auto parsed = qdfile::parse_index(*bytes);
    if (auto* error = std::get_if<qdfile::QDError>(&parsed)) return parse_failed(*error);
    return std::get<std::vector<qdfile::IndexFile>>(std::move(parsed));
  }
  // The same cipher call enciphers on write, so here it deciphers in place; the record starts and
  // records are then read from the plain bytes.
  qdfile::cipher(*bytes);
  auto found = qdfile::index_record_starts(*bytes);
  if (auto* error = std::get_if<qdfile::QDError>(&found)) return parse_failed(*error);
  const auto& starts = std::get<std::vector<std::size_t>>(found);
  std::vector<qdfile::IndexFile> records(starts.size());
  // For example, 300,000 records make (300000 + 16383) / 16384 = 19 slices; the last one holds
  // 5,088 records.
  constexpr std::size_t slice = 16384;
  std::mutex failure_mutex;
  std::optional<Error> failure;
  tasks::parallel_for(
      (starts.size() + slice - 1) / slice, std::max(1u, std::thread::hardware_concurrency()),
      [&](std::size_t s) {
        for (std::size_t i = s * slice; i < std::min(starts.size(), (s + 1) * slice); ++i)
          records[i] = qdfile::index_record_at(*bytes, starts[i]);
      },
      [&](std::size_t, const std::string& text) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = make_error("Failed to read " + display_path(path) + ": " + text);
      });
  if (failure) return std::move(*failure);
  return records;
}

Result<std::filesystem::path> write_data_index_temp(const std::filesystem::path& client_folder,
                                                    const std::vector<qdfile::IndexFile>& records) {
  const auto path = client_folder / data_index_temp_name;
  std::size_t total = 0;
  for (const auto& record : records) {
    // The length is stored in a single byte, so a hash over 255 bytes cannot be written.
    if (record.entry_hash.size() > 255)
      return make_error("data.000 entry hash is too long: " + std::to_string(record.entry_hash.size()) + " bytes");
    // Each record takes 1 length byte, the hash, and 4 + 4 bytes for offset and size: a 10-byte
    // hash takes 19 bytes.
    total += record.entry_hash.size() + 9;
  }
  Bytes plain;
  plain.reserve(total);
  for (const auto& record : records) {
    plain.push_back(static_cast<std::uint8_t>(record.entry_hash.size()));
    plain.insert(plain.end(), record.entry_hash.begin(), record.entry_hash.end());
    // The lowest byte goes first: 0x01020304 is written as 04 03 02 01.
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
