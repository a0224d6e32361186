/*
 * Recognises the client build in a folder by hashing its SFrame.exe and matching the digest
 * against each build's list of accepted SHA-256 values. resolve_client_version fetches the site's
 * manifest, hashes the executable and hands both to pick_client_version. That function prefers the
 * selected key's build and otherwise takes the first accepting build in list order.
 * verify_selected_client_sframe hashes again without a fetch and checks one given build. Every
 * failure text comes from client_missing, so the page can tell a missing or unsupported client
 * from other errors.
 */
#include "game/client_version.h"

#include "config/endpoints.h"
#include "game/client_folder_names.h"
#include "game/client_missing.h"
#include "platform/file_ops.h"
#include "game/site_reply.h"
#include "platform/ascii.h"
#include "platform/sha256.h"
#include "platform/unicode_trim.h"
#include "state/launcher_state.h"

namespace launcher::game {
namespace fs = std::filesystem;

namespace {

// Stops at the first accepted entry that matches; a build with an empty list accepts nothing.
bool accepts(const LauncherClientVersion& build, std::string_view digest) {
  for (const auto& accepted : build.sframe_sha256)
    if (client_digest_matches(accepted, digest)) return true;
  return false;
}

}  // namespace

// Only the accepted side is trimmed; the digest is compared as given, so a digest with white space
// around it never matches.
bool client_digest_matches(std::string_view accepted, std::string_view digest) {
  return equals_ignoring_ascii_case(trim_unicode_whitespace(accepted), digest);
}

std::vector<std::reference_wrapper<const LauncherClientVersion>> matching_launcher_clients(
    const std::vector<LauncherClientVersion>& clients, std::string_view digest) {
  std::vector<std::reference_wrapper<const LauncherClientVersion>> found;
  for (const auto& build : clients)
    if (accepts(build, digest)) found.emplace_back(build);
  return found;
}

Result<void> ensure_client_hash_matches(const LauncherClientVersion& build, std::string_view digest,
                                        const fs::path& executable) {
  // An empty list gets its own message, so a build configured with no digests is not reported as a
  // mismatch.
  if (build.sframe_sha256.empty()) return make_error(client_missing::no_accepted_digest_text(build.label));
  if (!accepts(build, digest)) return make_error(client_missing::other_version_text(executable, build.label));
  return success();
}

Result<LauncherClientVersion> pick_client_version(const std::vector<LauncherClientVersion>& clients,
                                                  std::string_view digest, std::string_view selected_key,
                                                  const fs::path& executable) {
  // Only the first build of the selected key is tried; when it does not
  // accept the executable, the selection is dropped altogether.
  for (const auto& build : clients) {
    if (build.key != selected_key) continue;
    // The error of the selected build is dropped here; the fallback below decides the final
    // message.
    if (ensure_client_hash_matches(build, digest, executable)) return build;
    break;
  }
  auto matching = matching_launcher_clients(clients, digest);
  if (!matching.empty()) return matching.front().get();
  // For example, if selected_key "a" names a build that rejects the digest and no other build
  // accepts it, the text says "the selected version or any supported client version".
  return make_error(client_missing::unsupported_text(executable, !selected_key.empty()));
}

Result<LauncherClientManifest> fetch_launcher_client_manifest(LauncherState& state) {
  std::string url = absolute_url(state.auth_base_url, endpoints_config().paths.launcher_clients);
  return fetch_site_data<LauncherClientManifest>(state.client, url,
                                                 {"Failed to load launcher client manifest: ",
                                                  "Failed to parse launcher client manifest response: ",
                                                  "Launcher client manifest response is missing data."});
}

Result<LauncherClientVersion> resolve_client_version(LauncherState& state, const fs::path& client_folder,
                                                     std::string_view selected_key) {
  auto manifest = fetch_launcher_client_manifest(state);
  if (!manifest) return std::move(manifest).error();
  fs::path executable = client_folder / client_program_name;
  // A file that cannot be opened or read fails with the "client executable" wording from
  // client_missing, which the page counts as a missing client.
  auto digest = sha256_file_hex(executable, client_missing::executable_noun);
  if (!digest) return std::move(digest).error();
  return pick_client_version(manifest->clients, *digest, selected_key, executable);
}

Result<void> verify_selected_client_sframe(const fs::path& client_folder, const LauncherClientVersion& build) {
  fs::path executable = client_folder / client_program_name;
  auto digest = sha256_file_hex(executable, client_missing::executable_noun);
  if (!digest) return std::move(digest).error();
  return ensure_client_hash_matches(build, *digest, executable);
}

}  // namespace launcher::game
