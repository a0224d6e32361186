// The updater's package extraction on any archive: nothing is written
// outside the folder it extracts into, and no link is made anywhere.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_folder.h"
#include "package.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), path.c_str());
  std::abort();
}

void check_no_link(const fs::path& folder) {
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) fail("lstat failed", it->path());
    if (S_ISLNK(info.st_mode)) fail("the extraction made a link", it->path());
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) fail("the extraction made a special file", it->path());
    if (S_ISREG(info.st_mode) && info.st_nlink != 1) fail("the extraction made a hard link", it->path());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // root/package.zip and root/into/ are all there is; an entry that climbs
  // out of into/ shows up in root or beside it.
  const fs::path& top = fuzz_folder();
  const fs::path root = top / "root";
  const fs::path into = root / "into";
  fs::create_directories(into);
  const fs::path package = root / "package.zip";
  write_fuzz_file(package, data, size);

  const auto extracted = updater::extract_package(package, into);

  for (const auto& entry : fs::directory_iterator(top))
    if (entry.path() != root) fail("the extraction wrote outside its folder", entry.path());
  for (const auto& entry : fs::directory_iterator(root))
    if (entry.path() != package && entry.path() != into) fail("the extraction wrote outside its folder", entry.path());
  check_no_link(top);
  if (!extracted && !fs::is_empty(into)) {
    // A refused package may have written some entries before the fault; only
    // an unsafe name must leave the folder untouched.
    const std::string message = extracted.error().message;
    if (message.find("invalid path") != std::string::npos) fail("a package with an unsafe name wrote", into);
  }
  fs::remove_all(root);
  return 0;
}
