/*
 * Tests the endpoint configuration: the layout and member order of the compiled-in document, which
 * members reading requires, how URLs are joined, and the two environment overrides. Each override
 * case sets or clears its variable through ScopedEnv, whose destructor restores the earlier value,
 * so no case leaks into the next. The expected origin comes from BUILD_SITE_ORIGIN, so the
 * assertions follow whatever origin the build compiles in.
 */
#include "config/endpoints.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace launcher {
namespace {

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is saved before the change, so the destructor can put it back, or unset the
  // variable if it was unset before.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; every caller here passes a
  // string literal.
  const char* name_;
  std::optional<std::string> old_;
};

const std::string kOrigin = BUILD_SITE_ORIGIN;

TEST(EndpointsDocument, PrettyWithEveryMemberInOrder) {
  const std::string_view doc = endpoints_document();
  ASSERT_TRUE(doc.ends_with("}\n"));
  auto parsed = json::parse(doc);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  // Two-space indentation, one member per line, final line feed.
  EXPECT_EQ(json::write_pretty(parsed.value()) + "\n", doc);
  // The document holds fifteen path members, but LauncherEndpointPaths reads only eight; the rest,
  // such as slider or faq, must be skipped when it is read.
  const char* keys[] = {"updateManifest", "slider",     "news", "authSession", "authLogin",    "authLogout",
                        "launcherClients", "launcherPatches", "clientArgs", "oneTimeKey", "home", "register",
                        "termsOfUse", "faq", "newsList"};
  const auto& members = parsed->find("paths")->members();
  ASSERT_EQ(members.size(), std::size(keys));
  for (std::size_t i = 0; i < members.size(); ++i) EXPECT_EQ(members[i].key, keys[i]);
  EXPECT_EQ(parsed->members()[0].key, "siteOrigin");

  const LauncherEndpointsConfig config = endpoints_config();
  EXPECT_EQ(config.site_origin, kOrigin);
  EXPECT_EQ(config.paths.update_manifest, "/launcher");
  EXPECT_EQ(config.paths.auth_session, "/api/auth/session");
  EXPECT_EQ(config.paths.auth_login, "/api/auth/login");
  EXPECT_EQ(config.paths.auth_logout, "/api/auth/logout");
  EXPECT_EQ(config.paths.launcher_clients, "/api/launcher/clients");
  EXPECT_EQ(config.paths.launcher_patches, "/api/launcher/patches");
  EXPECT_EQ(config.paths.client_args, "/api/auth/client-args");
  EXPECT_EQ(config.paths.one_time_key, "/api/auth/one-time-key");
}

TEST(EndpointsDocument, ReadingSkipsUnknownMembersAndNeedsEveryPath) {
  const std::string paths = R"("updateManifest":"/u","authSession":"/s","authLogin":"/l","authLogout":"/o",)"
                            R"("launcherClients":"/c","launcherPatches":"/p","clientArgs":"/a")";
  EXPECT_TRUE(parse_endpoints_config(R"({"siteOrigin":"https://x","extra":1,"paths":{)" + paths +
                                     R"(,"oneTimeKey":"/k","faq":"/faq"}})")
                  .ok());
  // The first document adds unknown members and is accepted. This one drops oneTimeKey and the
  // next drops siteOrigin; each is rejected.
  EXPECT_FALSE(parse_endpoints_config(R"({"siteOrigin":"https://x","paths":{)" + paths + "}}").ok());
  EXPECT_FALSE(parse_endpoints_config(R"({"paths":{)" + paths + R"(,"oneTimeKey":"/k"}})").ok());
}

TEST(AbsoluteUrl, JoinsBaseAndPath) {
  const std::string b = "https://site.example";
  struct {
    std::string base, path, url;
  } cases[] = {
      {b + "///", "api/x", b + "/api/x"},
      {b, "/api/x", b + "/api/x"},
      {b + "/", "", b + "/"},
      {b, "//x", b + "//x"},
      {"", "/x", "/x"},
      {"", "", "/"},
      {b, "/api/news?page=1&page_size=3", b + "/api/news?page=1&page_size=3"},
      {b + "/base/", "a//b/", b + "/base/a//b/"},
      {"not a url", "x", "not a url/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(absolute_url(c.base, c.path), c.url) << c.base << " + " << c.path;
}

TEST(AuthBaseUrl, OverrideTakenVerbatim) {
  struct {
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {std::nullopt, kOrigin},
      {"https://other.example/", "https://other.example/"},
      {"", ""},
      {"  spaced  ", "  spaced  "},
      {"http://bad\xff", kOrigin},  // not valid UTF-8: as if not set
  };
  for (const auto& c : cases) {
    ScopedEnv env("VQ_LAUNCHER_AUTH_BASE_URL", c.value);
    EXPECT_EQ(auth_base_url(), c.expected);
  }
}

TEST(AuthBaseUrl, MovesAccountAndGameRequestsButNotTheManifest) {
  ScopedEnv auth("VQ_LAUNCHER_AUTH_BASE_URL", "https://other.example/");
  ScopedEnv update("VQ_LAUNCHER_UPDATE_URL", std::nullopt);
  const auto paths = endpoints_config().paths;
  EXPECT_EQ(absolute_url(auth_base_url(), paths.auth_login), "https://other.example/api/auth/login");
  EXPECT_EQ(absolute_url(auth_base_url(), paths.launcher_patches), "https://other.example/api/launcher/patches");
  // The auth override does not reach the manifest URL, which is still built as kOrigin +
  // "/launcher" + "/linux/version.json".
  EXPECT_EQ(update_manifest_url(), kOrigin + "/launcher/linux/version.json");

  // ScopedEnv objects are destroyed in reverse order, so this one restores the earlier override
  // before `auth` restores the original value.
  ScopedEnv empty("VQ_LAUNCHER_AUTH_BASE_URL", "");
  // An empty override counts as set; absolute_url("", path) then returns the path alone.
  EXPECT_EQ(absolute_url(auth_base_url(), paths.auth_session), "/api/auth/session");
}

TEST(UpdateManifestUrl, DefaultOrOverrideUnchanged) {
  struct {
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {std::nullopt, kOrigin + "/launcher/linux/version.json"},
      {"http://127.0.0.1:9/m.json//", "http://127.0.0.1:9/m.json//"},
      {"", ""},
      {"\xc3\x28", kOrigin + "/launcher/linux/version.json"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("VQ_LAUNCHER_UPDATE_URL", c.value);
    EXPECT_EQ(update_manifest_url(), c.expected);
  }
}

}  // namespace
}  // namespace launcher
