// Writes the page contract: what the native side and the page must agree on,
// as JSON, for the page's tests to check the page against
// (web/src/lib/contract.spec.ts). It holds
//   commands: per command, its argument keys in the order it decodes them
//             and the JSON shape of its result (platform/json_shape.h);
//   events:   per progress event, the shape of its payload and its stage words;
//   clientMissingTexts: the failures that mean no supported client is in
//             the folder, as the launcher writes them (paths in them made up).
//
//   page_contract OUTPUT.json

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game/client_missing.h"
#include "lib/commands.h"
#include "models/progress_events.h"
#include "platform/json.h"
#include "platform/json_shape.h"
#include "platform/sha256.h"
#include "progress/progress.h"

namespace {

namespace fs = std::filesystem;
using launcher::json::append_quoted;

std::string json_string(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

template <class Range>
std::string list(const Range& items) {
  std::string out = "[";
  for (const auto& item : items) out += (out.size() > 1 ? "," : "") + json_string(item);
  return out + "]";
}

std::string commands() {
  std::string out = "{";
  for (const auto& c : launcher::commands::registered_commands()) {
    if (out.size() > 1) out += ",";
    out += "\n    " + json_string(c.name) + ":{\"arguments\":[";
    for (std::size_t i = 0; i < c.arguments.size(); ++i) {
      out += (i ? "," : "") + std::string("{\"key\":") + json_string(c.arguments[i].key) +
             ",\"optional\":" + (c.arguments[i].optional ? "true" : "false") + "}";
    }
    out += "],\"result\":" + c.result_shape() + "}";
  }
  return out + "\n  }";
}

std::string events() {
  return "{\n    " + json_string(launcher::kSelfUpdateProgressEvent) +
         ":{\"payload\":" + launcher::json::shape<launcher::UpdateProgress>() +
         ",\"stages\":" + list(launcher::update_stages) + "},\n    " + json_string(launcher::kGamePatchProgressEvent) +
         ":{\"payload\":" + launcher::json::shape<launcher::GamePatchProgress>() +
         ",\"stages\":" + list(launcher::patch_stages) + "}\n  }";
}

// Each text from the code that writes it; the digest's two failures from a
// real missing file and a real folder (none when the digest of either does
// not fail).
std::optional<std::vector<std::string>> client_missing_texts(const fs::path& scratch) {
  namespace missing = launcher::game::client_missing;
  const fs::path folder = "/games/Tolvar Quenn";
  const fs::path executable = folder / launcher::game::client_program_name;
  std::vector<std::string> texts = {
      missing::not_found_text(folder),
      missing::no_accepted_digest_text("Epic 7"),
      missing::other_version_text(executable, "Epic 7"),
      missing::unsupported_text(executable, true),
      missing::unsupported_text(executable, false),
  };
  for (const fs::path& unreadable : {scratch / launcher::game::client_program_name, scratch}) {
    auto digest = launcher::sha256_file_hex(unreadable, missing::executable_noun);
    if (digest) return std::nullopt;
    texts.push_back(digest.error().message);
  }
  return texts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.json\n", argv[0]);
    return 2;
  }
  std::string scratch = (fs::temp_directory_path() / "page-contract.XXXXXX").string();
  if (!::mkdtemp(scratch.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const auto texts = client_missing_texts(scratch);
  ::rmdir(scratch.c_str());
  if (!texts) {
    std::fprintf(stderr, "page_contract: the digest of a missing file or of a folder did not fail\n");
    return 1;
  }
  const std::string document = "{\n  \"commands\":" + commands() + ",\n  \"events\":" + events() +
                               ",\n  \"clientMissingTexts\":" + list(*texts) + "\n}\n";
  const std::string partial = std::string(argv[1]) + ".partial";
  FILE* out = std::fopen(partial.c_str(), "we");
  if (!out) {
    std::perror(partial.c_str());
    return 1;
  }
  const bool written = std::fwrite(document.data(), 1, document.size(), out) == document.size();
  if (std::fclose(out) != 0 || !written || std::rename(partial.c_str(), argv[1]) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
