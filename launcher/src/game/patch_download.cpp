#include "game/patch_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <span>

#include "config/endpoints.h"
#include "platform/file_ops.h"
#include "game/site_reply.h"
#include "game/zstd_decode.h"
#include "platform/ascii.h"
#include "platform/http.h"
#include "platform/private_dir.h"
#include "platform/sha256.h"
#include "platform/unicode_trim.h"
#include "progress/progress.h"
#include "state/launcher_state.h"

namespace launcher::game {
namespace fs = std::filesystem;

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A digest from the site: white space around it ignored, any ASCII case.
std::string expected_digest(std::string_view text) {
  return ascii_lower(trim_unicode_whitespace(text));
}

// The Content-Type of a reply as shown in messages: missing, or holding
// anything but printable ASCII and tab, counts as empty.
std::string content_type_text(const http::ResponseHead& head) {
  std::optional<std::string> value = head.header("Content-Type");
  if (!value) return {};
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
  return *value;
}

// The staging folder lies in the shared temporary folder: whatever is found at
// the temporary name (a file of an earlier attempt, or a link or a second
// name of another file planted while the folder was not yet private) is
// deleted, and the file is made anew, never opened through a link.
Result<File> create_staged_file(const fs::path& path) {
  if (file_ops().unlink(path) != 0 && errno != ENOENT) return errno_error();
  return open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// The decoded content of one file on its way to the temporary staged file:
// written as it is decoded, so that no file is ever held in memory whole.
// The first write failure is kept for its turn among the checks; nothing is
// written after it.
struct StagedWriter {
  std::optional<File> file;
  std::optional<Error> failure;
  Sha256Stream digest;

  void open(const fs::path& path) {
    auto made = create_staged_file(path);
    if (made) file = std::move(made).value();
    else failure = std::move(made).error();
  }
  void write(std::string_view bytes) {
    digest.update(bytes);
    if (failure || !file) return;
    std::span<const std::uint8_t> content(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (auto written = write_all(file->fd(), content); !written) failure = std::move(written).error();
  }
  Result<void> close() {
    if (failure) return *failure;
    if (!file) return success();
    return file->close();
  }
};

// Counters of one download; see the progress events.
struct Progress {
  AppHandle* app;
  std::uint64_t file_count;
  std::uint64_t total;
  std::uint64_t done_before = 0;
};

// "downloading" (with the bytes received so far) or "downloaded" (with all of
// them) for one file.
void emit_file_progress(const Progress& progress, std::string_view stage, const LauncherPatchFile& file,
                        std::uint64_t index, std::uint64_t received) {
  const std::string verb = stage == patch_stage::downloaded ? "Downloaded " : "Downloading ";
  emit_game_patch_progress(progress.app, {.stage = std::string(stage),
                                          .message = verb + file.original_path,
                                          .file_key = file.file_key,
                                          .current_file = file.original_path,
                                          .file_index = index,
                                          .file_count = progress.file_count,
                                          .current_downloaded = std::min(received, file.compressed_size),
                                          .current_total = file.compressed_size,
                                          .total_downloaded = saturating_add(progress.done_before, received),
                                          .total = progress.total});
}

Result<void> download_and_stage_patch_file(const http::Client& client, const fs::path& stage_dir,
                                           const LauncherPatchFile& file, std::uint64_t index,
                                           const Progress& progress) {
  const std::string& entry = file.target_entry;
  if (file.compression != "zstd")
    return make_error("Unsupported patch compression '" + file.compression + "' for " + entry + ".");

  http::Request request;
  request.method = "GET";
  request.url = file.url;
  request.headers.push_back({"Accept-Encoding", "identity"});

  // The body is streamed through the digest and the decoder, and the
  // transfer ends as soon as it grows past the announced size, so that an
  // endless body cannot exhaust memory. Decoding overlaps the transfer, and
  // the decoded bytes go straight to the temporary staged file through their
  // own digest, so that no file is held in memory; what the decoder and the
  // writer found is looked at only after the checks of the body as a whole,
  // and the file takes its staged name only after all of them.
  Sha256Stream compressed_digest;
  std::optional<ZstdDecoder> decoder;
  const fs::path staged = stage_dir / file.file_key;
  const fs::path temporary = stage_dir / (file.file_key + ".tmp");
  StagedWriter writer;
  // What a failed check leaves of the temporary file it made goes (best
  // effort); one of an earlier attempt stays as it is.
  struct Discard {
    const fs::path& path;
    const StagedWriter& writer;
    bool keep = false;
    ~Discard() {
      if (!keep && writer.file) (void)file_ops().unlink(path);
    }
  } discard{temporary, writer};
  std::uint64_t received = 0;
  bool head_seen = false;
  bool too_long = false;
  std::string content_type;
  std::optional<std::string> failed_status;

  auto on_head = [&](const http::ResponseHead& head) -> Result<void> {
    head_seen = true;
    content_type = content_type_text(head);
    if (!head.success()) {
      failed_status = head.status_text();
      return make_error("status");
    }
    writer.open(temporary);
    decoder.emplace(file.size, [&](std::string_view bytes) { writer.write(bytes); });
    emit_file_progress(progress, patch_stage::downloading, file, index, 0);
    return success();
  };
  auto on_chunk = [&](std::string_view chunk) -> Result<void> {
    received = saturating_add(received, chunk.size());
    too_long = received > file.compressed_size;
    if (!too_long) {
      compressed_digest.update(chunk);
      decoder->feed(chunk);
    }
    emit_file_progress(progress, patch_stage::downloading, file, index, received);
    if (too_long) return make_error("longer than announced");
    return success();
  };

  auto streamed = client.stream(request, on_head, on_chunk);
  if (failed_status) return make_error("Patch file " + entry + " download failed with status " + *failed_status);
  if (!streamed && !too_long) {
    if (!head_seen) return std::move(streamed).error().prefixed("Failed to download patch file " + entry + ": ");
    return std::move(streamed).error().prefixed("Failed while downloading patch file " + entry + ": ");
  }

  std::uint64_t length = received;
  if (length != file.compressed_size)
    return make_error("Patch file " + entry + " compressed size mismatch: expected " +
                      std::to_string(file.compressed_size) + " bytes, got " + std::to_string(length) +
                      " bytes from " + file.url + " (content-type: " +
                      (content_type.empty() ? std::string("unknown") : content_type) + ").");

  if (compressed_digest.finish_hex() != expected_digest(file.compressed_sha256))
    return make_error("Patch file " + entry + " failed compressed SHA-256 verification.");

  if (!decoder) {
    writer.open(temporary);
    decoder.emplace(file.size, [&](std::string_view bytes) { writer.write(bytes); });
  }
  auto decoded = decoder->finish();
  if (!decoded) return make_error("Failed to decompress patch file " + entry + ": " + decoded.error().message);
  if (decoded->exceeded || decoded->size != file.size)
    return make_error("Patch file " + entry + " decompressed size mismatch.");

  if (writer.digest.finish_hex() != expected_digest(file.sha256))
    return make_error("Patch file " + entry + " failed SHA-256 verification.");

  if (auto written = writer.close(); !written) {
    discard.keep = true;  // a partial temporary file stays, as after any failed write
    return make_error("Failed to write staged patch file " + display_path(temporary) + ": " + written.error().message);
  }
  discard.keep = true;
  if (file_ops().rename(temporary, staged) != 0)
    return errno_error().prefixed("Failed to finalize staged patch file " + display_path(staged) + ": ");

  emit_file_progress(progress, patch_stage::downloaded, file, index, file.compressed_size);
  return success();
}

}  // namespace

std::string form_urlencode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                 c == '-' || c == '.' || c == '_';
    if (plain) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0f];
    }
  }
  return out;
}

std::string launcher_patch_list_url(std::string_view base, std::string_view patches_path, std::string_view slug,
                                    std::uint32_t local_version) {
  std::string url = absolute_url(base, patches_path);
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += "server_slug=" + form_urlencode(slug) + "&version=" + std::to_string(local_version);
  return url;
}

Result<LauncherPatchList> fetch_launcher_patch_list(LauncherState& state, std::string_view slug,
                                                    std::uint32_t local_version) {
  std::string url =
      launcher_patch_list_url(state.auth_base_url, endpoints_config().paths.launcher_patches, slug, local_version);
  return fetch_site_data<LauncherPatchList>(state.client, url,
                                            {"Failed to load launcher patch list: ",
                                             "Failed to parse launcher patch list response: ",
                                             "Launcher patch list response is missing data."},
                                            kPatchListBodyLimit);
}

namespace {

// One place the staging directory may lie in: the folders below a base.
struct StageRoot {
  fs::path base;
  std::vector<std::string> names;
};

// The places, in the order they are tried: the shared name in the temporary
// folder; beside it a name of the player's own, for when the shared one is
// another user's, a link or otherwise unusable; and the player's cache
// folder, which no other user can reach, for when both are taken.
std::vector<StageRoot> stage_roots(const fs::path& client_folder, std::uint32_t target_version) {
  const std::vector<std::string> below = {"patches", sha256_bytes_hex(display_path(client_folder)),
                                          std::to_string(target_version)};
  auto root = [&](fs::path base, std::string name) {
    StageRoot r{std::move(base), {std::move(name)}};
    r.names.insert(r.names.end(), below.begin(), below.end());
    return r;
  };
  const fs::path temp = system_temp_dir();
  std::vector<StageRoot> roots = {root(temp, "tolvarquenn-launcher"),
                                  root(temp, "tolvarquenn-launcher-" + std::to_string(::geteuid()))};
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  if (cache != nullptr && fs::path(cache).is_absolute())
    roots.push_back(root(cache, "tolvarquenn-launcher"));
  else if (home != nullptr && fs::path(home).is_absolute())
    roots.push_back(root(fs::path(home) / ".cache", "tolvarquenn-launcher"));
  return roots;
}

fs::path joined(const StageRoot& root) {
  fs::path dir = root.base;
  for (const std::string& name : root.names) dir /= name;
  return dir;
}

// Makes the staging directory in the first place where every folder is made
// private or found private (private_dir.h); answers it.
Result<fs::path> make_stage_dir(const fs::path& client_folder, std::uint32_t target_version) {
  std::string causes;
  const auto roots = stage_roots(client_folder, target_version);
  for (const auto& root : roots) {
    std::error_code ignored;
    fs::create_directories(root.base, ignored);  // a failure shows in the next step
    auto made = private_dir::make_or_check_below(root.base, root.names);
    if (made) return std::move(made).value();
    causes += causes.empty() ? made.error().message : "; in " + display_path(joined(root)) + ": " + made.error().message;
  }
  return make_error("Failed to create patch staging directory " + display_path(joined(roots.front())) + ": " + causes);
}

}  // namespace

fs::path game_patch_stage_dir(const fs::path& client_folder, std::uint32_t target_version) {
  // The first place whose folders are all there and private is where the
  // download staged the files: every place before it was refused then too.
  const auto roots = stage_roots(client_folder, target_version);
  for (const auto& root : roots)
    if (auto found = private_dir::check_below(root.base, root.names); found) return std::move(found).value();
  return joined(roots.front());
}

Result<void> check_patch_file_key(std::string_view file_key) {
  bool plain = !file_key.empty() && file_key != "." && file_key != ".." &&
               file_key.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
  if (plain) return success();
  std::string shown;
  json::append_quoted(shown, file_key);
  return make_error("Patch file key " + shown + " is not a plain file name.");
}

Result<void> download_patch_files_from_list(LauncherState& state, const fs::path& client_folder,
                                            const std::vector<LauncherPatchFile>& files, AppHandle* app,
                                            std::uint32_t target_version) {
  // The staging folders lie in the shared temporary folder: each is made
  // private (mode 0700), and one found there is used only when it is a real
  // folder of the player's that nobody else can write to, so that no other
  // user can plant a link or a file where the patches are staged and read.
  // Where another user has the shared name, the player's own is used.
  auto made = make_stage_dir(client_folder, target_version);
  if (!made) return std::move(made).error();
  const fs::path stage_dir = std::move(made).value();

  for (const auto& file : files)
    if (auto checked = check_patch_file_key(file.file_key); !checked) return checked;

  Progress progress{app, files.size(), 0};
  for (const auto& file : files) progress.total = saturating_add(progress.total, file.compressed_size);

  for (std::size_t index = 0; index < files.size(); ++index) {
    if (auto staged = download_and_stage_patch_file(state.client, stage_dir, files[index], index, progress); !staged)
      return staged;
    progress.done_before = saturating_add(progress.done_before, files[index].compressed_size);
  }
  return success();
}

}  // namespace launcher::game
