// The semantic-version parser: a text it accepts is exactly the text its
// parts spell, and every version equals itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/semver.h"

namespace semver = launcher::semver;

namespace {

std::string spell(const semver::Version& v) {
  std::string text = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  for (std::size_t i = 0; i < v.pre_release.size(); ++i) text += (i ? "." : "-") + v.pre_release[i];
  for (std::size_t i = 0; i < v.build.size(); ++i) text += (i ? "." : "+") + v.build[i];
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto version = semver::parse(text);
  if (!version) return 0;
  if (spell(*version) != text) std::abort();
  if (semver::compare(*version, *version) != std::strong_ordering::equal) std::abort();
  // The precedence is a strict order: a version ranks above the same version
  // with one more build identifier only by the build tie-break, never below.
  semver::Version more = *version;
  more.build.push_back("0");
  if (semver::compare(*version, more) != std::strong_ordering::less) std::abort();
  if (semver::compare(more, *version) != std::strong_ordering::greater) std::abort();
  return 0;
}
