#pragma once

// The old bytes of the entries a patch overwrites in place in a data pack,
// kept in a file beside the pack ("data.00N.patch.old") until the pack is
// flushed: a write that fails part way is undone from it at once, one that a
// kill cuts short by the next run (recover_client_folder, folder_commit.h).
//
// The file is a run of records, one for each range of the pack about to be
// overwritten, in the order the ranges are written:
//   bytes  0..7   the magic "QDOLD001"
//   bytes  8..15  the range's offset in the pack, 64-bit little-endian
//   bytes 16..23  the range's size N, 64-bit little-endian
//   bytes 24..    the N old bytes
// The old bytes are copied file to file by the kernel, so that no entry's old
// bytes are ever held in memory. All records of a pack are written, then the
// file is flushed and then the folder, before any of its entries is touched:
// a file that ends inside a record (or a record without the magic) was being
// written when the run was killed, so the records before it are all there is
// to put back. Two records may cover the same bytes; the later one holds
// what the earlier write left there, so the records go back last first and
// the bytes from before the whole write are the ones that stay.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_ops.h"
#include "platform/result.h"

namespace launcher::game {

// The writer, for one pack while the patch application writes it.
class InPlaceAside {
 public:
  // A range of the pack about to be overwritten.
  struct Range {
    std::uint64_t offset;
    std::uint32_t size;
  };

  InPlaceAside(const std::filesystem::path& folder, const std::string& pack_name);

  // Copies every range of the pack aside, then flushes the file and the
  // folder (which now names it) once. Answers, for each range, whether it
  // was kept: not when the pack does not hold all of it (those bytes cannot
  // be read back whole anyway). `pack_text` is the pack's path as displayed.
  Result<std::vector<bool>> keep(int pack_fd, const std::string& pack_text, const std::vector<Range>& ranges);

  // Best effort, after a write over the kept range `i` failed: its old bytes
  // go back, so that the entry still reads whole.
  void put_back(int pack_fd, std::size_t i, const Range& range);

  // Once the pack is flushed the old bytes are of no use. While the file
  // stays, the next run puts them back, which is right only while data.000
  // is the old one: a file that cannot be deleted fails the application.
  Result<void> drop();

 private:
  std::filesystem::path folder_;
  std::filesystem::path path_;
  std::optional<File> file_;
  std::vector<std::uint64_t> starts_;  // where each range's old bytes lie in the file
};

// The reader, at the next run: puts every complete record of the pack's file
// back into the pack, the last record first, flushes the pack and deletes the
// file. The file must exist.
Result<void> restore_inplace_aside(const std::filesystem::path& folder, const std::string& pack_name);

}  // namespace launcher::game
