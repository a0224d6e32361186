#pragma once

// A staged patch file read in pieces of bounded size, so that memory does
// not grow with the file: every piece is fed to the file's SHA-256 in file
// order, then handed to a step of the caller's (encipher and write it, say)
// that several pieces go through at once, on up to `workers` threads. The
// memory held is one piece buffer per worker, whatever the file's size.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "platform/result.h"

namespace launcher::game {

// The bytes of one piece (the step may change them in place) and where they
// lie in the file. Called from several threads at once, each piece once.
using PieceStep = std::function<Result<void>(std::span<std::uint8_t> piece, std::uint64_t position)>;

// What a run read.
struct PieceRun {
  std::uint64_t bytes_read = 0;  // up to the size asked for; fewer when the file ends sooner
  bool longer = false;           // the file holds more bytes than the size asked for
  std::string digest_hex;        // of the bytes read
};

// The most bytes of one piece.
inline constexpr std::size_t piece_size = std::size_t{4} << 20;

// Reads the first `size` bytes of `fd` (and looks for one more) through the
// digest and, when given, `step`. A read failure answers the system's text
// after `read_failed` (nothing more is read or stepped); the first failure of
// the step ends the run and is answered unchanged. Pieces past a place where
// the file ends sooner than `size` are not stepped.
Result<PieceRun> stream_pieces(int fd, std::uint64_t size, const PieceStep* step, unsigned workers,
                               const std::string& read_failed);

// The workers worth using for the pieces of a file of `size` bytes: one
// per logical processor (at most 8), never more than there are pieces.
unsigned piece_workers(std::uint64_t size);

}  // namespace launcher::game
