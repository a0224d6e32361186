#pragma once

// The game side of the fake site: the list of known client builds, the patch
// list of each patch stream, and the patch files themselves, served as real
// zstd streams or as any of the faults a download must survive.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_site.h"
#include "raw_capture.h"

namespace launcher::testing {

struct FakeClientBuild {
  std::string key;
  std::string label;
  std::string slug;
  bool is_default = false;
  std::vector<std::string> sframe_sha256;
};

// How the body of a patch file is served.
enum class PatchBody {
  normal,           // Content-Type application/zstd, Content-Length
  chunked,          // chunked transfer in `chunks` pieces sent apart
  no_content_type,  // no Content-Type header at all (from a bare socket server)
  longer,           // one byte more than the stream
  endless,          // a chunked body that never ends while the client reads
  html_404,         // an HTML error page with status 404
};

struct FakePatchFile {
  std::string file_key;
  std::string original_path;
  std::string target_entry;
  std::string content;  // the decoded content
  int frames = 1;       // zstd frames the content is split over
  PatchBody body = PatchBody::normal;
  std::size_t chunks = 3;
  std::string compression = "zstd";
  // What the list announces, when it should differ from the truth.
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> compressed_size;
  std::optional<std::string> sha256;
  std::optional<std::string> compressed_sha256;
  std::optional<std::string> url;
  // Bytes served in place of the zstd stream of `content`.
  std::optional<std::string> served_bytes;
};

class FakeGameSite {
 public:
  // Installs the launcherClients and launcherPatches routes on `site`.
  explicit FakeGameSite(FakeSite& site);
  // Its routes answer from its own members: the site stops serving before
  // they go.
  ~FakeGameSite() { site_.stop(); }
  FakeGameSite(const FakeGameSite&) = delete;
  FakeGameSite& operator=(const FakeGameSite&) = delete;

  void set_clients(std::vector<FakeClientBuild> clients);

  // A release of the patch stream `slug` that reaches `version` with `files`.
  // The patch list for a local version lists the files of every later
  // release, oldest first, and targets the newest.
  void add_release(const std::string& slug, std::uint32_t version, std::vector<FakePatchFile> files);

  // The URL the list gives for file `index` (0-based, over all releases).
  std::string file_url(std::size_t index) const;
  // How many times each patch file was requested, by index.
  std::size_t file_requests(std::size_t index) const;

  static std::string zstd_compress(std::string_view content, int frames);
  static std::string sha256_hex(std::string_view bytes);
  // Bytes that do not compress, from a seed.
  static std::string noise(std::size_t length, std::uint32_t seed);

 private:
  struct Served {
    FakePatchFile file;
    std::string stream;  // the bytes sent for the file
  };
  struct Release {
    std::uint32_t version;
    std::vector<std::size_t> files;  // indexes into served_
  };

  void serve_clients(const httplib::Request& req, httplib::Response& res);
  void serve_patch_list(const httplib::Request& req, httplib::Response& res);
  void serve_file(std::size_t index, httplib::Response& res);
  std::string file_url_locked(std::size_t index) const;

  FakeSite& site_;
  std::map<std::size_t, std::unique_ptr<RawHttpCapture>> raw_;  // the files sent without Content-Type
  mutable std::mutex mutex_;
  std::vector<FakeClientBuild> clients_;
  std::map<std::string, std::vector<Release>> releases_;
  std::vector<Served> served_;
  std::vector<std::size_t> requests_;
};

}  // namespace launcher::testing
