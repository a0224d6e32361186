/*
 * Reads a ZIP update package with libzip and writes its entries below a target folder in two
 * passes. The first pass stats every entry and rejects an unsupported compression method,
 * encryption, a missing name or an unsafe path before anything is written. The second makes
 * folders for names ending in a slash and streams each file out through extract_file. Archive and
 * Entry release their libzip handles when they leave scope, so every early return frees them.
 */
#include "package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "files.h"
#include "platform/file_ops.h"
#include "platform/unique_handle.h"

namespace fs = std::filesystem;
using launcher::make_error;
using launcher::Result;

namespace updater {
namespace {

using Archive = launcher::UniqueHandle<zip_t, zip_discard>;
using Entry = launcher::UniqueHandle<zip_file_t, zip_fclose>;

// Turns a libzip error code into its text through a temporary zip_error_t, which is released
// before the text is returned.
std::string zip_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// An empty name is never a folder entry; a name ending in '/' or '\' is one.
bool is_directory_entry(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// The execute bits an entry records, when it was made on a Unix host.
mode_t recorded_execute_bits(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t host = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &host, &attributes) != 0) return 0;
  if (host != ZIP_OPSYS_UNIX) return 0;
  // Unix hosts keep st_mode in the upper 16 bits of the external attributes; for example
  // 0x81ED0000 holds mode 0100755, which masks to 0111.
  return static_cast<mode_t>((attributes >> 16) & 0111);
}

Result<void> extract_file(zip_t* archive, zip_uint64_t index, const fs::path& out) {
  Entry entry(zip_fopen_index(archive, index, 0));
  if (!entry) return make_error("Failed to read ZIP entry: " + std::string(zip_strerror(archive)));

  std::error_code error;
  fs::create_directories(out.parent_path(), error);
  if (error) return make_error("Failed to create extracted parent directory: " + launcher::os_error_text(error));

  // O_TRUNC leaves a file already at `out` with only this entry's bytes; the process umask still
  // narrows 0666.
  auto file = launcher::open_file(out, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!file) return std::move(file).error().prefixed("Failed to extract file: ");

  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    // zip_fread answers the bytes read, 0 at the end of the entry and a negative count on error;
    // each chunk is at most 64 KiB.
    const zip_int64_t got = zip_fread(entry.get(), buffer.data(), buffer.size());
    if (got < 0) return make_error("Failed to extract update file: " + std::string(zip_file_strerror(entry.get())));
    if (got == 0) break;
    if (auto written = launcher::write_all(file->fd(), {buffer.data(), static_cast<std::size_t>(got)}); !written) {
      return std::move(written).error().prefixed("Failed to extract update file: ");
    }
  }

  // An entry's recorded execute permission that cannot be given fails the
  // extraction: the installed program would not start.
  if (const mode_t execute = recorded_execute_bits(archive, index); execute != 0) {
    struct stat info {};
    // The file's current permission bits are kept (07777 drops the file type bits of st_mode) and
    // only the recorded execute bits are added.
    if (launcher::file_ops().fstat(file->fd(), info) != 0 ||
        launcher::file_ops().fchmod(file->fd(), (info.st_mode & 07777) | execute) != 0) {
      return launcher::errno_error("Failed to extract update file: ");
    }
  }
  // The close is checked so that an error the system reports only at close fails the extraction
  // too.
  if (auto closed = file->close(); !closed) return std::move(closed).error().prefixed("Failed to extract update file: ");
  return launcher::success();
}

}  // namespace

bool is_safe_relative_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  if (!name.empty() && name.front() == '/') return false;
  long depth = 0;
  std::size_t start = 0;
  // Components are split on '/'; the `<=` also visits the text after the last slash, which is
  // empty for a trailing slash or an empty name.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view component = name.substr(start, end - start);
    if (component == "..") {
      // For example "a/../b" goes 1, 0, 1 and passes; "../x" drops to -1 at once and fails, as
      // does "a/../../b".
      if (--depth < 0) return false;
    } else if (!component.empty() && component != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

Result<void> extract_package(const fs::path& package, const fs::path& into) {
  auto file = launcher::open_file(package, O_RDONLY);
  if (!file) return std::move(file).error().prefixed("Failed to open update package: ");

  int code = 0;
  // On success the archive takes the descriptor over; if zip_fdopen fails, `file` still owns it
  // and closes it on return.
  Archive archive(zip_fdopen(file->fd(), ZIP_RDONLY, &code));
  if (!archive) return make_error("Failed to read update package ZIP: " + zip_text(code));
  (void)file->release();  // the archive owns the descriptor now

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(count));

  // Every entry is looked at before the first byte is written: an unreadable
  // entry or an unsafe name leaves the extraction directory untouched.
  for (zip_int64_t index = 0; index < count; ++index) {
    zip_stat_t info;
    zip_stat_init(&info);
    // ZIP_FL_ENC_RAW gives each name as stored in the archive, with no encoding conversion.
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW, &info) != 0) {
      return make_error("Failed to read ZIP entry: " + std::string(zip_strerror(archive.get())));
    }
    if ((info.valid & ZIP_STAT_COMP_METHOD) && info.comp_method != ZIP_CM_STORE && info.comp_method != ZIP_CM_DEFLATE) {
      return make_error("Failed to read ZIP entry: " + zip_text(ZIP_ER_COMPNOTSUPP));
    }
    if ((info.valid & ZIP_STAT_ENCRYPTION_METHOD) && info.encryption_method != ZIP_EM_NONE) {
      return make_error("Failed to read ZIP entry: " + zip_text(ZIP_ER_NOPASSWD));
    }
    const char* name = (info.valid & ZIP_STAT_NAME) ? info.name : nullptr;
    if (name == nullptr) return make_error("Failed to read ZIP entry: " + std::string(zip_strerror(archive.get())));
    if (!is_safe_relative_path(name)) return make_error("Update package contains an invalid path");
    names.emplace_back(name);
  }

  for (zip_int64_t index = 0; index < count; ++index) {
    const std::string& name = names[static_cast<std::size_t>(index)];
    const fs::path out = into / name;
    if (is_directory_entry(name)) {
      std::error_code error;
      fs::create_directories(out, error);
      if (error) return make_error("Failed to create extracted directory: " + launcher::os_error_text(error));
      continue;
    }
    if (auto extracted = extract_file(archive.get(), static_cast<zip_uint64_t>(index), out); !extracted) {
      return extracted;
    }
  }
  return launcher::success();
}

}  // namespace updater
