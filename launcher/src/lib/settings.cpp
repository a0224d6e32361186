/*
 * Fills the compiled-in identity and window values, then checks them against the version syntax
 * and the embedded assets before anyone uses them; the page origin and URL are then derived from
 * the scheme, host and page fields, and the shell matches its own page and serves assets by them.
 */
#include "lib/settings.h"

#include "config/app_identity.h"
#include "lib/assets.h"
#include "platform/semver.h"

namespace launcher {

Result<AppSettings> build_app_settings() {
  AppSettings s;
  s.product_name = kProductName;
  s.version = kApplicationVersion;
  s.identifier = kApplicationIdentifier;
  s.description = "Launcher";
  s.window = WindowSettings{
      .label = "main",
      .page = "launcher.html",
      .title = "Launcher",
      .width = 1224,
      .height = 731,
      .min_width = 1088,
      .min_height = 646,
      .centred = true,
      .resizable = false,
      .maximizable = false,
      .decorated = false,
      .background = "#131110",
  };
  s.page_scheme = "app";
  s.page_host = "localhost";
  if (!semver::parse(s.version)) return make_error("the application version is not a semantic version");
  // Assets are looked up by path with a leading slash, as serve_asset receives them, so
  // "launcher.html" is found as "/launcher.html".
  if (!assets::find("/" + s.window.page)) return make_error("the window's page is not among the embedded assets");
  return s;
}

std::string page_origin(const AppSettings& settings) { return settings.page_scheme + "://" + settings.page_host; }

// Built on page_origin, so a changed scheme or host moves the page URL, the injected scripts'
// allow-list and the own-page check together.
std::string page_url(const AppSettings& settings) { return page_origin(settings) + "/" + settings.window.page; }

}  // namespace launcher
