/*
 * Builds a test archive with libzip, one entry at a time in the given order, truncating any file
 * already at the path and throwing std::runtime_error when creating, adding or closing fails. A
 * name ending in '/' makes a directory entry. Any other name makes a file entry from its content,
 * replacing an entry of the same name.
 */
#include "zip_fixture.h"

#include <sys/stat.h>
#include <zip.h>

#include <stdexcept>

namespace fs = std::filesystem;

namespace launcher::testing {

void write_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) throw std::runtime_error("cannot create test archive");
  for (const ZipEntry& entry : entries) {
    zip_int64_t index = -1;
    const bool directory = !entry.name.empty() && entry.name.back() == '/';
    if (directory) {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      // libzip keeps a pointer into entry.content and reads it only in zip_close, which runs
      // before `entries` goes out of scope.
      zip_source_t* source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
      index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
      // On success the archive owns the source, so it is freed here only when adding failed.
      if (index < 0) zip_source_free(source);
    }
    if (index < 0) throw std::runtime_error(std::string("cannot add test entry: ") + zip_strerror(archive));
    const auto at = static_cast<zip_uint64_t>(index);
    if (!directory) zip_set_file_compression(archive, at, entry.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    if (entry.unix_mode) {
      const mode_t type = directory ? S_IFDIR : S_IFREG;
      // The file type and permissions go in the high 16 bits: a regular file with 0755 gives
      // (0100000 | 0755) << 16 = 0x81ED0000.
      zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(type | *entry.unix_mode) << 16);
    } else {
      zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_DOS, directory ? 0x10 : 0);
    }
  }
  if (zip_close(archive) != 0) throw std::runtime_error("cannot write test archive");
}

}  // namespace launcher::testing
