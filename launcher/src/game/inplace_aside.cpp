#include "game/inplace_aside.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "game/client_folder_names.h"

namespace launcher::game {

namespace fs = std::filesystem;

namespace {

constexpr char record_magic[8] = {'Q', 'D', 'O', 'L', 'D', '0', '0', '1'};
constexpr std::size_t record_header = 24;

void write_u64(std::uint8_t* p, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t read_u64(const std::uint8_t* p) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

}  // namespace

InPlaceAside::InPlaceAside(const fs::path& folder, const std::string& pack_name)
    : folder_(folder), path_(folder / inplace_aside_name(pack_name)) {}

Result<std::vector<bool>> InPlaceAside::keep(int pack_fd, const std::string& pack_text,
                                             const std::vector<Range>& ranges) {
  const auto text = display_path(path_);
  auto created = open_file(path_, O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (!created) return std::move(created).error().prefixed("Failed to create " + text + ": ");
  file_ = std::move(created).value();
  std::vector<bool> kept;
  kept.reserve(ranges.size());
  std::uint64_t end = 0;  // of the records written so far
  for (const auto& range : ranges) {
    std::uint8_t header[record_header];
    std::memcpy(header, record_magic, sizeof record_magic);
    write_u64(header + 8, range.offset);
    write_u64(header + 16, range.size);
    if (auto written = write_all(file_->fd(), header); !written)
      return std::move(written).error().prefixed("Failed to write " + text + ": ");
    if (file_ops().seek(pack_fd, static_cast<off_t>(range.offset), SEEK_SET) < 0) {
      const int error_number = errno;
      return make_error("Failed to seek " + pack_text + " to offset " + std::to_string(range.offset) + ": " +
                        os_error_text(error_number));
    }
    auto copied = copy_bytes(pack_fd, file_->fd(), range.size);
    if (!copied) return std::move(copied).error().prefixed("Failed to copy old bytes to " + text + ": ");
    if (*copied < range.size) {
      // The pack is shorter: drop the record again.
      if (::ftruncate(file_->fd(), static_cast<off_t>(end)) != 0 ||
          file_ops().seek(file_->fd(), static_cast<off_t>(end), SEEK_SET) < 0) {
        const int error_number = errno;
        return make_error("Failed to write " + text + ": " + os_error_text(error_number));
      }
      kept.push_back(false);
      starts_.push_back(0);
      continue;
    }
    starts_.push_back(end + sizeof header);
    end += sizeof header + range.size;
    kept.push_back(true);
  }
  if (auto synced = sync_file(file_->fd()); !synced)
    return std::move(synced).error().prefixed("Failed to sync " + text + ": ");
  sync_directory(folder_);
  return kept;
}

void InPlaceAside::put_back(int pack_fd, std::size_t i, const Range& range) {
  if (!file_ || file_ops().seek(file_->fd(), static_cast<off_t>(starts_[i]), SEEK_SET) < 0) return;
  if (file_ops().seek(pack_fd, static_cast<off_t>(range.offset), SEEK_SET) < 0) return;
  (void)copy_bytes(file_->fd(), pack_fd, range.size);
}

Result<void> InPlaceAside::drop() {
  if (!file_) return success();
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
  if (file_ops().fstat(aside->fd(), info) != 0) {
    const int error_number = errno;
    return make_error("Failed to read " + display_path(aside_path) + ": " + os_error_text(error_number));
  }
  const auto length = static_cast<std::uint64_t>(info.st_size);

  struct Record {
    std::uint64_t offset, size;
    std::uint64_t at;  // of the old bytes in the file
  };
  std::vector<Record> records;
  for (std::uint64_t at = 0; length - at >= record_header;) {
    std::uint8_t header[record_header];
    if (file_ops().seek(aside->fd(), static_cast<off_t>(at), SEEK_SET) < 0) break;
    std::size_t got = 0;
    while (got < sizeof header) {
      const ssize_t n = file_ops().read(aside->fd(), header + got, sizeof header - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got < sizeof header || std::memcmp(header, record_magic, sizeof record_magic) != 0) break;
    const std::uint64_t offset = read_u64(header + 8), size = read_u64(header + 16);
    if (size > length - at - record_header) break;
    records.push_back({offset, size, at + record_header});
    at += record_header + size;
  }

  if (!records.empty()) {
    auto pack = open_file(pack_path, O_WRONLY);
    if (!pack) return std::move(pack).error().prefixed("Failed to open " + display_path(pack_path) + ": ");
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (file_ops().seek(aside->fd(), static_cast<off_t>(it->at), SEEK_SET) < 0 ||
          file_ops().seek(pack->fd(), static_cast<off_t>(it->offset), SEEK_SET) < 0) {
        const int error_number = errno;
        return make_error("Failed to seek " + display_path(pack_path) + ": " + os_error_text(error_number));
      }
      auto copied = copy_bytes(aside->fd(), pack->fd(), it->size);
      if (!copied) return std::move(copied).error().prefixed("Failed to restore " + display_path(pack_path) + ": ");
    }
    if (auto synced = sync_file(pack->fd()); !synced)
      return std::move(synced).error().prefixed("Failed to sync " + display_path(pack_path) + ": ");
  }
  aside = File();
  return remove_file(aside_path);
}

}  // namespace launcher::game
