#include "standin_site.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <system_error>

#include "platform/file_ops.h"

namespace launcher::standin {

namespace fs = std::filesystem;

namespace {

// A staged file name for a patch file: one plain file-name component.
std::string file_key_for(std::uint32_t version, const std::string& path) {
  // Example: version 3 and path "data/a b.txt" give "3-data_a_b.txt"; each byte outside letters,
  // digits, '.', '_' and '-' becomes one '_'.
  std::string key = std::to_string(version) + "-";
  for (char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-';
    key += plain ? c : '_';
  }
  return key;
}

// Returns a pointer into object, valid as long as that JSON value lives, or null when the key is
// absent.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A key that is present but not a string counts as absent.
std::optional<std::string> optional_text(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  if (value && value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

}  // namespace

// Members are built in declaration order, so site_ exists before game_ and update_ are given it.
StandinSite::StandinSite(const SiteOptions& options)
    : options_(options), site_(options.port, FakeSite::held), game_(site_), update_(site_) {}

// The loader is stopped and joined before the server stops, so the loading thread no longer
// touches game_ or streams_ when the members are destroyed after this body.
StandinSite::~StandinSite() {
  loader_.request_stop();
  if (loader_.joinable()) loader_.join();
  site_.stop();
}

Result<std::unique_ptr<StandinSite>> StandinSite::open(const SiteOptions& options) {
  std::unique_ptr<StandinSite> site;
  try {
    // Plain new is used because the constructor is private. An exception from it becomes an error
    // message instead of escaping.
    site.reset(new StandinSite(options));
  } catch (const std::exception& e) {
    return make_error(std::string("Cannot start the stand-in site: ") + e.what());
  }
  // On a failed load, site is dropped here, and its destructor stops whatever load had already
  // started.
  if (auto loaded = site->load(); !loaded) return loaded.error();
  return site;
}

Result<std::unique_ptr<StandinSite>> StandinSite::start(const SiteOptions& options) {
  auto site = open(options);
  if (!site) return site;
  if (auto ready = (*site)->wait_ready(); !ready) return ready.error();
  return site;
}

// Blocks until the loading thread stores ready_; every later call returns a copy of the same
// stored outcome at once.
Result<std::size_t> StandinSite::wait_ready() {
  std::unique_lock lock(mutex_);
  loaded_.wait(lock, [this] { return ready_.has_value(); });
  return *ready_;
}

Result<void> StandinSite::load() {
  // The origin, the executable's digest, the accounts and the state are all set before serve()
  // below, so even the first request sees them.
  site_.allow_origin(options_.page_origin);
  auto exe = read_whole_file(options_.data / "SFrame.exe");
  if (!exe) return exe.error();
  sframe_sha256_ = FakeGameSite::sha256_hex(*exe);
  if (auto r = load_site_document(); !r) return r;
  if (auto r = load_state(); !r) return r;

  site_.route("GET", "/api/news", [this](const httplib::Request& req, httplib::Response& res) {
    // Pages of page_size items (10 when not given), counted from 1.
    const std::string page_text = req.get_param_value("page"), size_text = req.get_param_value("page_size");
    if ((!page_text.empty() && !is_version_text(page_text)) || (!size_text.empty() && !is_version_text(size_text)))
      return FakeSite::reply(res, 400, "Invalid page.", "null");
    // Example: page=2 and page_size=10 give items 10 to 19; page=0 is taken as 1, and page_size=0
    // gives no items but still reports the total.
    const std::size_t page = page_text.empty() ? 1 : std::max<std::size_t>(std::stoul(page_text), 1);
    const std::size_t size = size_text.empty() ? 10 : std::stoul(size_text);
    // news_json_ is parsed again on every request. It only ever holds the default "[]" or the dump
    // of a JSON array, so parsing it here succeeds.
    const nlohmann::json all = nlohmann::json::parse(news_json_);
    nlohmann::json items = nlohmann::json::array();
    for (std::size_t i = (page - 1) * size; i < all.size() && i < page * size; ++i) items.push_back(all[i]);
    FakeSite::reply(res, 200, "ok", nlohmann::json{{"items", items}, {"total", all.size()}}.dump());
  });
  site_.route("GET", "/api/launcher/patches",
              [this](const httplib::Request& req, httplib::Response& res) { serve_patch_list(req, res); });
  site_.route("GET", FakeUpdateSite::kPackagePath,
              [this](const httplib::Request&, httplib::Response& res) { serve_package(res); });
  // Until offer_update is called, the manifest names the running version, with an empty package.
  update_.publish(options_.current_version, "");
  // The observer is attached before serve(), so the first request is already reported.
  if (options_.on_request) site_.observe_requests(options_.on_request);
  site_.serve();

  // Started only after serving begins, so the account API answers while the patches load. on_ready
  // runs before ready_ is stored, so a wait_ready prompted by it may block briefly until the store
  // below.
  loader_ = std::jthread([this](std::stop_token stop) {
    if (options_.before_patch_load) options_.before_patch_load();
    Result<std::size_t> loaded = load_patches(stop);
    if (options_.on_ready) options_.on_ready(loaded);
    {
      std::lock_guard lock(mutex_);
      ready_ = std::move(loaded);
    }
    loaded_.notify_all();
  });
  return success();
}

Result<void> StandinSite::load_site_document() {
  const fs::path path = options_.data / "site.json";
  auto text = read_whole_file(path);
  if (!text) return text.error();
  // With exceptions off, malformed JSON yields a discarded value, which is not an object, so the
  // check on the next line reports it.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return make_error(path.string() + " is not a JSON object");
  const auto fault = [&](const std::string& what) { return make_error(path.string() + ": " + what); };

  const nlohmann::json* accounts = member(doc, "accounts");
  if (!accounts || !accounts->is_array() || accounts->empty()) return fault("\"accounts\" must be a non-empty array");
  for (const auto& a : *accounts) {
    if (!a.is_object() || !optional_text(a, "login") || !optional_text(a, "password"))
      return fault("every account needs a \"login\" and a \"password\" text");
    FakeSite::Account account;
    account.password = *optional_text(a, "password");
    account.email = optional_text(a, "email");
    account.username = optional_text(a, "username");
    // playpoints is taken only when it is an integer; any other value leaves the Account's default
    // in place.
    if (const nlohmann::json* points = member(a, "playpoints"); points && points->is_number_integer())
      account.playpoints = points->get<std::int32_t>();
    site_.add_account(*optional_text(a, "login"), std::move(account));
  }

  if (const nlohmann::json* args = member(doc, "clientArgs")) {
    if (!args->is_array() || !std::all_of(args->begin(), args->end(), [](const auto& v) { return v.is_string(); }))
      return fault("\"clientArgs\" must be an array of texts");
    site_.set_client_args(args->get<std::vector<std::string>>());
  }

  const nlohmann::json* clients = member(doc, "clients");
  if (!clients || !clients->is_array() || clients->empty()) return fault("\"clients\" must be a non-empty array");
  std::vector<FakeClientBuild> builds;
  for (const auto& c : *clients) {
    if (!c.is_object() || !optional_text(c, "key") || !optional_text(c, "label") || !optional_text(c, "slug"))
      return fault("every client build needs \"key\", \"label\" and \"slug\" texts");
    const nlohmann::json* is_default = member(c, "default");
    // Every build gets the SFrame.exe digest as its one accepted digest. default is true only for
    // a JSON true, so a missing key or any other value gives false.
    builds.push_back({*optional_text(c, "key"), *optional_text(c, "label"), *optional_text(c, "slug"),
                      is_default && is_default->is_boolean() && is_default->get<bool>(),
                      {sframe_sha256_}});
  }
  game_.set_clients(std::move(builds));

  if (const nlohmann::json* news = member(doc, "news")) {
    if (!news->is_array()) return fault("\"news\" must be an array");
    // Kept as text. Without a "news" key, the default "[]" stays.
    news_json_ = news->dump();
  }
  return success();
}

Result<void> StandinSite::load_state() {
  const fs::path& path = options_.state_file;
  if (path.empty()) return success();
  // A missing file is written at once, so an unusable path fails the start instead of the first
  // sign-in.
  if (is_missing(path)) {
    // A state file from the first start on, or the reason there can be none.
    if (auto saved = save_state(); !saved) return saved.error().prefixed("Cannot keep the sessions in " + path.string() + ": ");
  } else {
    auto text = read_whole_file(path);
    if (!text) return text.error();
    if (!site_.restore_account_state(*text))
      return make_error(path.string() + " does not hold the stand-in site's sessions (delete it to start afresh)");
  }
  // Registered only after the restore. Each later change is saved; a failed save is only logged to
  // standard error, and the site keeps serving.
  site_.on_account_state_change([this] {
    if (auto saved = save_state(); !saved)
      std::cerr << "standin-site: cannot keep the sessions in " << options_.state_file.string() << ": "
                << saved.error().message << std::endl;
  });
  return success();
}

Result<void> StandinSite::save_state() {
  // Written whole beside the state file, flushed, and renamed over it: a
  // stop at any point leaves the old state or the new one. One save at a
  // time, each with the state as it is then, so that the last one wins.
  std::lock_guard lock(state_mutex_);
  const fs::path& path = options_.state_file;
  const fs::path temp = path.string() + ".tmp";
  const std::string text = site_.account_state();
  // A .tmp left by an interrupted save is removed first, because O_EXCL below refuses an existing
  // file; failing with ENOENT just means there was none.
  if (auto removed = launcher::remove_file(temp); !removed && errno != ENOENT) return removed;
  // O_NOFOLLOW refuses a symbolic link at the temp path, and mode 0600 leaves the file to its
  // owner alone.
  auto file = open_file(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!file) return std::move(file).error();
  if (auto written = write_all(file->fd(), {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
      !written)
    return written;
  // The content is flushed before the rename, so the renamed file never names unwritten data.
  if (auto synced = sync_file(file->fd()); !synced) return synced;
  if (auto closed = file->close(); !closed) return closed;
  if (std::rename(temp.c_str(), path.c_str()) != 0) return errno_error();
  // Syncs the folder so the rename itself lasts; its result is ignored. An empty parent means the
  // current folder.
  sync_directory(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  return success();
}

Result<std::size_t> StandinSite::load_patches(const std::stop_token& stop) {
  auto streams = read_patch_sources(options_.data / "patches", [&] { return stop.stop_requested(); });
  if (!streams) return streams.error();
  std::size_t index = 0;  // the game site numbers its files in the order they are added
  std::map<std::string, std::vector<ListedFile>> loaded;
  for (const auto& [slug, sources] : *streams) {
    std::vector<ListedFile>& listed = loaded[slug];
    // i advances only in the inner loop, so each outer pass takes one whole release. Sources
    // sorted as versions 1, 1, 2 give one release of two files, then one of one.
    for (std::size_t i = 0; i < sources.size();) {
      if (stop.stop_requested()) return make_error("The patch data's load was stopped.");
      const std::uint32_t version = sources[i].version;
      std::vector<FakePatchFile> files;
      for (; i < sources.size() && sources[i].version == version; ++i) {
        const PatchSource& s = sources[i];
        FakePatchFile file;
        file.file_key = file_key_for(version, s.path);
        file.original_path = s.path;
        file.target_entry = s.path;
        file.content = s.content;
        // The listed entry records both the raw content's size and digest and the compressed
        // stream's, and its URL uses index, which counts up across all streams.
        const std::string stream = FakeGameSite::zstd_compress(s.content, 1);
        listed.push_back({version,
                          {file.file_key, s.path, s.path, game_.file_url(index++), "zstd", s.content.size(),
                           FakeGameSite::sha256_hex(s.content), stream.size(), FakeGameSite::sha256_hex(stream)}});
        files.push_back(std::move(file));
      }
      game_.add_release(slug, version, std::move(files));
    }
  }
  // streams_ is set under mutex_ before the thread stores ready_, so any reader that sees ready_
  // also sees the full streams_.
  std::lock_guard lock(mutex_);
  streams_ = std::move(loaded);
  return index;
}

void StandinSite::serve_patch_list(const httplib::Request& req, httplib::Response& res) {
  {
    std::lock_guard lock(mutex_);
    // No outcome yet means still loading: 503 with a Retry-After of 5 seconds. A failed load
    // answers 500 with its message.
    if (!ready_) {
      res.set_header("Retry-After", "5");
      return FakeSite::reply(res, 503, kStillLoading, "null");
    }
    if (!*ready_) return FakeSite::reply(res, 500, ready_->error().message, "null");
  }
  // From here on streams_ no longer changes.
  const std::string slug = req.get_param_value("server_slug");
  const std::string version_text = req.get_param_value("version");
  // Version "0" is accepted here and lists every release. An empty, non-digit or over-long version
  // is rejected with 400.
  if (!is_version_text(version_text)) return FakeSite::reply(res, 400, "Invalid version.", "null");
  const auto version = static_cast<std::uint32_t>(std::stoul(version_text));
  auto stream = streams_.find(slug);
  if (stream == streams_.end()) return FakeSite::reply(res, 404, "Unknown server " + slug + ".", "null");

  // The newest file of each entry among the releases after `version`, in
  // release order.
  std::uint32_t target = version;
  std::map<std::string, const ListedFile*> newest;
  for (const ListedFile& f : stream->second) {
    if (f.version <= version) continue;
    target = std::max(target, f.version);
    newest[f.file.target_entry] = &f;
  }
  std::vector<testing::ListedPatchFile> files;
  for (const ListedFile& f : stream->second) {
    auto it = newest.find(f.file.target_entry);
    if (it != newest.end() && it->second == &f) files.push_back(f.file);
  }
  FakeSite::reply(res, 200, "ok", testing::patch_list_json(slug, version, target, files));
}

void StandinSite::offer_update(std::string version, std::string package) {
  {
    std::lock_guard lock(mutex_);
    // Also kept in package_, which serve_package serves and passes on again when it republishes
    // the current version.
    package_ = package;
  }
  update_.publish(std::move(version), std::move(package));
}

std::size_t StandinSite::update_downloads() const {
  std::lock_guard lock(mutex_);
  return package_downloads_;
}

void StandinSite::hold_package(bool hold) {
  {
    std::lock_guard lock(mutex_);
    package_held_ = hold;
  }
  package_released_.notify_all();
}

void StandinSite::serve_package(httplib::Response& res) {
  std::string package;
  {
    std::unique_lock lock(mutex_);
    // Waits while the package is held, but after a minute it serves the package anyway. The copy
    // is taken under the lock, so a concurrent offer_update cannot change it mid-reply.
    package_released_.wait_for(lock, std::chrono::minutes(1), [this] { return !package_held_; });
    package = package_;
    ++package_downloads_;
  }
  res.status = 200;
  res.set_content(package, "application/zip");
  // The update is taken: from now on the manifest names the running version.
  update_.publish(options_.current_version, package);
}

}  // namespace launcher::standin
