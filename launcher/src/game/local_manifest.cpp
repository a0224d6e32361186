/*
 * Reads and writes the enciphered local patch version file. Reading turns any unusable content
 * into a clean manifest for the given client key, so the only error is an existing file that
 * cannot be read. Writing enciphers the pretty JSON text and stores it, flushed, under the
 * temporary name for the folder commit to rename into place.
 */
#include "game/local_manifest.h"

#include <sys/stat.h>

#include <optional>

#include "file.h"
#include "platform/file_ops.h"

namespace launcher::game {

namespace {

// The document as read, or none when the text breaks the reading rules: one
// JSON object (not the array form of the record) with all five members.
std::optional<LocalPatchManifest> parse_manifest(std::string_view text) {
  const auto start = text.find_first_not_of(" \t\r\n");
  // Empty or whitespace-only text, or text starting with anything but '{', gives none before the
  // JSON reader runs.
  if (start == std::string_view::npos || text[start] != '{') return std::nullopt;
  auto manifest = json::read<LocalPatchManifest>(text);
  if (!manifest) return std::nullopt;
  return std::move(manifest).value();
}

}  // namespace

Result<LocalPatchManifest> read_local_patch_manifest(const std::filesystem::path& client_folder,
                                                     const std::string& client_key) {
  const auto path = client_folder / local_manifest_name;
  struct stat info {};
  // Any stat failure, not only a missing file, makes the folder count as unpatched.
  if (file_ops().stat(path, info) != 0) return LocalPatchManifest::clean(client_key);
  auto bytes = read_whole_file(path);
  if (!bytes)
    return std::move(bytes).error().prefixed("Failed to read local patch version " + display_path(path) + ": ");
  // A file of four bytes or fewer is never deciphered or parsed; it reads as unpatched.
  if (bytes->size() <= 4) return LocalPatchManifest::clean(client_key);
  // Deciphers in place; the same call enciphers the text in write_local_patch_manifest_temp.
  qdfile::cipher(*bytes);
  auto manifest = parse_manifest(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  // A manifest of another format, format version or client key is discarded without an error, so a
  // folder that held another build reads as unpatched.
  if (!manifest || manifest->format != LocalPatchManifest::current_format ||
      manifest->format_version != LocalPatchManifest::current_format_version || manifest->client_key != client_key)
    return LocalPatchManifest::clean(client_key);
  return std::move(*manifest);
}

std::string local_patch_manifest_text(const LocalPatchManifest& manifest) {
  return json::pretty(json::write(manifest));
}

Result<std::filesystem::path> write_local_patch_manifest_temp(const std::filesystem::path& client_folder,
                                                              const LocalPatchManifest& manifest) {
  const auto path = client_folder / local_manifest_temp_name;
  const std::string text = local_patch_manifest_text(manifest);
  Bytes bytes(text.begin(), text.end());
  qdfile::cipher(bytes);
  if (auto written = write_file_synced(path, bytes); !written)
    return std::move(written)
        .error()
        .prefixed("Failed to write temporary local patch version " + display_path(path) + ": ");
  return path;
}

}  // namespace launcher::game
