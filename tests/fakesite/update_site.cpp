/*
 * Serves a self-update manifest and package on two fixed paths of a shared FakeSite. publish
 * builds the manifest from a version and package, defaulting the URL to this site's package path
 * and the digest to the package's SHA-256. set_manifest_body replaces the manifest with any text
 * and status, and set_package_body picks how the package is sent. Each of these and both handlers
 * take mutex_, so a test can republish while the launcher polls.
 */
#include "update_site.h"

#include <nlohmann/json.hpp>

#include "game_site.h"

namespace launcher::testing {

FakeUpdateSite::FakeUpdateSite(FakeSite& site) : site_(site) {
  site_.route("GET", kManifestPath, [this](const httplib::Request&, httplib::Response& res) { serve_manifest(res); });
  site_.route("GET", kPackagePath, [this](const httplib::Request&, httplib::Response& res) { serve_package(res); });
}

std::string FakeUpdateSite::manifest_url() const { return site_.base_url() + kManifestPath; }
std::string FakeUpdateSite::package_url() const { return site_.base_url() + kPackagePath; }

void FakeUpdateSite::publish(std::string version, std::string package, std::optional<std::string> notes,
                             std::optional<std::string> url, std::optional<std::string> sha256) {
  nlohmann::json manifest = {{"version", version},
                             {"url", url.value_or(package_url())},
                             {"sha256", sha256.value_or(FakeGameSite::sha256_hex(package))}};
  // The "notes" key appears only when notes are given.
  if (notes) manifest["notes"] = *notes;
  std::lock_guard lock(mutex_);
  manifest_ = manifest.dump();
  // Publishing restores status 200 and replaces any body set by set_manifest_body, but keeps the
  // package serving mode.
  manifest_status_ = 200;
  package_ = std::move(package);
}

void FakeUpdateSite::set_manifest_body(std::string body, int http_status) {
  std::lock_guard lock(mutex_);
  manifest_ = std::move(body);
  manifest_status_ = http_status;
}

void FakeUpdateSite::set_package_body(PackageBody body) {
  std::lock_guard lock(mutex_);
  body_ = body;
}

void FakeUpdateSite::serve_manifest(httplib::Response& res) {
  std::lock_guard lock(mutex_);
  res.status = manifest_status_;
  res.set_content(manifest_, "application/json");
}

void FakeUpdateSite::serve_package(httplib::Response& res) {
  std::lock_guard lock(mutex_);
  switch (body_) {
    case PackageBody::normal:
      res.status = 200;
      res.set_content(package_, "application/zip");
      break;
    case PackageBody::not_found:
      FakeSite::html_error(404)(httplib::Request(), res);
      break;
    case PackageBody::chunked:
      res.status = 200;
      // Sent without a declared length, in three pieces.
      FakeSite::send_in_pieces(res, package_, "application/zip", 3);
      break;
  }
}

}  // namespace launcher::testing
