#pragma once

// A private folder for the fuzz targets that go through files: inside
// LAUNCHER_FUZZ_SCRATCH when set (run-target.sh makes it and removes it),
// else on /dev/shm when there is one (the flushes the code under test asks
// for cost nothing there), else in the temporary folder. Made once per
// process, 0700.

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

inline const std::filesystem::path& fuzz_folder() {
  static const std::filesystem::path folder = [] {
    const char* scratch = std::getenv("LAUNCHER_FUZZ_SCRATCH");
    std::string base = scratch && *scratch                             ? std::string(scratch)
                       : std::filesystem::is_directory("/dev/shm") ? "/dev/shm"
                                                                   : std::filesystem::temp_directory_path().string();
    std::string pattern = base + "/launcher-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    std::filesystem::path made = pattern;
    std::atexit([] { std::error_code ignored; std::filesystem::remove_all(fuzz_folder(), ignored); });
    return made;
  }();
  return folder;
}

inline void write_fuzz_file(const std::filesystem::path& path, const void* data, std::size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
}
