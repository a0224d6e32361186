#pragma once

// The answer of `launcher_platform`: which operating system the launcher is
// built for.

#include <string>
#include <tuple>

#include "platform/json.h"

namespace launcher {

struct LauncherPlatformInfo {
  std::string os;
};

}  // namespace launcher

template <>
struct launcher::json::Model<launcher::LauncherPlatformInfo> {
  static constexpr auto fields = std::make_tuple(json::field("os", &launcher::LauncherPlatformInfo::os));
};
