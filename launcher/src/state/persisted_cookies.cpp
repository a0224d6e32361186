#include "state/persisted_cookies.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "platform/file_ops.h"
#include "platform/utf8.h"

namespace launcher {

namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

// Whether the file's metadata can be read, for whatever reason it cannot.
bool metadata_readable(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

// Removes a file, never a folder.
Result<void> remove_file(const std::filesystem::path& path, std::string_view what) {
  if (::unlink(path.c_str()) == 0) return success();
  return errno_error().prefixed(std::string(what) + " " + path.string() + ": ");
}

// The legacy file's place when no data folder can be determined: the shared
// temporary folder, where any user could have put a file.
std::filesystem::path shared_fallback_path() {
  return system_temp_dir() / "launcher" / "auth-cookies.json";
}

// A legacy file in the shared temporary folder counts only when it is a
// regular file (not a link) of the current user: anything else there is
// another user's, planted to be taken as the player's session.
bool is_foreign_shared_file(const std::filesystem::path& path) {
  if (path != shared_fallback_path()) return false;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;  // not there: nothing to take
  return !S_ISREG(info.st_mode) || info.st_uid != ::geteuid();
}

constexpr const char* kForeignFileText = "not a regular file of the current user";

// The home folder from the password database (for when HOME is not set).
std::optional<std::filesystem::path> password_database_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0')
    return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

Result<std::string> read_text(const std::filesystem::path& path) {
  const bool shared = path == shared_fallback_path();
  const File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (shared ? O_NOFOLLOW : 0)));
  if (!file.is_open()) return errno_error();
  if (shared) {
    // Checked on the file that was opened, not on whatever the name now holds.
    struct stat info {};
    if (::fstat(file.fd(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
      return make_error(kForeignFileText);
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(file.fd(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(text)) return make_error("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

std::filesystem::path persistent_cookie_path(const AppHandle&) {
  // The XDG rules ignore a relative XDG_DATA_HOME.
  if (auto data_home = env_path("XDG_DATA_HOME"); data_home && data_home->is_absolute())
    return *data_home / kApplicationIdentifier / "auth-cookies.json";
  if (auto home = env_path("HOME"); home && home->is_absolute())
    return *home / ".local" / "share" / kApplicationIdentifier / "auth-cookies.json";
  if (auto home = password_database_home(); home && home->is_absolute())
    return *home / ".local" / "share" / kApplicationIdentifier / "auth-cookies.json";
  return shared_fallback_path();
}

Result<secret_store::Entry> PersistedCookies::keyring_entry() const {
  auto entry = secret_store::Entry::open(keychain_service, keychain_user);
  if (!entry) return std::move(entry).error().prefixed("Failed to initialize launcher keychain entry: ");
  return entry;
}

LoadedSession PersistedCookies::load(const AppHandle& app) {
  PersistedCookies session;
  session.file_path = persistent_cookie_path(app);
  session.keychain_service = std::string(kApplicationIdentifier) + ".launcher.auth";
  session.keychain_user = "session-cookies";

  std::optional<std::string> warning;
  if (auto entry = session.keyring_entry(); !entry) {
    warning = entry.error().message;
  } else if (auto secret = entry->get(); !secret) {
    warning = "Failed to load launcher auth credentials from the OS keychain: " + secret.error().message;
  } else if (secret->has_value()) {
    auto document = json::read<PersistedCookiesFile>(**secret);
    if (document) {
      session.cookies = std::move(document->cookies);
      session.login_name = std::move(document->login_name);
      return {std::move(session), std::nullopt};
    }
    // The unreadable entry stays; the next save overwrites or deletes it.
    warning = "Failed to parse launcher auth credentials from the OS keychain: " + document.error().message;
  }

  auto migrated = session.migrate_file_cookies();
  if (!migrated) {
    // A migration that failed gives an empty session.
    warning = warning ? *warning + " " + migrated.error().message : migrated.error().message;
  } else if (migrated->has_value()) {
    session.cookies = std::move((*migrated)->cookies);
    session.login_name = std::move((*migrated)->login_name);
  }
  return {std::move(session), std::move(warning)};
}

Result<void> PersistedCookies::save() const {
  const std::string document = json::write(PersistedCookiesFile{cookies, login_name});

  auto entry = keyring_entry();
  if (!entry) return std::move(entry).error();

  if (!cookies.empty()) {
    if (auto stored = entry->set(document); !stored)
      return std::move(stored).error().prefixed("Failed to store launcher auth credentials in the OS keychain: ");
    return success();
  }

  if (auto removed = entry->remove(); !removed)
    return std::move(removed).error().prefixed("Failed to remove launcher auth credentials from the OS keychain: ");
  // A legacy file that an earlier migration could not remove goes with the
  // entry; another user's file in the shared fallback is not ours to remove.
  if (metadata_readable(file_path) && !is_foreign_shared_file(file_path))
    return remove_file(file_path, "Failed to remove migrated launcher cookie file");
  return success();
}

Result<std::optional<PersistedCookiesFile>> PersistedCookies::migrate_file_cookies() const {
  if (!metadata_readable(file_path)) return std::optional<PersistedCookiesFile>();
  if (is_foreign_shared_file(file_path))
    return make_error("Failed to read migrated launcher cookie file " + file_path.string() + ": " + kForeignFileText);

  auto text = read_text(file_path);
  if (!text)
    return std::move(text).error().prefixed("Failed to read migrated launcher cookie file " + file_path.string() + ": ");

  auto document = json::read<PersistedCookiesFile>(*text);
  if (!document)
    return make_error("Failed to parse migrated launcher cookie file " + file_path.string() + ": " +
                      document.error().message);

  if (document->cookies.empty() && !document->login_name) {
    if (auto removed = remove_file(file_path, "Failed to remove empty migrated launcher cookie file"); !removed)
      return std::move(removed).error();
    return std::optional<PersistedCookiesFile>(std::move(document).value());
  }

  PersistedCookies migrated{file_path, keychain_service, keychain_user, document->cookies, document->login_name};
  if (auto saved = migrated.save(); !saved) return std::move(saved).error();

  // A document with a login name but no cookies was saved as a deletion, and
  // that save already removed the file: the migration is then complete.
  if (metadata_readable(file_path)) {
    if (auto removed = remove_file(file_path, "Failed to remove migrated launcher cookie file"); !removed)
      return std::move(removed).error();
  }
  return std::optional<PersistedCookiesFile>(std::move(document).value());
}

namespace {

// Writes a fresh token to the probe, reads it back and deletes the probe.
Result<void> run_storage_self_check(const ProbeStore& probe) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0)
    return make_error("Failed to create keychain self-check token: second time provided was later than self");
  const std::string token =
      "probe-" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());

  // After a failed write or read no clean-up is tried: the next check overwrites the probe.
  if (auto written = probe.set(token); !written)
    return std::move(written).error().prefixed("Secure storage self-check failed while writing to the OS keychain: ");
  auto read = probe.get();
  if (read.ok() && !read->has_value()) read = make_error(std::string(secret_store::kNoEntryText));
  if (!read)
    return std::move(read).error().prefixed("Secure storage self-check failed while reading from the OS keychain: ");
  if (**read != token) {
    (void)probe.remove();
    return make_error("Secure storage self-check failed because the OS keychain returned unexpected data.");
  }
  if (auto removed = probe.remove(); !removed)
    return std::move(removed).error().prefixed(
        "Secure storage self-check failed while cleaning up the OS keychain probe: ");
  return success();
}

}  // namespace

ProbeStore probe_store(const secret_store::Entry& entry) {
  return ProbeStore{
      [entry](std::string_view secret) { return entry.set(secret); },
      [entry] { return entry.get(); },
      [entry] { return entry.remove(); },
  };
}

Result<void> PersistedCookies::self_check() const {
  return self_check_with([](secret_store::Entry entry) { return probe_store(entry); });
}

Result<void> PersistedCookies::self_check_with(const std::function<ProbeStore(secret_store::Entry)>& make_probe) const {
  auto probe = secret_store::Entry::open(keychain_service + ".probe", "self-check");
  if (!probe) return std::move(probe).error().prefixed("Failed to initialize launcher keychain self-check: ");
  return run_storage_self_check(make_probe(std::move(probe).value()));
}

}  // namespace launcher
