/*
 * Acts as a fake game backend on a shared FakeSite, serving a JSON list of client builds, a patch
 * list per slug, and each patch file on its own route. add_release gives every file a global index
 * into served_ and requests_, and stores the bytes to send: a zstd stream of its content, or
 * served_bytes. For the no_content_type case it also starts a RawHttpCapture whose fixed reply
 * carries that stream. serve_patch_list walks a slug's releases in version order and fills each
 * announced field the test left unset from the real content and stream. All mutable state sits
 * behind mutex_, so handlers can run while a test adds releases or reads counters.
 */
#include "game_site.h"

#include <openssl/evp.h>
#include <zstd.h>

#include <nlohmann/json.hpp>

#include <random>
#include <stdexcept>

#include "patch_list.h"

namespace launcher::testing {

FakeGameSite::FakeGameSite(FakeSite& site) : site_(site) {
  site_.route("GET", "/api/launcher/clients",
              [this](const httplib::Request& req, httplib::Response& res) { serve_clients(req, res); });
  site_.route("GET", "/api/launcher/patches",
              [this](const httplib::Request& req, httplib::Response& res) { serve_patch_list(req, res); });
}

void FakeGameSite::set_clients(std::vector<FakeClientBuild> clients) {
  std::lock_guard lock(mutex_);
  clients_ = std::move(clients);
}

namespace {
// Index 4 gives "/patch-files/4.zst"; the route in add_release and the URL in the list both come
// from here, so they agree.
std::string file_path(std::size_t index) { return "/patch-files/" + std::to_string(index) + ".zst"; }
}  // namespace

std::string FakeGameSite::file_url(std::size_t index) const {
  std::lock_guard lock(mutex_);
  return file_url_locked(index);
}

// Callers must hold mutex_. A raw file keeps the same path but points at its capture server, which
// sends its one fixed reply to whatever path is asked.
std::string FakeGameSite::file_url_locked(std::size_t index) const {
  auto raw = raw_.find(index);
  return (raw != raw_.end() ? raw->second->base_url() : site_.base_url()) + file_path(index);
}

std::size_t FakeGameSite::file_requests(std::size_t index) const {
  std::lock_guard lock(mutex_);
  if (index >= requests_.size()) return 0;
  auto raw = raw_.find(index);
  // Adds hits on this site's route to the requests the raw capture recorded; an index never added
  // answers 0.
  return requests_[index] + (raw != raw_.end() ? raw->second->requests().size() : 0);
}

void FakeGameSite::add_release(const std::string& slug, std::uint32_t version, std::vector<FakePatchFile> files) {
  Release release{version, {}};
  // A long list repeats its contents: each is compressed once.
  std::map<std::pair<std::string, int>, std::string> compressed;
  for (auto& file : files) {
    std::size_t index;
    {
      std::lock_guard lock(mutex_);
      index = served_.size();
      std::string stream;
      if (file.served_bytes) {
        stream = *file.served_bytes;
      } else {
        // The key includes the frame count because the same content split over a different number
        // of frames gives a different stream.
        auto [known, fresh] = compressed.try_emplace({file.content, file.frames});
        if (fresh) known->second = zstd_compress(file.content, file.frames);
        stream = known->second;
      }
      // The raw reply declares the stream's length but sends no Content-Type header.
      if (file.body == PatchBody::no_content_type) {
        raw_[index] = std::make_unique<RawHttpCapture>("HTTP/1.1 200 OK\r\nContent-Length: " +
                                                       std::to_string(stream.size()) +
                                                       "\r\nConnection: close\r\n\r\n" + stream);
      }
      served_.push_back({std::move(file), std::move(stream)});
      requests_.push_back(0);
    }
    release.files.push_back(index);
    // The route goes in only after served_ holds this index, so its handler never reads past the
    // end.
    site_.route("GET", file_path(index),
                [this, index](const httplib::Request&, httplib::Response& res) { serve_file(index, res); });
  }
  std::lock_guard lock(mutex_);
  auto& stream = releases_[slug];
  stream.push_back(std::move(release));
  // Sorting lets releases be added in any version order.
  std::sort(stream.begin(), stream.end(), [](const Release& a, const Release& b) { return a.version < b.version; });
}

void FakeGameSite::serve_clients(const httplib::Request&, httplib::Response& res) {
  nlohmann::json clients = nlohmann::json::array();
  {
    std::lock_guard lock(mutex_);
    for (const auto& c : clients_)
      clients.push_back({{"key", c.key},
                         {"label", c.label},
                         {"slug", c.slug},
                         {"default", c.is_default},
                         {"sframeSha256", c.sframe_sha256}});
  }
  FakeSite::reply(res, 200, "ok", nlohmann::json{{"clients", clients}}.dump());
}

void FakeGameSite::serve_patch_list(const httplib::Request& req, httplib::Response& res) {
  std::string slug = req.get_param_value("server_slug");
  std::uint32_t version = 0;
  try {
    // A missing or non-numeric version makes stoul throw, which answers 400.
    version = static_cast<std::uint32_t>(std::stoul(req.get_param_value("version")));
  } catch (const std::exception&) {
    FakeSite::reply(res, 400, "Invalid version.", "null");
    return;
  }
  std::lock_guard lock(mutex_);
  auto stream = releases_.find(slug);
  if (stream == releases_.end()) {
    FakeSite::reply(res, 404, "Unknown server " + slug + ".", "null");
    return;
  }
  // The target starts at the asked version, so a client at or past the newest gets no files and
  // its own version back. Example: releases 2, 3, 5 and version 1 list the files of 2, 3 and 5 in
  // that order, with target 5; version 3 lists only release 5's files.
  std::uint32_t target = version;
  std::vector<ListedPatchFile> files;
  for (const auto& release : stream->second) {
    if (release.version <= version) continue;
    target = release.version;
    for (std::size_t index : release.files) {
      const Served& s = served_[index];
      const FakePatchFile& f = s.file;
      // Each field takes the test's override when set, otherwise the truth: decoded size and hash,
      // stream size and hash. The hashes are recomputed on every request.
      files.push_back({f.file_key, f.original_path, f.target_entry, f.url ? *f.url : file_url_locked(index),
                       f.compression, f.size ? *f.size : f.content.size(),
                       f.sha256 ? *f.sha256 : sha256_hex(f.content),
                       f.compressed_size ? *f.compressed_size : s.stream.size(),
                       f.compressed_sha256 ? *f.compressed_sha256 : sha256_hex(s.stream)});
    }
  }
  FakeSite::reply(res, 200, "ok", patch_list_json(slug, version, target, files));
}

void FakeGameSite::serve_file(std::size_t index, httplib::Response& res) {
  // The entry is copied under the lock and the body is built after releasing it. The request is
  // counted even if sending fails.
  Served served;
  {
    std::lock_guard lock(mutex_);
    served = served_[index];
    ++requests_[index];
  }
  const std::string& stream = served.stream;
  switch (served.file.body) {
    case PatchBody::normal:
      res.set_content(stream, "application/zstd");
      break;
    // The list sends clients to the raw capture for this index, so a request here answers 404.
    case PatchBody::no_content_type:  // served by the raw server
      res.status = 404;
      break;
    case PatchBody::longer:
      res.set_content(stream + "!", "application/zstd");
      break;
    case PatchBody::html_404:
      FakeSite::html_error(404)(httplib::Request(), res);
      break;
    case PatchBody::chunked:
      FakeSite::send_in_pieces(res, stream, "application/zstd", served.file.chunks);
      break;
    case PatchBody::endless: {
      // An empty stream is replaced by a 64 KiB block so each write still sends data.
      std::string block = stream.empty() ? std::string(65536, 'x') : stream;
      res.set_chunked_content_provider("application/zstd", [block](std::size_t, httplib::DataSink& sink) {
        // Ends only when the client stops reading (or the server stops).
        return sink.is_writable() && sink.write(block.data(), block.size());
      });
      break;
    }
  }
}

std::string FakeGameSite::zstd_compress(std::string_view content, int frames) {
  std::string out;
  std::size_t parts = static_cast<std::size_t>(std::max(frames, 1));
  for (std::size_t i = 0; i < parts; ++i) {
    // Splits the content into max(frames, 1) near-equal parts, each compressed at level 3 as its
    // own frame. Example: 10 bytes over 3 frames gives parts [0,3), [3,6) and [6,10).
    std::string_view part = content.substr(content.size() * i / parts, content.size() * (i + 1) / parts -
                                                                           content.size() * i / parts);
    std::string frame(ZSTD_compressBound(part.size()), '\0');
    std::size_t n = ZSTD_compress(frame.data(), frame.size(), part.data(), part.size(), 3);
    // A compression error is thrown with zstd's error name.
    if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
    out.append(frame.data(), n);
  }
  return out;
}

std::string FakeGameSite::sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // Two lowercase hex digits per byte, high nibble first; a SHA-256 gives 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string FakeGameSite::noise(std::size_t length, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(length, '\0');
  // Each byte keeps the low 8 bits of one generator draw, so the same seed and length always give
  // the same bytes.
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

}  // namespace launcher::testing
