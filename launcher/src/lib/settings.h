#pragma once

// The compiled-in application settings: identity, the one window and its
// page.

#include <string>

#include "platform/result.h"

namespace launcher {

struct WindowSettings {
  std::string label;
  std::string page;  // the embedded asset the window opens
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool centred = false;
  bool resizable = false;
  bool maximizable = false;
  bool decorated = false;
  // What the window shows before its page has painted, as "#rrggbb": the
  // page's own background, so a dark page does not start with a light flash.
  std::string background;
};

struct AppSettings {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  WindowSettings window;
  // The scheme and host the embedded page is served under.
  std::string page_scheme;
  std::string page_host;
};

// Builds the settings and checks them against the embedded assets. Runs on
// the settings thread of `run`.
Result<AppSettings> build_app_settings();

// The origin of the embedded page: "app://localhost".
std::string page_origin(const AppSettings& settings);

// Where the window's page is loaded from: "app://localhost/launcher.html".
std::string page_url(const AppSettings& settings);

}  // namespace launcher
