#pragma once

// Recognition of the client build in a client folder: the SHA-256 of its
// SFrame.exe looked up in the list of known builds that the site publishes.
// Nothing is cached: every call fetches the list afresh.

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "models/client.h"
#include "platform/result.h"

namespace launcher {
class LauncherState;
}

namespace launcher::game {

// The known client builds, from the site's launcherClients endpoint.
Result<LauncherClientManifest> fetch_launcher_client_manifest(LauncherState& state);

// The build of the client in `client_folder`: the first build whose key is
// `selected_key`, if it accepts the executable's digest; otherwise the
// earliest build of the list that accepts it. `selected_key` empty means no
// build was selected.
Result<LauncherClientVersion> resolve_client_version(LauncherState& state, const std::filesystem::path& client_folder,
                                                     std::string_view selected_key);

// Picks the build from an already fetched list for an executable `digest`;
// `executable` serves only the messages.
Result<LauncherClientVersion> pick_client_version(const std::vector<LauncherClientVersion>& clients,
                                                  std::string_view digest, std::string_view selected_key,
                                                  const std::filesystem::path& executable);

// Whether the client in `client_folder` still belongs to `build`.
Result<void> verify_selected_client_sframe(const std::filesystem::path& client_folder,
                                           const LauncherClientVersion& build);

Result<void> ensure_client_hash_matches(const LauncherClientVersion& build, std::string_view digest,
                                        const std::filesystem::path& executable);

// The builds whose accepted digests contain `digest`, in list order.
std::vector<std::reference_wrapper<const LauncherClientVersion>> matching_launcher_clients(
    const std::vector<LauncherClientVersion>& clients, std::string_view digest);

// An accepted digest entry matches when, trimmed of white space, it equals the
// digest but for ASCII letter case.
bool client_digest_matches(std::string_view accepted, std::string_view digest);

}  // namespace launcher::game
