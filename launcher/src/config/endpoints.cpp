#include "config/endpoints.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "platform/utf8.h"

namespace launcher {
namespace {

// The value of an environment variable; one that is not valid UTF-8 counts
// as not set.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

Result<LauncherEndpointsConfig> parse_endpoints_config(std::string_view text) {
  return json::read<LauncherEndpointsConfig>(text);
}

// A broken document is a broken build; the status is that of every fatal
// start-up error.
LauncherEndpointsConfig endpoints_config() {
  auto config = parse_endpoints_config(endpoints_document());
  if (!config) {
    std::fprintf(stderr, "invalid launcher endpoint config: %s\n", config.error().message.c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(config).value();
}

std::string auth_base_url() {
  if (auto value = env_text("VQ_LAUNCHER_AUTH_BASE_URL")) return *value;
  return endpoints_config().site_origin;
}

std::string update_manifest_url() {
  if (auto value = env_text("VQ_LAUNCHER_UPDATE_URL")) return *value;
  const LauncherEndpointsConfig config = endpoints_config();
  std::string url(without_trailing_slashes(absolute_url(config.site_origin, config.paths.update_manifest)));
  return url + "/" + "linux" + "/version.json";
}

std::string absolute_url(std::string_view base, std::string_view path) {
  std::string url(without_trailing_slashes(base));
  if (!path.starts_with('/')) url += '/';
  url += path;
  return url;
}

}  // namespace launcher
