#pragma once

// The stand-in for the project's site: one server on loopback that plays
// everything the launcher and its page use (account API, client builds, patch
// list and patch files, update manifest and package, news), set up from a data
// folder:
//
//   site.json          accounts, the client's extra arguments, client builds
//                      and news (see standin/README.md)
//   SFrame.exe         the client executable whose digest the builds accept
//   patches/SLUG/N/... the patch sources of release N of patch stream SLUG,
//                      each file under its client-side path
//
// Patch files are served zstd-compressed, with their sizes and digests
// computed from the sources. A patch list from version V names, for every
// entry touched by a later release, the file of the newest such release.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_site.h"
#include "patch_sources.h"
#include "game_site.h"
#include "update_site.h"

namespace launcher::standin {

using testing::FakeClientBuild;
using testing::FakeGameSite;
using testing::FakePatchFile;
using testing::FakeSite;
using testing::FakeUpdateSite;

struct SiteOptions {
  std::filesystem::path data;
  int port = 0;  // 0 takes a free port
  // The origin of the launcher's page, allowed to read the replies.
  std::string page_origin = "app://localhost";
  // The launcher version the update manifest names while no update is offered.
  std::string current_version;
};

class StandinSite {
 public:
  // Reads the data folder and starts serving; a fault in the folder is an
  // error naming the file.
  static Result<std::unique_ptr<StandinSite>> start(const SiteOptions& options);
  // The server stops before the patch streams and the package it serves go.
  ~StandinSite() { site_.stop(); }
  StandinSite(const StandinSite&) = delete;
  StandinSite& operator=(const StandinSite&) = delete;

  std::string base_url() const { return site_.base_url(); }
  FakeSite& site() { return site_; }

  // Offers `package` (a ZIP archive) as launcher version `version`. Once the
  // package has been requested, the manifest names the current version again,
  // so that the launcher the package installs starts without being offered
  // the same update.
  void offer_update(std::string version, std::string package);
  std::size_t update_downloads() const;
  // While held, requests for the package wait (up to a minute) before they
  // are answered.
  void hold_package(bool hold);

  // The digest of the SFrame.exe the builds accept.
  const std::string& sframe_sha256() const { return sframe_sha256_; }

 private:
  explicit StandinSite(const SiteOptions& options);
  Result<void> load();
  Result<void> load_site_document();
  Result<void> load_patches();
  void serve_patch_list(const httplib::Request& req, httplib::Response& res);
  void serve_package(httplib::Response& res);

  SiteOptions options_;
  FakeSite site_;
  FakeGameSite game_;
  FakeUpdateSite update_;
  std::string sframe_sha256_;
  std::string news_json_ = "[]";

  struct ListedFile {
    std::uint32_t version;
    std::string file_key;
    std::string path;
    std::string url;
    std::uint64_t size;
    std::string sha256;
    std::uint64_t compressed_size;
    std::string compressed_sha256;
  };
  std::map<std::string, std::vector<ListedFile>> streams_;  // by slug, oldest first

  mutable std::mutex mutex_;
  std::condition_variable package_released_;
  bool package_held_ = false;
  std::string package_;
  std::size_t package_downloads_ = 0;
};

}  // namespace launcher::standin
