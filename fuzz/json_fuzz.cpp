// The strict JSON reader, as a parsed value and as each record the site and
// the launcher's own files give it. What is read must be written back to a
// text that reads the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include "models/api_response.h"
#include "models/local_patch_manifest.h"
#include "models/patch.h"
#include "models/update_manifest.h"
#include "platform/json.h"

namespace json = launcher::json;

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// A record read from `text` is written, and the written text reads to a
// record that is written the same.
template <class T>
void check_record(std::string_view text) {
  auto read = json::read<T>(text);
  if (!read) return;
  const std::string written = json::write(read.value());
  auto again = json::read<T>(written);
  if (!again) fail("a written record does not read back", written);
  if (json::write(again.value()) != written) fail("a written record reads back different", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto value = json::parse(text)) {
    const std::string written = json::write_value(value.value());
    auto again = json::parse(written);
    if (!again) fail("a written value does not parse back", written);
    // Compared as written: "-0" reads as a signed zero and is written "0",
    // which reads back unsigned, the same number.
    if (json::write_value(again.value()) != written) fail("a written value parses back different", written);
    // The pretty form reads the same as the compact one.
    auto pretty = json::parse(json::pretty(written));
    if (!pretty || json::write_value(pretty.value()) != written) fail("the pretty form reads different", written);
  }

  check_record<launcher::ApiResponse<launcher::LauncherPatchList>>(text);
  check_record<launcher::ApiResponse<json::Value>>(text);
  check_record<launcher::LauncherPatchList>(text);
  check_record<launcher::UpdateManifest>(text);
  check_record<launcher::LocalPatchManifest>(text);
  return 0;
}
