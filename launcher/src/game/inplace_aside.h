#pragma once

// What a patch changes in a data pack, kept in a file beside the pack
// ("data.00N.patch.old") from before the pack is touched until data.000 no
// longer needs it: the pack's length before the command and the old bytes of
// the entries overwritten in place. As long as data.000 is the old one, the
// pack must go back to what it was, and the file says how: a command that
// fails before its commit puts the pack back at once (undo), one that a kill
// or a second fault cut short is put back by the next run
// (recover_client_folder, folder_commit.h). Once the commit has put the new
// index in place, the commit's clean-up deletes the file; nothing else does,
// save an undo that put every byte back and flushed the pack.
//
// The file is a run of records of a 24-byte header and a body:
//   bytes  0..7   the magic: "QDLEN001" for the pack's length, "QDOLD001"
//                 for a range of old bytes
//   bytes  8..15  the length of the pack before the command, or the range's
//                 offset in the pack; 64-bit little-endian
//   bytes 16..23  for the length: 1 when the command made the pack (it did
//                 not exist), else 0; for a range: its size N; both 64-bit
//                 little-endian
//   bytes 24..    for a range, the N old bytes; nothing for the length
// The length comes first (a file of an earlier launcher has none: its packs
// are then not cut back), then the ranges in the order they are written. The
// old bytes are copied file to file by the kernel, so that no entry's old
// bytes are ever held in memory. All records of a pack are written, then the
// file is flushed and then the folder (not for a length alone: should a power
// loss take it, the appended bytes only stay unreferenced), before the pack
// is touched: a file that ends inside a record (or a record without a magic)
// was being written when the run was killed, so the records before it are
// all there is to put back. Two records may cover the same bytes; the later one holds what the
// earlier write left there, so the records go back last first and the bytes
// from before the whole write are the ones that stay. The pack is cut back
// before any range goes back: on a copy-on-write file system the space the
// appended bytes held is what an overwrite needs.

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

  // Records the pack's length (`pack_fd` -1: the pack does not exist yet and
  // the command makes it) and copies every range of the pack aside, then,
  // when a range was kept, flushes the file and the folder (which now names
  // it) once. Answers, for
  // each range, whether it was kept: not when the pack does not hold all of
  // it (those bytes cannot be read back whole anyway). `pack_text` is the
  // pack's path as displayed.
  Result<std::vector<bool>> keep(int pack_fd, const std::string& pack_text, const std::vector<Range>& ranges);

  // Puts the pack back as it was, before the commit or after an undone one:
  // cut back to its length (deleted when the command made it), every kept
  // range back, the pack flushed, and then the file deleted. Every step is
  // tried even after one failed; the file stays when any of them failed, or
  // when `trusted` is false (an earlier flush of the pack failed: no later
  // flush proves what reached the disk), and the next run puts the pack back
  // again. The error names what failed.
  Result<void> undo(int pack_fd, bool trusted);

  // The commit put the new index in place: the file is the commit's clean-up
  // to delete, and this writer lets it go.
  void release() { file_.reset(); }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path path_;
  std::filesystem::path pack_path_;
  std::optional<File> file_;
  std::uint64_t length_ = 0;     // of the pack before the command
  bool made_ = false;            // the command made the pack
  std::vector<Range> ranges_;
  std::vector<std::optional<std::uint64_t>> starts_;  // where each range's old bytes lie in the file, when kept
};

// The reader, at the next run: cuts the pack back to its recorded length
// (deletes it when the command had made it), puts every complete range back,
// the last first, flushes the pack and deletes the file. The file must exist.
Result<void> restore_inplace_aside(const std::filesystem::path& folder, const std::string& pack_name);

}  // namespace launcher::game
