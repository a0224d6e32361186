#include "game/inplace_aside.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "game/client_folder_names.h"

namespace launcher::game {

namespace fs = std::filesystem;

namespace {

constexpr char range_magic[8] = {'Q', 'D', 'O', 'L', 'D', '0', '0', '1'};
constexpr char length_magic[8] = {'Q', 'D', 'L', 'E', 'N', '0', '0', '1'};
constexpr std::size_t record_header = 24;

void write_u64(std::uint8_t* p, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t read_u64(const std::uint8_t* p) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

Result<void> write_header(int fd, const char (&magic)[8], std::uint64_t first, std::uint64_t second) {
  std::uint8_t header[record_header];
  std::memcpy(header, magic, sizeof magic);
  write_u64(header + 8, first);
  write_u64(header + 16, second);
  return write_all(fd, header);
}

// A range's old bytes in the file of old bytes.
struct Saved {
  std::uint64_t offset, size;
  std::uint64_t at;  // of the old bytes in the file
};

// What a pack goes back to.
struct PackBefore {
  std::optional<std::uint64_t> length;  // none: not recorded (the pack is not cut)
  bool made = false;                    // the command made the pack: it goes
  std::vector<Saved> ranges;
};

// Cuts the pack back, puts every range back (the last first) and flushes it;
// every step is tried, and the first failure is answered.
Result<void> put_pack_back(int aside_fd, int pack_fd, const fs::path& pack_path, const PackBefore& before) {
  const auto pack_text = display_path(pack_path);
  if (before.made) {
    if (file_ops().unlink(pack_path) != 0 && errno != ENOENT)
      return errno_error().prefixed("Failed to remove " + pack_text + ": ");
    return success();
  }
  std::optional<Error> failure;
  auto failed = [&](Error error) {
    if (!failure) failure = std::move(error);
  };
  if (before.length && file_ops().truncate(pack_fd, static_cast<off_t>(*before.length)) != 0)
    failed(errno_error().prefixed("Failed to cut " + pack_text + " back to " + std::to_string(*before.length) +
                                  " bytes: "));
  for (auto it = before.ranges.rbegin(); it != before.ranges.rend(); ++it) {
    if (file_ops().seek(aside_fd, static_cast<off_t>(it->at), SEEK_SET) < 0 ||
        file_ops().seek(pack_fd, static_cast<off_t>(it->offset), SEEK_SET) < 0) {
      failed(errno_error().prefixed("Failed to seek " + pack_text + ": "));
      continue;
    }
    auto copied = copy_bytes(aside_fd, pack_fd, it->size);
    if (!copied) failed(std::move(copied).error().prefixed("Failed to restore " + pack_text + ": "));
    else if (*copied < it->size) failed(make_error("Failed to restore " + pack_text + ": its old bytes are cut short"));
  }
  if (auto synced = sync_file(pack_fd); !synced) failed(std::move(synced).error().prefixed("Failed to sync " + pack_text + ": "));
  if (failure) return std::move(*failure);
  return success();
}

}  // namespace

InPlaceAside::InPlaceAside(const fs::path& folder, const std::string& pack_name)
    : folder_(folder), path_(folder / inplace_aside_name(pack_name)), pack_path_(folder / pack_name) {}

Result<std::vector<bool>> InPlaceAside::keep(int pack_fd, const std::string& pack_text,
                                             const std::vector<Range>& ranges) {
  const auto text = display_path(path_);
  made_ = pack_fd < 0;
  if (!made_) {
    struct stat info {};
    if (file_ops().fstat(pack_fd, info) != 0) return errno_error().prefixed("Failed to read " + pack_text + ": ");
    length_ = static_cast<std::uint64_t>(info.st_size);
  }
  auto created = open_file(path_, O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (!created) return std::move(created).error().prefixed("Failed to create " + text + ": ");
  file_ = std::move(created).value();
  // Until it is flushed whole the file is of no use; one cut short is read
  // as far as its records are whole.
  auto written = write_header(file_->fd(), length_magic, length_, made_ ? 1 : 0);
  if (!written) return std::move(written).error().prefixed("Failed to write " + text + ": ");
  std::vector<bool> kept;
  kept.reserve(ranges.size());
  ranges_ = ranges;
  std::uint64_t end = record_header;  // of the records written so far
  for (const auto& range : ranges) {
    if (made_ || range.offset > length_ || range.size > length_ - range.offset) {
      // The pack does not hold the range whole: nothing to keep.
      kept.push_back(false);
      starts_.push_back(std::nullopt);
      continue;
    }
    if (auto header = write_header(file_->fd(), range_magic, range.offset, range.size); !header)
      return std::move(header).error().prefixed("Failed to write " + text + ": ");
    if (file_ops().seek(pack_fd, static_cast<off_t>(range.offset), SEEK_SET) < 0)
      return errno_error().prefixed("Failed to seek " + pack_text + " to offset " + std::to_string(range.offset) +
                                    ": ");
    auto copied = copy_bytes(pack_fd, file_->fd(), range.size);
    if (!copied) return std::move(copied).error().prefixed("Failed to copy old bytes to " + text + ": ");
    if (*copied < range.size) return make_error("Failed to copy old bytes to " + text + ": " + pack_text + " ended early");
    starts_.push_back(end + record_header);
    end += record_header + range.size;
    kept.push_back(true);
  }
  // Old bytes are flushed, and the folder that names them, before the pack
  // is touched. A length alone is not: should a power loss take it, the bytes
  // appended stay unreferenced until the next repack, which the old index
  // never reads, so the flushes a pack that is only appended to would cost
  // buy nothing the client needs.
  if (std::find(kept.begin(), kept.end(), true) == kept.end()) return kept;
  if (auto synced = sync_file(file_->fd()); !synced)
    return std::move(synced).error().prefixed("Failed to sync " + text + ": ");
  if (auto synced = sync_directory(folder_); !synced)
    return std::move(synced).error().prefixed("Failed to sync " + display_path(folder_) + ": ");
  return kept;
}

Result<void> InPlaceAside::undo(int pack_fd, bool trusted) {
  if (!file_) {
    // Nothing was recorded, so the pack was not touched; a file cut short
    // part way is the next run's to read.
    if (is_missing(path_)) return success();
    return make_error(display_path(path_) + " could not be written whole");
  }
  PackBefore before{length_, made_, {}};
  // A keep that failed part way kept the ranges before the failure only.
  for (std::size_t i = 0; i < starts_.size(); ++i)
    if (starts_[i]) before.ranges.push_back({ranges_[i].offset, ranges_[i].size, *starts_[i]});
  auto put_back = put_pack_back(file_->fd(), pack_fd, pack_path_, before);
  if (!put_back) return put_back;
  if (!trusted) return make_error("Failed to sync " + display_path(pack_path_) + " earlier");
  file_.reset();
  if (auto removed = remove_file(path_); !removed)
    return std::move(removed).error().prefixed("Failed to remove " + display_path(path_) + ": ");
  return success();
}

Result<void> restore_inplace_aside(const fs::path& folder, const std::string& pack_name) {
  const auto aside_path = folder / inplace_aside_name(pack_name);
  const auto pack_path = folder / pack_name;
  auto aside = open_file(aside_path, O_RDONLY);
  if (!aside) return std::move(aside).error().prefixed("Failed to open " + display_path(aside_path) + ": ");
  struct stat info {};
  if (file_ops().fstat(aside->fd(), info) != 0)
    return errno_error().prefixed("Failed to read " + display_path(aside_path) + ": ");
  const auto length = static_cast<std::uint64_t>(info.st_size);

  PackBefore before;
  for (std::uint64_t at = 0; length - at >= record_header;) {
    std::uint8_t header[record_header];
    // A record whose header cannot be read whole ends the records.
    auto got = read_at(aside->fd(), header, sizeof header, at);
    if (!got || *got < sizeof header) break;
    const std::uint64_t first = read_u64(header + 8), second = read_u64(header + 16);
    if (at == 0 && std::memcmp(header, length_magic, sizeof length_magic) == 0) {
      before.length = first;
      before.made = second == 1;
      at += record_header;
      continue;
    }
    if (std::memcmp(header, range_magic, sizeof range_magic) != 0 || second > length - at - record_header) break;
    before.ranges.push_back({first, second, at + record_header});
    at += record_header + second;
  }

  if (before.made || before.length || !before.ranges.empty()) {
    File pack;
    if (!before.made) {
      auto opened = open_file(pack_path, O_WRONLY);
      if (!opened && !(errno == ENOENT && before.ranges.empty()))
        return std::move(opened).error().prefixed("Failed to open " + display_path(pack_path) + ": ");
      if (opened) pack = std::move(opened).value();
    }
    if (before.made || pack.is_open())
      if (auto put_back = put_pack_back(aside->fd(), pack.fd(), pack_path, before); !put_back) return put_back;
  }
  aside = File();
  if (auto removed = remove_file(aside_path); !removed)
    return std::move(removed).error().prefixed("Failed to remove " + display_path(aside_path) + ": ");
  return success();
}

}  // namespace launcher::game
