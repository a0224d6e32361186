// parse_index on any data.000: records it reads, written back by the
// launcher, give the same bytes again.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <variant>
#include <vector>

#include "file.h"
#include "fuzz_folder.h"
#include "game/data_index.h"
#include "platform/file_ops.h"

// Any input that parse_index accepts must come back byte for byte after the launcher writes its
// records to a temporary file; inputs it rejects end the run quietly with 0.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  auto parsed = qdfile::parse_index(bytes);
  auto* records = std::get_if<std::vector<qdfile::IndexFile>>(&parsed);
  if (!records) return 0;
  // The hash_length of each accepted record must equal the size of its entry_hash, or the run
  // aborts.
  for (const auto& record : *records)
    if (record.hash_length != record.entry_hash.size()) std::abort();

  auto written = launcher::game::write_data_index_temp(fuzz_folder(), *records);
  if (!written) {
    std::fprintf(stderr, "write-back failed: %s\n", written.error().message.c_str());
    std::abort();
  }
  auto back = launcher::read_whole_file(*written);
  // The file read back is compared with the raw input, not with a fresh parse of it, so any change
  // in byte layout counts as a difference.
  if (!back || *back != std::vector<std::uint8_t>(data, data + size)) {
    std::fprintf(stderr, "the written data index differs from the one read\n");
    std::abort();
  }
  return 0;
}
