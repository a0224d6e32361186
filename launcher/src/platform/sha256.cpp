/*
 * Computes SHA-256 digests through OpenSSL's EVP interface and renders them as lower-case hex.
 * Every path creates a context with new_context, feeds it with EVP_DigestUpdate and ends with
 * finish. OpenSSL failures abort; only opening or reading a file returns an error. Sha256Stream
 * keeps its context behind an incomplete Context type, so the header needs no OpenSSL include.
 */
#include "platform/sha256.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/file_ops.h"
#include "platform/unique_handle.h"
#include "platform/utf8.h"

namespace launcher {
namespace {

using DigestContext = UniqueHandle<EVP_MD_CTX, EVP_MD_CTX_free>;
using Stream = UniqueHandle<std::FILE, ::fclose>;

std::string hex(const unsigned char* digest, unsigned length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned i = 0; i < length; ++i) {
    // High nibble first: byte 0xA7 becomes "a7".
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 0x0F];
  }
  return out;
}

// A fresh SHA-256 context; OpenSSL failing here means the process is out of
// memory or the library is broken, which no caller can handle.
DigestContext new_context() {
  DigestContext ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) std::abort();
  return ctx;
}

std::string finish(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  // The buffer holds any EVP digest. For SHA-256, length comes back as 32 bytes, which gives 64
  // characters.
  if (EVP_DigestFinal_ex(ctx, digest, &length) != 1) std::abort();
  return hex(digest, length);
}

}  // namespace

std::string sha256_bytes_hex(std::string_view bytes) {
  DigestContext ctx = new_context();
  if (EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1) std::abort();
  return finish(ctx.get());
}

struct Sha256Stream::Context {
  DigestContext digest = new_context();
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {}
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_->digest.get(), bytes.data(), bytes.size()) != 1) std::abort();
}

std::string Sha256Stream::finish_hex() { return finish(context_->digest.get()); }

Result<std::string> sha256_file_hex(const std::filesystem::path& path, std::string_view what) {
  // Lossy conversion keeps a path that is not UTF-8 usable in the error text.
  const std::string shown = std::string(what) + " " + utf8_lossy(path.native());
  // In glibc, the "e" flag opens the descriptor close-on-exec, so child processes do not inherit
  // it.
  Stream file(std::fopen(path.c_str(), "rbe"));
  if (!file) return errno_error().prefixed("Failed to open " + shown + ": ");
  // Unbuffered: each read goes straight into the one 64 KiB block.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  DigestContext ctx = new_context();
  std::vector<unsigned char> buffer(64 * 1024);
  for (;;) {
    // Cleared before each read, so an errno seen after a failed read was set by that read.
    errno = 0;
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buffer.data(), n) != 1) std::abort();
    // A short read ends the loop, and ferror tells a read error from end of file. A file whose
    // size is an exact multiple of 64 KiB takes one more read that returns 0.
    if (n < buffer.size()) {
      if (std::ferror(file.get())) return errno_error().prefixed("Failed to read " + shown + ": ");
      break;
    }
  }
  return finish(ctx.get());
}

}  // namespace launcher
