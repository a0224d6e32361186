// The reader of a client folder's data.00C, through the cipher: the input is
// the file's deciphered text. Whatever the file holds, the reader answers a
// document for the folder's build; one it accepts, written back by the
// launcher, reads the same.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "file.h"
#include "fuzz_folder.h"
#include "game/local_manifest.h"

namespace game = launcher::game;

namespace {

constexpr const char* kClientKey = "tolvarquenn-demo";

launcher::LocalPatchManifest read_back(const std::filesystem::path& folder) {
  auto manifest = game::read_local_patch_manifest(folder, kClientKey);
  if (!manifest) {
    std::fprintf(stderr, "reading data.00C failed: %s\n", manifest.error().message.c_str());
    std::abort();
  }
  if (manifest->client_key != kClientKey) std::abort();
  return std::move(manifest).value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path& folder = fuzz_folder();
  std::vector<std::uint8_t> bytes(data, data + size);
  qdfile::cipher(bytes);
  write_fuzz_file(folder / game::local_manifest_name, bytes.data(), bytes.size());
  const launcher::LocalPatchManifest first = read_back(folder);

  auto temp = game::write_local_patch_manifest_temp(folder, first);
  if (!temp) {
    std::fprintf(stderr, "writing data.00C failed: %s\n", temp.error().message.c_str());
    std::abort();
  }
  std::filesystem::rename(*temp, folder / game::local_manifest_name);
  if (!(read_back(folder) == first)) {
    std::fprintf(stderr, "data.00C written back reads different\n");
    std::abort();
  }
  return 0;
}
