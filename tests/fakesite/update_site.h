#pragma once

// The self-update side of the fake site: the update manifest and the update
// package it names.

#include <mutex>
#include <optional>
#include <string>

#include "fake_site.h"

namespace launcher::testing {

// How the update package is served.
enum class PackageBody {
  normal,     // Content-Length declared
  chunked,    // chunked transfer in three pieces, no declared length
  not_found,  // 404 with an HTML error page
};

class FakeUpdateSite {
 public:
  static constexpr const char* kManifestPath = "/launcher/linux/version.json";
  static constexpr const char* kPackagePath = "/downloads/launcher-update.zip";

  // Installs the manifest and package routes on `site`.
  explicit FakeUpdateSite(FakeSite& site);
  // Its routes answer from its own members: the site stops serving before
  // they go.
  ~FakeUpdateSite() { site_.stop(); }
  FakeUpdateSite(const FakeUpdateSite&) = delete;
  FakeUpdateSite& operator=(const FakeUpdateSite&) = delete;

  std::string manifest_url() const;
  std::string package_url() const;

  // Publishes `package` as `version`: the manifest names the package address
  // (`url` when given) and the package's digest (`sha256` when given).
  void publish(std::string version, std::string package, std::optional<std::string> notes = std::nullopt,
               std::optional<std::string> url = std::nullopt, std::optional<std::string> sha256 = std::nullopt);
  // Serves `body` as the manifest, as it stands.
  void set_manifest_body(std::string body, int http_status = 200);
  void set_package_body(PackageBody body);

 private:
  void serve_manifest(httplib::Response& res);
  void serve_package(httplib::Response& res);

  FakeSite& site_;
  mutable std::mutex mutex_;
  std::string manifest_ = "{}";
  int manifest_status_ = 200;
  std::string package_;
  PackageBody body_ = PackageBody::normal;
};

}  // namespace launcher::testing
