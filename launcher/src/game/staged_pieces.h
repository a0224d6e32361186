#pragma once

// A staged patch file read in pieces of bounded size, so that memory does
// not grow with the file, on up to `workers` threads at once. The memory held
// is one piece buffer per worker, whatever the file's size.
//
// The check reads every piece through the file's SHA-256, in file order, and
// notes a CRC-32 of each piece. The write reads the file again and hands each
// piece to a step of the caller's (encipher and write it) as soon as its
// CRC-32 is found to be the one noted: the pieces need not wait for one
// another, and a file changed since its check is found out piece by piece.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"

namespace launcher::game {

// The bytes of one piece (the step may change them in place) and where they
// lie in the file. Called from several threads at once, each piece once.
using PieceStep = std::function<Result<void>(std::span<std::uint8_t> piece, std::uint64_t position)>;

// What a run read.
struct PieceRun {
  std::uint64_t bytes_read = 0;  // up to the size asked for; fewer when the file ends sooner
  bool longer = false;           // the file holds more bytes than the size asked for
  bool changed = false;          // a piece differs from the one the check read
  std::string digest_hex;        // of the bytes read (the check only)
};

// The most bytes of one piece.
inline constexpr std::size_t piece_size = std::size_t{4} << 20;

// The check: reads the first `size` bytes of `fd` (and looks for one more)
// through the digest, and notes the CRC-32 of every piece in `sums`. A read
// failure answers the system's text after `read_failed`.
Result<PieceRun> check_pieces(int fd, std::uint64_t size, unsigned workers, const std::string& read_failed,
                              std::vector<std::uint32_t>& sums);

// The write: reads the same bytes again and steps each piece whose CRC-32 is
// the one in `sums`; a piece that differs, or a file that ends sooner, stops
// the run (`changed`, or fewer `bytes_read`) before that piece is stepped.
// The first failure of the step ends the run and is answered unchanged.
Result<PieceRun> write_pieces(int fd, std::uint64_t size, unsigned workers, const std::string& read_failed,
                              const std::vector<std::uint32_t>& sums, const PieceStep& step);

// The workers worth using for the pieces of a file of `size` bytes: one
// per logical processor (at most 8), never more than there are pieces.
unsigned piece_workers(std::uint64_t size);

}  // namespace launcher::game
