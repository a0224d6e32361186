#pragma once

// The patch list the site publishes for a client build and patch version,
// and one patch file of it.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json.h"

namespace launcher {

struct LauncherPatchFile {
  std::string file_key;       // name of the staged file; shown in progress events
  std::string original_path;  // the client-side path, for people
  std::string target_entry;   // the data index entry the file replaces or adds
  std::string url;            // absolute address of the compressed file
  std::string compression;    // must be "zstd"
  std::uint64_t size = 0;     // decoded length
  std::string sha256;         // digest of the decoded content
  std::uint64_t compressed_size = 0;
  std::string compressed_sha256;

  friend bool operator==(const LauncherPatchFile&, const LauncherPatchFile&) = default;
};

struct LauncherPatchList {
  std::string server_slug;
  std::uint32_t current_version = 0;
  std::uint32_t target_version = 0;
  std::vector<LauncherPatchFile> files;  // in order of application; empty when the client is current

  friend bool operator==(const LauncherPatchList&, const LauncherPatchList&) = default;
};

}  // namespace launcher

template <>
struct launcher::json::Model<launcher::LauncherPatchFile> {
  using T = launcher::LauncherPatchFile;
  static constexpr auto fields = std::make_tuple(
      json::field("fileKey", &T::file_key), json::field("originalPath", &T::original_path),
      json::field("targetEntry", &T::target_entry), json::field("url", &T::url),
      json::field("compression", &T::compression), json::field("size", &T::size), json::field("sha256", &T::sha256),
      json::field("compressedSize", &T::compressed_size), json::field("compressedSha256", &T::compressed_sha256));
};

template <>
struct launcher::json::Model<launcher::LauncherPatchList> {
  using T = launcher::LauncherPatchList;
  static constexpr auto fields =
      std::make_tuple(json::field("serverSlug", &T::server_slug), json::field("currentVersion", &T::current_version),
                      json::field("targetVersion", &T::target_version), json::field("files", &T::files));
};
