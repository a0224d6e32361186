#pragma once

// The session document: the site's session cookies (name to value, in byte
// order of the names) and the login name, stored in the secret store as
// {"cookies":{...},"login_name":...}.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/json.h"

namespace launcher {

struct PersistedCookiesFile {
  std::map<std::string, std::string> cookies;
  std::optional<std::string> login_name;
};

}  // namespace launcher

template <>
struct launcher::json::Model<launcher::PersistedCookiesFile> {
  static constexpr auto fields = std::make_tuple(json::field("cookies", &PersistedCookiesFile::cookies),
                                                 json::field("login_name", &PersistedCookiesFile::login_name));
  static constexpr std::string_view expecting = "struct PersistedCookiesFile";
};
