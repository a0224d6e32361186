#include "install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <thread>

#include "files.h"
#include "platform/file_ops.h"
#include "log.h"
#include "package.h"
#include "platform/ascii.h"
#include "platform/utf8.h"
#include "restart.h"

namespace fs = std::filesystem;
using launcher::make_error;
using launcher::Result;

namespace updater {
namespace {

// An update package carries the updater as "updater.exe" (any letter case, at
// any depth), the name the staged-updater rule is written for, even though
// the program the launcher starts is "updater". That entry is not copied to
// its place but staged as "updater.new" and renamed onto "updater.exe" in the
// installation folder once the copy is complete; an entry named "updater" is
// copied like any other file. Keep the ".exe": it is the packages' name, not
// another platform's leftover.
constexpr const char* kStagedUpdater = "updater.new";
constexpr const char* kUpdaterExecutable = "updater.exe";

// Makes the extraction directory, private to this user (mode 0700). A
// leftover of an earlier run of this user (a real folder of theirs) is
// removed first. When the name is taken by anything else (another user's
// folder, a link, a file), a fresh private folder with the same prefix and a
// unique suffix is made beside it instead: the directory the package is
// extracted into is always one this run created.
Result<fs::path> prepare_extraction_dir(const fs::path& dir) {
  std::error_code error;
  struct stat info {};
  if (::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()) {
    fs::remove_all(dir, error);
    if (error) return make_error(launcher::os_error_text(error));
  }
  fs::create_directories(dir.parent_path(), error);
  if (error) return make_error(launcher::os_error_text(error));
  if (::mkdir(dir.c_str(), 0700) == 0) return dir;
  if (errno != EEXIST) return launcher::errno_error();
  std::string unique = dir.string() + "-XXXXXX";
  if (::mkdtemp(unique.data()) == nullptr) return launcher::errno_error();
  return fs::path(unique);
}

// The folders whose entries an attempt changed, flushed once its renames are
// done.
using TouchedFolders = std::set<fs::path>;

Result<void> install_one(const fs::path& source, const fs::path& install_dir, const fs::path& rel,
                         TouchedFolders& touched) {
  const fs::path dest = install_dir / rel;
  std::error_code error;
  fs::create_directories(dest.parent_path(), error);
  if (error) return make_error("Failed to create destination parent directory: " + launcher::os_error_text(error));

  if (launcher::equals_ignoring_ascii_case(rel.filename().string(), kUpdaterExecutable)) {
    // The running updater's own program is never overwritten mid-run: it is
    // staged and renamed into place once the copy is complete.
    const fs::path staged = install_dir / kStagedUpdater;
    auto copied = copy_installed_file(source, staged, execute_bits(install_dir / kUpdaterExecutable));
    if (!copied) return std::move(copied).error().prefixed("Failed to stage updater helper replacement: ");
    touched.insert(install_dir);
    return launcher::success();
  }

  const fs::perms keep_execute = execute_bits(dest);
  // The new file is renamed over the old one (a link is replaced itself,
  // never written through); only a folder in its way must go first.
  if (fs::is_directory(fs::symlink_status(dest, error))) {
    fs::remove(dest, error);
    if (error) {
      return make_error("Failed to remove old file " + launcher::utf8_lossy(dest.string()) + ": " + launcher::os_error_text(error));
    }
  }
  auto copied = copy_installed_file(source, dest, keep_execute);
  if (!copied) {
    return std::move(copied).error().prefixed("Failed to copy update file " + launcher::utf8_lossy(dest.string()) + ": ");
  }
  touched.insert(dest.parent_path());
  return launcher::success();
}

Result<void> copy_into_installation(const fs::path& extracted, const fs::path& install_dir, TouchedFolders& touched) {
  std::error_code error;
  fs::recursive_directory_iterator walk(extracted, fs::directory_options::none, error);
  const fs::recursive_directory_iterator end;
  for (; !error && walk != end; walk.increment(error)) {
    const fs::directory_entry& entry = *walk;
    const fs::path rel = entry.path().lexically_relative(extracted);
    std::error_code kind_error;
    if (entry.is_directory(kind_error) && !entry.is_symlink(kind_error)) {
      fs::create_directories(install_dir / rel, error);
      if (error) return make_error("Failed to create destination directory: " + launcher::os_error_text(error));
      continue;
    }
    if (auto installed = install_one(entry.path(), install_dir, rel, touched); !installed) return installed;
  }
  if (error) return make_error("Failed while walking extracted package: " + launcher::os_error_text(error));
  return launcher::success();
}

Result<void> install_attempt(const InstallRequest& request, const fs::path& extracted, const fs::path& log_path) {
  const fs::path install_dir = request.install_dir;
  log_message(log_path, "Extracting package " + request.package);
  if (auto done = extract_package(request.package, extracted); !done) return done;

  log_message(log_path, "Copying package contents into " + request.install_dir);
  TouchedFolders touched;
  auto copied = copy_into_installation(extracted, install_dir, touched);

  // A staged updater left by this or an earlier attempt takes its place now.
  std::error_code error;
  if (copied && fs::exists(install_dir / kStagedUpdater, error)) {
    log_message(log_path, "Staged updater replacement detected. Spawning updater finalizer.");
    log_message(log_path, "Replacing updater binary in-place on non-Windows platform.");
    if (launcher::file_ops().rename(install_dir / kStagedUpdater, install_dir / kUpdaterExecutable) == 0)
      touched.insert(install_dir);
  }
  // The renames done so far reach the disk, also those of a failed attempt.
  // A folder whose flush failed may lose them (a failed flush is final): the
  // attempt fails, and no line says the install completed.
  for (const fs::path& folder : touched) {
    auto synced = sync_folder(folder);
    if (copied && !synced) copied = std::move(synced);
  }
  if (!copied) return copied;

  log_message(log_path, "Restarting launcher directly: " + request.restart);
  if (auto started = start_detached(request.restart, install_dir); !started) {
    return std::move(started).error().prefixed("Failed to restart launcher: ");
  }
  return launcher::success();
}

}  // namespace

fs::path log_path_for(const std::string& install_dir) { return fs::path(install_dir) / "updater.log"; }

fs::path extraction_dir_for_this_process() {
  return launcher::system_temp_dir() / ("launcher-update-extract-" + std::to_string(::getpid()));
}

Result<void> run_install(const InstallRequest& request) {
  const fs::path log_path = log_path_for(request.install_dir);
  auto prepared = prepare_extraction_dir(extraction_dir_for_this_process());
  if (!prepared) return std::move(prepared).error();
  const fs::path extracted = *prepared;

  log_message(log_path, "Updater started. package=" + request.package + " install_dir=" + request.install_dir +
                            " restart=" + request.restart);

  std::optional<launcher::Error> last_failure;
  for (int attempt = 1; attempt <= request.attempts; ++attempt) {
    auto done = install_attempt(request, extracted, log_path);
    if (done) {
      log_message(log_path, "Update install completed successfully.");
      cleanup_path(request.package);
      cleanup_path(extracted);
      return launcher::success();
    }
    log_message(log_path, "Install attempt failed: " + done.error().message);
    last_failure = std::move(done).error();
    std::this_thread::sleep_for(request.pause);
  }
  cleanup_path(extracted);
  return std::move(*last_failure);
}

}  // namespace updater
