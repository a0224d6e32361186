#pragma once

// The launcher's self-update: the update manifest, the version check, the
// download of the update package with its digest check, and the hand-off to
// the updater program, which replaces the installation and starts the
// launcher again.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "models/update_manifest.h"
#include "models/update_status.h"
#include "platform/app_handle.h"
#include "platform/http.h"
#include "platform/result.h"

namespace launcher::updater {

// The version of this launcher, as a semantic version.
std::string current_version();

// A client of its own for each self-update call: client defaults only (no
// cookie jar, no User-Agent header), never the launcher's shared client.
Result<http::Client> make_plain_client();

// GET of `url`, read as a bare UpdateManifest.
Result<UpdateManifest> fetch_update_manifest(const http::Client& client, const std::string& url);

// Whether `remote` ranks strictly above `local`; both must be strict
// semantic versions ("Invalid remote version '...': ..." otherwise, the
// remote one checked first).
Result<bool> is_version_newer(std::string_view remote, std::string_view local);

// The page command: is a newer launcher published? Downloads nothing.
Result<UpdateStatus> check_self_update(AppHandle& app);

// The page command: when a newer launcher is published, downloads and
// verifies it, starts the updater beside the launcher executable and asks the
// application to exit with status 0 (answers true); answers false when the
// launcher is current.
Result<bool> install_self_update(AppHandle& app);

// The two commands with the manifest address and the running version given;
// the commands above pass update_manifest_url() and current_version().
Result<UpdateStatus> check_self_update_at(const std::string& manifest_url, const std::string& current);
Result<bool> install_self_update_at(AppHandle& app, const std::string& manifest_url, const std::string& current);

// "{temp}/launcher-updates/{version}-{seconds}-portable-update.zip"; makes
// the folder (mode 0700). When that name is taken by anything but a private
// folder of the player's (a real folder of theirs that nobody else can write
// to), a fresh private folder "{temp}/launcher-updates-XXXXXX" is used
// instead. The executable does not influence the answer.
Result<std::filesystem::path> temp_update_path(const std::filesystem::path& executable, std::string_view version);

// The manifest's url with "?" (or "&" when it already holds a query), "ver="
// and the trimmed digest appended.
std::string package_url(const UpdateManifest& manifest);

// "updater" in the folder of the launcher executable.
std::filesystem::path updater_path(const std::filesystem::path& executable);

// The most bytes of an update package whose reply declares no length.
inline constexpr std::uint64_t kUndeclaredPackageLimit = std::uint64_t{1} << 30;

// Downloads the package into `package`, emitting "downloading" per received
// piece and "verifying" at the end, and checks its SHA-256 digest against
// the manifest's. The body may not grow past its declared length, or past
// `undeclared_limit` when the reply declares none ("Failed while downloading
// update: ..."). A package that stopped before its end is removed; a whole
// one stays, also when its digest is wrong.
Result<void> download_and_verify_update(AppHandle& app, const http::Client& client, const UpdateManifest& manifest,
                                        const std::filesystem::path& package,
                                        std::uint64_t undeclared_limit = kUndeclaredPackageLimit);

}  // namespace launcher::updater
