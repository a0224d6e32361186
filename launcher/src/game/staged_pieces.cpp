#include "game/staged_pieces.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "game/byte_buffer.h"
#include "platform/file_ops.h"
#include "platform/sha256.h"

namespace launcher::game {

unsigned piece_workers(std::uint64_t size) {
  const std::uint64_t pieces = (size + piece_size - 1) / piece_size;
  const unsigned cores = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  return static_cast<unsigned>(std::clamp<std::uint64_t>(pieces, 1, cores));
}

Result<PieceRun> stream_pieces(int fd, std::uint64_t size, const PieceStep* step, unsigned workers,
                               const std::string& read_failed) {
  const std::uint64_t pieces = (size + piece_size - 1) / piece_size;
  workers = static_cast<unsigned>(std::clamp<std::uint64_t>(workers, 1, std::max<std::uint64_t>(pieces, 1)));
  const std::size_t buffer_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, piece_size));

  Sha256Stream digest;
  PieceRun run;
  std::mutex mutex;
  std::condition_variable turn_changed;
  std::uint64_t turn = 0;  // the next piece for the digest
  bool stopped = false;
  std::optional<Error> failure;
  std::atomic<std::uint64_t> next{0};

  auto stop = [&](std::optional<Error> error) {
    std::lock_guard lock(mutex);
    if (error && !failure) failure = std::move(error);
    stopped = true;
    turn_changed.notify_all();
  };

  // Each worker takes the next piece, reads it, waits for its turn at the
  // digest, and then steps it while the others read and digest theirs.
  auto work = [&] {
    ByteBuffer buffer;
    if (!buffer.try_reserve(buffer_size)) return stop(make_error(read_failed + "out of memory"));
    auto* data = reinterpret_cast<std::uint8_t*>(buffer.tail());
    for (;;) {
      const std::uint64_t k = next.fetch_add(1);
      if (k >= pieces) return;
      const std::uint64_t position = k * piece_size;
      const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, size - position));
      auto got = read_at(fd, data, length, position);
      {
        std::unique_lock lock(mutex);
        turn_changed.wait(lock, [&] { return stopped || turn == k; });
        if (stopped) return;
        if (!got) {
          failure = std::move(got).error().prefixed(read_failed);
          stopped = true;
          turn_changed.notify_all();
          return;
        }
        digest.update(std::string_view(reinterpret_cast<const char*>(data), *got));
        run.bytes_read += *got;
        if (*got < length) {  // the file ends here
          stopped = true;
          turn_changed.notify_all();
          return;
        }
        ++turn;
        turn_changed.notify_all();
      }
      if (step != nullptr)
        if (auto stepped = (*step)({data, length}, position); !stepped) return stop(std::move(stepped).error());
    }
  };
  // Nothing thrown in a worker (memory exhausted) may leave its thread.
  auto guarded = [&] {
    try {
      work();
    } catch (const std::exception& e) {
      stop(make_error(read_failed + e.what()));
    }
  };

  {
    std::vector<std::jthread> threads;
    for (unsigned i = 1; i < workers; ++i) {
      try {
        threads.emplace_back(guarded);
      } catch (const std::system_error&) {
        break;  // fewer threads: the calling thread does the rest
      }
    }
    guarded();
  }
  if (failure) return std::move(*failure);
  if (run.bytes_read == size) {
    std::uint8_t extra;
    auto more = read_at(fd, &extra, 1, size);
    if (!more) return std::move(more).error().prefixed(read_failed);
    run.longer = *more > 0;
  }
  run.digest_hex = digest.finish_hex();
  return run;
}

}  // namespace launcher::game
