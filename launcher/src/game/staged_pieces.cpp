#include "game/staged_pieces.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "game/byte_buffer.h"
#include "platform/file_ops.h"
#include "platform/sha256.h"
#include "platform/tasks.h"

namespace launcher::game {

namespace {

std::uint64_t piece_count(std::uint64_t size) { return (size + piece_size - 1) / piece_size; }

std::uint32_t crc_of(const std::uint8_t* data, std::size_t size) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes lengths as unsigned int: a piece is far below that.
  return static_cast<std::uint32_t>(crc32(crc, data, static_cast<uInt>(size)));
}

// What the workers of one run share.
struct Run {
  explicit Run(std::uint64_t size) { result.bytes_read = size; }

  std::atomic<std::uint64_t> next{0};
  std::mutex mutex;
  std::condition_variable turn_changed;
  std::uint64_t turn = 0;  // the next piece for the digest
  bool stopped = false;
  std::optional<Error> failure;
  PieceRun result;

  void stop(std::optional<Error> error) {
    std::lock_guard lock(mutex);
    if (error && !failure) failure = std::move(error);
    stopped = true;
    turn_changed.notify_all();
  }
};

// Runs `piece` (the bytes of piece k read into a worker's buffer, with the
// count read) for every piece, on up to `workers` threads, the calling one
// included; answers what they found.
Result<PieceRun> run_pieces(int fd, std::uint64_t size, unsigned workers, const std::string& read_failed,
                            const std::function<void(Run&, std::uint64_t, std::uint8_t*, std::size_t, std::size_t)>& piece) {
  const std::uint64_t pieces = piece_count(size);
  workers = static_cast<unsigned>(std::clamp<std::uint64_t>(workers, 1, std::max<std::uint64_t>(pieces, 1)));
  const auto buffer_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, piece_size));
  Run run(size);

  auto work = [&] {
    ByteBuffer buffer;
    if (!buffer.try_reserve(buffer_size)) return run.stop(make_error(read_failed + "out of memory"));
    auto* data = reinterpret_cast<std::uint8_t*>(buffer.tail());
    for (;;) {
      const std::uint64_t k = run.next.fetch_add(1);
      if (k >= pieces) return;
      {
        std::lock_guard lock(run.mutex);
        if (run.stopped) return;
      }
      const std::uint64_t position = k * piece_size;
      const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, size - position));
      auto got = read_at(fd, data, length, position);
      if (!got) return run.stop(std::move(got).error().prefixed(read_failed));
      piece(run, k, data, *got, length);
    }
  };
  // One call of `work` for each worker; a worker whose thread cannot start
  // finds the pieces taken by the others. Memory running out fails the run.
  tasks::parallel_for(
      workers, workers, [&](std::size_t) { work(); },
      [&](std::size_t, const std::string& text) { run.stop(make_error(read_failed + text)); });
  if (run.failure) return std::move(*run.failure);
  if (run.result.bytes_read == size && !run.result.changed) {
    std::uint8_t extra;
    auto more = read_at(fd, &extra, 1, size);
    if (!more) return std::move(more).error().prefixed(read_failed);
    run.result.longer = *more > 0;
  }
  return std::move(run.result);
}

// Notes where the file was found to end: the first short piece.
void ended_at(Run& run, std::uint64_t end) {
  std::lock_guard lock(run.mutex);
  run.result.bytes_read = std::min(run.result.bytes_read, end);
  run.stopped = true;
  run.turn_changed.notify_all();
}

}  // namespace

unsigned piece_workers(std::uint64_t size) {
  const unsigned cores = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  return static_cast<unsigned>(std::clamp<std::uint64_t>(piece_count(size), 1, cores));
}

Result<PieceRun> check_pieces(int fd, std::uint64_t size, unsigned workers, const std::string& read_failed,
                              std::vector<std::uint32_t>& sums) {
  sums.assign(piece_count(size), 0);
  Sha256Stream digest;
  std::uint64_t digested = 0;
  // Each worker reads its piece and takes its CRC-32 while the others
  // digest theirs, then waits for its turn at the digest.
  auto result = run_pieces(fd, size, workers, read_failed,
                           [&](Run& run, std::uint64_t k, std::uint8_t* data, std::size_t got, std::size_t length) {
                             sums[k] = crc_of(data, got);
                             std::unique_lock lock(run.mutex);
                             run.turn_changed.wait(lock, [&] { return run.stopped || run.turn == k; });
                             if (run.stopped) return;
                             digest.update(std::string_view(reinterpret_cast<const char*>(data), got));
                             digested += got;
                             if (got < length) {
                               run.result.bytes_read = digested;
                               run.stopped = true;
                             }
                             ++run.turn;
                             run.turn_changed.notify_all();
                           });
  if (!result) return result;
  result->digest_hex = digest.finish_hex();
  return result;
}

Result<PieceRun> write_pieces(int fd, std::uint64_t size, unsigned workers, const std::string& read_failed,
                              const std::vector<std::uint32_t>& sums, const PieceStep& step) {
  return run_pieces(fd, size, workers, read_failed,
                    [&](Run& run, std::uint64_t k, std::uint8_t* data, std::size_t got, std::size_t length) {
                      const std::uint64_t position = k * piece_size;
                      if (got < length) return ended_at(run, position + got);
                      if (k >= sums.size() || crc_of(data, got) != sums[k]) {
                        std::lock_guard lock(run.mutex);
                        run.result.changed = true;
                        run.stopped = true;
                        return;
                      }
                      if (auto stepped = step({data, length}, position); !stepped)
                        run.stop(std::move(stepped).error());
                    });
}

}  // namespace launcher::game
