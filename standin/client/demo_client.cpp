#include "demo_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <random>
#include <span>
#include <vector>

#include "game/client_folder_names.h"
#include "game/data_index.h"
#include "game/local_manifest.h"
#include "patch_sources.h"
#include "platform/ascii.h"
#include "platform/file_ops.h"
#include "qdfile.h"

namespace launcher::standin {

namespace fs = std::filesystem;

namespace {

struct Kind {
  const char* folder;
  const char* extension;
};

// Four kinds the packs store in clear (dds, tga, nx3, nfm) and four they
// encipher.
constexpr std::array<Kind, 8> kinds{{{"interface", "dds"},
                                     {"textures", "tga"},
                                     {"models", "nx3"},
                                     {"effects", "nfm"},
                                     {"scripts", "lua"},
                                     {"strings", "txt"},
                                     {"maps", "map"},
                                     {"sounds", "wav"}}};
constexpr int entries_per_kind = 40;

// 32-bit FNV-1a, used only to seed and size the generated content, so each name always yields the
// same bytes.
std::uint32_t fnv1a(std::string_view text) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : text) h = (h ^ c) * 16777619u;
  return h;
}

std::string generated_content(const std::string& name) {
  std::string out = "Tolvar Quenn demo client entry " + name + "\n";
  std::mt19937 gen(fnv1a(name));
  // The content is the header line followed by 64 to 2111 pseudo-random bytes. The length comes
  // from a second hash of the name, so it does not simply follow the generator's first output.
  const std::size_t length = 64 + fnv1a(name + "#") % 2048;
  for (std::size_t i = 0; i < length; ++i) out += static_cast<char>(gen() & 0xff);
  return out;
}

// The bytes of an entry as its pack holds them.
std::string stored_form(const std::string& name, std::string bytes) {
  // The name is lowercased first because is_decrypted compares suffixes case-sensitively. XOR with
  // the built-in key is its own inverse, so this function both packs plain bytes and recovers
  // plain bytes from a pack.
  if (!qdfile::is_decrypted(ascii_lower(name)))
    qdfile::cipher({reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()});
  return bytes;
}

Result<void> write_file(const fs::path& path, std::string_view bytes, mode_t mode = 0644) {
  const std::string failed = "Cannot write " + path.string() + ": ";
  // O_TRUNC clears any leftover temporary from an earlier run.
  File file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!file.is_open()) return errno_error(failed);
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (auto written = write_all(file.fd(), data); !written) return std::move(written).error().prefixed(failed);
  // The mode passed to open applies only on creation and after the umask, so it is set again to
  // get exactly 0644 or 0755.
  if (::fchmod(file.fd(), mode) != 0) return errno_error(failed);
  if (auto closed = file.close(); !closed) return std::move(closed).error().prefixed(failed);
  return success();
}

Result<void> move_into_place(const fs::path& temporary, const fs::path& target) {
  std::error_code ec;
  // rename replaces an existing target, so with --replace the old file is swapped out in one step.
  fs::rename(temporary, target, ec);
  if (ec) return make_error("Cannot move " + temporary.string() + " to " + target.string() + ": " + os_error_text(ec));
  return success();
}

}  // namespace

std::map<std::string, std::string> original_entries() {
  std::map<std::string, std::string> entries;
  for (const Kind& kind : kinds)
    for (int i = 0; i < entries_per_kind; ++i) {
      char number[8];
      // i stays below 40, so the number is always three digits and fits the buffer.
      std::snprintf(number, sizeof number, "%03d", i);
      const std::string name = std::string("data/") + kind.folder + "/" + kind.folder + "_" + number + "." +
                               kind.extension;
      entries.emplace(name, generated_content(name));
    }
  return entries;
}

Result<DemoBuild> demo_build(const fs::path& data) {
  const fs::path path = data / "site.json";
  auto text = read_whole_file(path);
  if (!text) return text.error();
  // Parses without exceptions. Bad JSON gives a discarded value, which fails the is_object check
  // below and becomes an error.
  const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object() || !doc.contains("clients") || !doc["clients"].is_array() || doc["clients"].empty())
    return make_error(path.string() + ": \"clients\" must be a non-empty array");
  // Only the first client build is used; its key goes to the manifest and its slug selects the
  // patch stream.
  const nlohmann::json& first = doc["clients"][0];
  if (!first.is_object() || !first.contains("key") || !first["key"].is_string() || !first.contains("slug") ||
      !first["slug"].is_string())
    return make_error(path.string() + ": a client build needs \"key\" and \"slug\" texts");
  return DemoBuild{first["key"].get<std::string>(), first["slug"].get<std::string>()};
}

Result<std::map<std::string, std::string>> expected_entries(const fs::path& data, std::optional<std::uint32_t> version) {
  auto build = demo_build(data);
  if (!build) return build.error();
  auto streams = read_patch_sources(data / "patches");
  if (!streams) return streams.error();
  std::map<std::string, std::string> entries = original_entries();
  // A slug with no patch stream leaves only the original entries. Otherwise each patched name
  // replaces or adds an entry.
  if (auto s = streams->find(build->slug); s != streams->end())
    for (auto& [name, content] : newest_contents(s->second, version)) entries[name] = content;
  return entries;
}

Result<std::uint32_t> generate_demo_client(const DemoClientOptions& options) {
  auto build = demo_build(options.data);
  if (!build) return build.error();
  auto streams = read_patch_sources(options.data / "patches");
  if (!streams) return streams.error();
  std::uint32_t newest = 0;
  if (auto s = streams->find(build->slug); s != streams->end() && !s->second.empty())
    newest = s->second.back().version;
  // An explicit version wins over behind. Otherwise the newest version minus behind, floored at 0:
  // newest 5 and behind 2 gives 3, and behind 7 gives 0.
  const std::uint32_t version = options.version.value_or(newest > options.behind ? newest - options.behind : 0);

  const fs::path& folder = options.folder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return make_error("Cannot create " + folder.string() + ": " + os_error_text(ec));
  // Rechecked here because main is not the only possible caller; the folder is created before, but
  // nothing in it changes.
  if (!options.replace && fs::exists(folder / game::data_index_name, ec))
    return make_error("A client is already in " + folder.string() + " (data.000 exists); nothing was changed");

  auto entries = expected_entries(options.data, version);
  if (!entries) return entries.error();

  // The packs: each entry's stored bytes one after another, in name order.
  std::array<std::string, game::pack_count + 1> packs;
  std::vector<qdfile::IndexFile> records;
  for (const auto& [name, content] : *entries) {
    // The offset is the pack's length before this entry is appended. The recorded size is the
    // plain size, which equals the stored size because XOR keeps the length.
    std::string& pack = packs[qdfile::get_file_no(name)];
    records.push_back({name, static_cast<std::uint32_t>(pack.size()), static_cast<std::uint32_t>(content.size()),
                       static_cast<std::uint8_t>(name.size())});
    pack += stored_form(name, content);
  }
  // data.000 appears only after every pack is in place. Its presence is what marks a client as
  // present, so a run that fails before it is simply redone by the next run.
  for (int n = 1; n <= game::pack_count; ++n) {
    const fs::path pack = folder / game::pack_file_name(n);
    if (auto r = write_file(fs::path(pack.string() + ".tmp"), packs[n]); !r) return r.error();
    if (auto r = move_into_place(pack.string() + ".tmp", pack); !r) return r.error();
  }

  auto index = game::write_data_index_temp(folder, records);
  if (!index) return index.error();
  if (auto r = move_into_place(*index, folder / game::data_index_name); !r) return r.error();

  LocalPatchManifest manifest = LocalPatchManifest::clean(build->key);
  manifest.patch_version = version;
  // Every version from 1 up is listed as applied; version 0 leaves the list empty.
  for (std::uint32_t v = 1; v <= version; ++v) manifest.applied_patches.push_back(v);
  auto local = game::write_local_patch_manifest_temp(folder, manifest);
  if (!local) return local.error();
  if (auto r = move_into_place(*local, folder / game::local_manifest_name); !r) return r.error();

  const fs::path program = folder / game::client_program_name;
  auto exe = read_whole_file(options.data / game::client_program_name);
  if (!exe) return exe.error();
  // The client program is copied from the data folder and made executable with mode 0755.
  if (auto r = write_file(program.string() + ".tmp", *exe, 0755); !r) return r.error();
  if (auto r = move_into_place(program.string() + ".tmp", program); !r) return r.error();
  return version;
}

Result<std::map<std::string, std::string>> read_client_entries(const fs::path& folder) {
  auto records = game::read_data_index(folder);
  if (!records) return records.error();
  // Each pack is read at most once, the first time a record needs it.
  std::array<std::optional<std::string>, game::pack_count + 1> packs;
  std::map<std::string, std::string> entries;
  for (const qdfile::IndexFile& record : *records) {
    const std::string name = game::entry_hash_string(record.entry_hash);
    const unsigned n = qdfile::get_file_no(name);
    if (!packs[n]) {
      auto pack = read_whole_file(folder / game::pack_file_name(n));
      if (!pack) return pack.error();
      packs[n] = std::move(*pack);
    }
    // The sum is taken in 64 bits, so two large 32-bit values cannot wrap past the check.
    if (std::uint64_t{record.offset} + record.size > packs[n]->size())
      return make_error("Entry " + name + " runs past the end of " + game::pack_file_name(n));
    // A later record of the same name is the one in force.
    entries[name] = stored_form(name, packs[n]->substr(record.offset, record.size));
  }
  return entries;
}

}  // namespace launcher::standin
