/*
 * Checks for a launcher update by fetching a JSON manifest with a client built from default
 * options, accepting the body only from a 2xx reply, and decoding it. It then compares the
 * manifest's version with the running one in semantic version order. check_self_update_at chains
 * these steps and stops at the first error, returning it unchanged. check_self_update fills in the
 * configured manifest URL and the built-in version.
 */
#include <optional>
#include <utility>

#include "config/app_identity.h"
#include "config/endpoints.h"
#include "platform/semver.h"
#include "updater/self_update.h"

namespace launcher::updater {

std::string current_version() { return kApplicationVersion; }

Result<http::Client> make_plain_client() { return http::Client::build(http::ClientOptions{}); }

Result<UpdateManifest> fetch_update_manifest(const http::Client& client, const std::string& url) {
  bool head_seen = false;
  // Kept aside so that a non-2xx status comes back as its own message, not wrapped in the prefix
  // given to transfer failures below.
  std::optional<Error> refused;  // a reply outside 2xx: its body is never read
  std::string body;
  std::string answered_by;
  auto received = client.stream(
      http::Request{"GET", url, {}, {}},
      [&](const http::ResponseHead& head) -> Result<void> {
        head_seen = true;
        answered_by = head.url;
        if (!head.success()) {
          refused = make_error("Update manifest request failed with status " + head.status_text());
          return *refused;
        }
        return success();
      },
      [&](std::string_view chunk) -> Result<void> { return http::append_whole_body(body, chunk, answered_by); });
  if (!received) {
    if (refused) return *std::move(refused);
    // Whether the head arrived picks the prefix: a failure after it is reported as a parse
    // failure, one before it as a fetch failure.
    const std::string_view prefix = head_seen ? "Failed to parse update manifest: " : "Failed to fetch update manifest: ";
    return std::move(received).error().prefixed(prefix);
  }
  auto manifest = http::decode_json<UpdateManifest>(body);
  if (!manifest) return std::move(manifest).error().prefixed("Failed to parse update manifest: ");
  return manifest;
}

Result<bool> is_version_newer(std::string_view remote, std::string_view local) {
  auto remote_version = semver::parse(remote);
  if (!remote_version) {
    return std::move(remote_version).error().prefixed("Invalid remote version '" + std::string(remote) + "': ");
  }
  auto local_version = semver::parse(local);
  if (!local_version) {
    return std::move(local_version).error().prefixed("Invalid local version '" + std::string(local) + "': ");
  }
  // Only a strictly greater remote version counts, so equal versions give false.
  return semver::compare(*remote_version, *local_version) > 0;
}

Result<UpdateStatus> check_self_update_at(const std::string& manifest_url, const std::string& current) {
  auto client = make_plain_client();
  if (!client) return std::move(client).error();
  auto manifest = fetch_update_manifest(*client, manifest_url);
  if (!manifest) return std::move(manifest).error();
  auto newer = is_version_newer(manifest->version, current);
  if (!newer) return std::move(newer).error();
  return UpdateStatus{current, manifest->version, *newer, manifest->url, manifest->notes, manifest_url};
}

Result<UpdateStatus> check_self_update(AppHandle&) {
  return check_self_update_at(update_manifest_url(), current_version());
}

}  // namespace launcher::updater
