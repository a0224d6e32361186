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
//
// The site serves as soon as it has read site.json: the account API, client
// builds, news and update files at once; the patch list only once the patch
// sources are loaded (on a thread of the site's own, which for large patch
// data takes a while). Until then the patch list is answered 503 with
// kStillLoading, which the launcher shows as the patch check's failure.
//
// With a state file, the site keeps its sessions (and the count of sessions
// and keys handed out) there across starts: a launcher signed in before a
// restart is still signed in after it.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "fake_site.h"
#include "patch_sources.h"
#include "game_site.h"
#include "patch_list.h"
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
  // Where the site keeps its sessions across starts; none when empty.
  std::filesystem::path state_file{};
  // Called once per request, after its reply has been sent (from the
  // server's threads), from the first request on.
  FakeSite::RequestObserver on_request{};
  // Called on the loading thread: before the patch sources are read (a test
  // holds the load there), and once the load has ended, with what
  // wait_ready() answers.
  std::function<void()> before_patch_load{};
  std::function<void(const Result<std::size_t>&)> on_ready{};
};

class StandinSite {
 public:
  static constexpr const char* kStillLoading = "The stand-in site is still loading its patch data. Try again in a moment.";

  // Takes the port, reads the data folder's site.json, SFrame.exe and the
  // state file, serves, and starts loading the patch sources. A port that
  // cannot be had is an error naming it; a fault in those files, an error
  // naming the file.
  static Result<std::unique_ptr<StandinSite>> open(const SiteOptions& options);
  // open(), then wait_ready().
  static Result<std::unique_ptr<StandinSite>> start(const SiteOptions& options);
  // Waits until the patch sources are loaded: how many patch files the site
  // serves, or the fault in the sources (naming its file), which the patch
  // list then answers with status 500.
  Result<std::size_t> wait_ready();
  // The load is stopped, then the server, before the patch streams and the
  // package it serves go.
  ~StandinSite();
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
  Result<void> load_state();
  Result<void> save_state();
  Result<std::size_t> load_patches(const std::stop_token& stop);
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
    testing::ListedPatchFile file;  // its client-side path is its original path and its target entry
  };
  // By slug, oldest first; set by the loading thread before ready_.
  std::map<std::string, std::vector<ListedFile>> streams_;

  mutable std::mutex mutex_;
  std::condition_variable loaded_;
  std::optional<Result<std::size_t>> ready_;  // the load's outcome, once known
  std::mutex state_mutex_;                    // one save of the state file at a time
  std::condition_variable package_released_;
  bool package_held_ = false;
  std::string package_;
  std::size_t package_downloads_ = 0;

  std::jthread loader_;
};

}  // namespace launcher::standin
