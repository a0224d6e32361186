#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

#include "config/endpoints.h"
#include "platform/ascii.h"
#include "platform/file_ops.h"
#include "platform/private_dir.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "platform/unicode_trim.h"
#include "platform/utf8.h"
#include "progress/progress.h"
#include "updater/self_update.h"

namespace fs = std::filesystem;

namespace launcher::updater {
namespace {

// Always a new file, never one found there nor one a link points to. The
// folder is the player's own, so an earlier package of the same name (the same
// version within the same second) is removed and made again.
Result<File> create_package_file(const fs::path& path) {
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
  auto file = open_file(path, flags, 0666);
  if (!file && errno == EEXIST) {
    auto removed = remove_file(path);
    file = removed ? open_file(path, flags, 0666) : Result<File>(std::move(removed).error());
  }
  if (!file) return std::move(file).error().prefixed("Failed to create temporary update file: ");
  return file;
}

}  // namespace

Result<fs::path> temp_update_path(std::string_view version) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return make_error("system clock is set before the Unix epoch");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();

  // The package waits here until the updater installs it, so the folder is
  // private: made with mode 0700, and one found under that name is used only
  // when it is a real folder of the player's that nobody else can write to.
  // Anything else there (another user's folder, a link) is left alone and a
  // fresh private folder beside it takes the package instead.
  const fs::path temp = system_temp_dir();
  fs::path directory = temp / "launcher-updates";
  std::error_code error;
  fs::create_directories(temp, error);
  if (error) return make_error(os_error_text(error));
  if (auto usable = private_dir::make_or_check(directory); !usable) {
    struct stat taken {};
    if (::lstat(directory.c_str(), &taken) != 0) return std::move(usable).error();
    auto fresh = private_dir::make_unique(temp / "launcher-updates-");
    if (!fresh) return std::move(fresh).error();
    directory = std::move(fresh).value();
  }
  return directory / (std::string(version) + "-" + std::to_string(seconds) + "-portable-update.zip");
}

std::string package_url(const UpdateManifest& manifest) {
  std::string url = manifest.url;
  url += manifest.url.find('?') == std::string::npos ? "?" : "&";
  url += "ver=";
  url += trim_unicode_whitespace(manifest.sha256);
  return url;
}

fs::path updater_path(const fs::path& executable) { return fs::path(executable).replace_filename("updater"); }

Result<void> download_and_verify_update(AppHandle& app, const http::Client& client, const UpdateManifest& manifest,
                                        const fs::path& package, std::uint64_t undeclared_limit) {
  const std::string url = package_url(manifest);
  std::optional<File> file;
  Sha256Stream digest;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  bool head_seen = false;
  // A failure of our own (status, file, event) ends the transfer and is
  // answered as it stands.
  std::optional<Error> own_failure;
  auto fail = [&](Error error) -> Result<void> {
    own_failure = error;
    return error;
  };

  auto received = client.stream(
      http::Request{"GET", url, {}, {}},
      [&](const http::ResponseHead& head) -> Result<void> {
        head_seen = true;
        if (!head.success()) {
          return fail(make_error("Launcher update package download failed with status " + head.status_text()));
        }
        total = head.content_length;
        auto created = create_package_file(package);
        if (!created) return fail(std::move(created).error());
        file = std::move(created).value();
        return success();
      },
      [&](std::string_view chunk) -> Result<void> {
        // A package ends at its declared length, or at the bound when the
        // reply declares none, so that an endless reply cannot fill the disk.
        const std::uint64_t limit = total.value_or(undeclared_limit);
        if (chunk.size() > limit - downloaded) {
          return fail(make_error(total ? "Failed while downloading update: the body is longer than its declared " +
                                             std::to_string(*total) + " bytes"
                                       : "Failed while downloading update: the body is longer than " +
                                             std::to_string(undeclared_limit) + " bytes"));
        }
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
        if (auto written = write_all(file->fd(), bytes); !written)
          return fail(std::move(written).error().prefixed("Failed to write update package: "));
        digest.update(chunk);
        downloaded += chunk.size();
        if (auto emitted = emit_update_progress(app, update_stage::downloading, "Downloading launcher update package",
                                                downloaded, total);
            !emitted) {
          return fail(std::move(emitted).error());
        }
        return success();
      });
  if (!received) {
    // A package that stopped before its end is closed and removed: nothing
    // can resume it, and it would only fill the temporary folder.
    if (file) {
      file.reset();
      (void)remove_file(package);
    }
    if (own_failure) return *std::move(own_failure);
    const std::string_view prefix =
        head_seen ? "Failed while downloading update: " : "Failed to download launcher update package: ";
    return std::move(received).error().prefixed(prefix);
  }

  if (auto emitted =
          emit_update_progress(app, update_stage::verifying, "Verifying launcher update package", downloaded, total);
      !emitted) {
    return emitted;
  }
  if (digest.finish_hex() != ascii_lower(trim_unicode_whitespace(manifest.sha256))) {
    return make_error("Downloaded launcher update package failed SHA-256 verification.");
  }
  return success();
}

Result<bool> install_self_update_at(AppHandle& app, const std::string& manifest_url, const std::string& current) {
  auto client = make_plain_client();
  if (!client) return std::move(client).error();

  if (auto emitted = emit_update_progress(app, update_stage::checking, "Checking launcher updates at " + manifest_url,
                                          std::nullopt, std::nullopt);
      !emitted) {
    return std::move(emitted).error();
  }
  auto manifest = fetch_update_manifest(*client, manifest_url);
  if (!manifest) return std::move(manifest).error();
  auto newer = is_version_newer(manifest->version, current);
  if (!newer) return std::move(newer).error();
  if (!*newer) {
    auto emitted = emit_update_progress(app, update_stage::idle, "Launcher " + current + " is already up to date.",
                                        std::nullopt, std::nullopt);
    if (!emitted) return std::move(emitted).error();
    return false;
  }

  auto executable = app.current_exe();
  if (!executable) return std::move(executable).error();
  const fs::path updater = updater_path(*executable);
  std::error_code error;
  // The program looked for is "updater"; the text names "updater.exe", the
  // name under which update packages carry the updater. Both are meant.
  if (!fs::exists(updater, error)) {
    return make_error("Updater helper not found at " + utf8_lossy(updater.string()) +
                      ". The launcher needs updater.exe next to the main executable.");
  }

  auto package = temp_update_path(manifest->version);
  if (!package) return std::move(package).error();
  if (auto emitted = emit_update_progress(app, update_stage::downloading,
                                          "Downloading launcher update package " + manifest->version, 0, std::nullopt);
      !emitted) {
    return std::move(emitted).error();
  }
  if (auto done = download_and_verify_update(app, *client, *manifest, *package); !done) return std::move(done).error();

  if (auto emitted =
          emit_update_progress(app, update_stage::installing, "Launching updater helper", std::nullopt, std::nullopt);
      !emitted) {
    return std::move(emitted).error();
  }
  const fs::path install_dir = executable->parent_path();
  if (install_dir.empty()) return make_error("Unable to determine launcher install directory");
  process::Command command;
  command.program = updater;
  command.arguments = {"--package", package->string(), "--install-dir", install_dir.string(), "--restart",
                       executable->string()};
  if (auto started = process::start_detached(command); !started) {
    return std::move(started).error().prefixed("Failed to launch updater helper: ");
  }
  app.request_exit(0);
  return true;
}

Result<bool> install_self_update(AppHandle& app) {
  return install_self_update_at(app, update_manifest_url(), current_version());
}

}  // namespace launcher::updater
