#pragma once

// The page assets compiled into the launcher: every file of the built page
// folder, brotli-compressed at build time and decoded when served.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace launcher::assets {

struct Entry {
  const char* path;       // as requested by the page: "/launcher.html"
  const char* mime_type;  // "text/html"
  std::size_t offset;     // into the compressed blob
  std::size_t compressed_size;
  std::size_t size;       // once decoded
};

// Sorted by path.
std::span<const Entry> entries();

// The asset at `path` ("/assets/x.js"), or null.
const Entry* find(std::string_view path);

// The asset's original bytes.
Result<std::string> decode(const Entry& entry);

// The generated table (launcher_assets.cpp).
extern const Entry kEntries[];
extern const std::size_t kEntryCount;
extern const unsigned char* const kBlob;

}  // namespace launcher::assets
