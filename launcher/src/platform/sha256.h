#pragma once

// SHA-256 digests as 64 lower-case hexadecimal characters.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace launcher {

// The digest of a byte buffer, in one pass.
[[nodiscard]] std::string sha256_bytes_hex(std::string_view bytes);

// A digest fed piece by piece, for data that arrives in parts (a download).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  // The digest of everything fed so far. Ends the stream: call it once.
  [[nodiscard]] std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The digest of a file, read in 64 KiB blocks through one buffer. Fails with
// "Failed to open {what} {path}: {error}" or
// "Failed to read {what} {path}: {error}" ({error} the system's), `what`
// saying which file it is to the reader ("client executable", say).
[[nodiscard]] Result<std::string> sha256_file_hex(const std::filesystem::path& path, std::string_view what);

}  // namespace launcher
