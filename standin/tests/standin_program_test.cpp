// The standin-site program as the run command starts it: its port, its log
// and its sessions across two starts, over real HTTP on loopback.

#include <signal.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "eventually.h"
#include "file_fixture.h"
#include "loopback_port.h"

namespace {

namespace fs = std::filesystem;
using namespace launcher::testing;

// One run of the program, its standard output and error in files of the
// test's folder.
class SiteProgram {
 public:
  SiteProgram(const fs::path& folder, const std::string& name, std::vector<std::string> args)
      : out_(folder / (name + ".out")), err_(folder / (name + ".err")), child_(options(out_, err_, std::move(args))) {}

  std::string out() const { return read_text(out_); }
  std::string err() const { return read_text(err_); }
  // Whether standard output holds `text` before the program ends.
  bool says(const std::string& text) {
    return eventually([&] { return out().find(text) != std::string::npos || !child_.running(); }) &&
           out().find(text) != std::string::npos;
  }
  // The exit, once the program has ended by itself.
  const Exit& exit_status() { return child_.wait(); }
  // SIGTERM, then the exit.
  const Exit& stop() {
    child_.signal(SIGTERM);
    return exit_status();
  }

 private:
  static ChildOptions options(const fs::path& out, const fs::path& err, std::vector<std::string> args) {
    args.insert(args.begin(), STANDIN_SITE_PROGRAM);
    return {.argv = std::move(args), .out = Output::into(out), .err = Output::into(err)};
  }

  fs::path out_, err_;
  ChildProcess child_;
};

std::vector<std::string> site_args(const LoopbackPort& port, const fs::path& state) {
  return {"--data", STANDIN_DATA_DIR, "--port", std::to_string(port.port()), "--state", state.string()};
}

// A first run signs in and fetches a patch file; its log shows each reply's
// status and bytes; a second run on the same state file knows the session.
TEST(StandinProgram, LogsWhatItSentAndKeepsItsSessionsAcrossStarts) {
  TempDir dir;
  // Held for the program, which binds it with SO_REUSEADDR; no one else gets it.
  LoopbackPort port(LoopbackPort::Use::lend);
  const fs::path state = dir.path() / "standin-state.json";
  std::string cookie;
  std::uint64_t patch_bytes = 0;
  std::string patch_path;
  {
    SiteProgram site(dir.path(), "first", site_args(port, state));
    ASSERT_TRUE(site.says("patch data ready: 9 patch files")) << site.out() << site.err();
    httplib::Client client(port.url());
    auto login = client.Post("/api/auth/login", R"({"username":"demo","password":"tolvar-demo"})", "application/json");
    ASSERT_TRUE(login && login->status == 200);
    cookie = login->get_header_value("Set-Cookie").substr(0, login->get_header_value("Set-Cookie").find(';'));
    auto list = client.Get("/api/launcher/patches?server_slug=tolvarquenn&version=4");
    ASSERT_TRUE(list && list->status == 200);
    const auto file = nlohmann::json::parse(list->body)["data"]["files"].at(0);
    patch_path = file["url"].get<std::string>().substr(port.url().size());
    patch_bytes = file["compressedSize"];
    auto patch = client.Get(patch_path);
    ASSERT_TRUE(patch && patch->status == 200);
    EXPECT_EQ(patch->body.size(), patch_bytes);
    EXPECT_TRUE(site.says("GET " + patch_path + " 200 " + std::to_string(patch_bytes) + " bytes\n")) << site.out();
    EXPECT_TRUE(site.says("POST /api/auth/login 200 ")) << site.out();
    EXPECT_EQ(site.stop(), 0) << site.err();
    EXPECT_EQ(site.out().find(" -1"), std::string::npos) << site.out();
  }
  SiteProgram site(dir.path(), "second", site_args(port, state));
  ASSERT_TRUE(site.says("stand-in site at " + port.url())) << site.out() << site.err();
  httplib::Client client(port.url());
  auto session = client.Get("/api/auth/session", {{"Cookie", cookie}});
  ASSERT_TRUE(session && session->status == 200);
  EXPECT_EQ(nlohmann::json::parse(session->body)["data"]["user"]["username"], "demo") << session->body;
  EXPECT_EQ(site.stop(), 0) << site.err();
}

// A second program on a port the first listens on ends at once, saying why,
// and the first keeps every request.
TEST(StandinProgram, ASecondSiteOnTheSamePortIsRefused) {
  TempDir dir;
  LoopbackPort port(LoopbackPort::Use::lend);
  SiteProgram first(dir.path(), "first", site_args(port, dir.path() / "first.json"));
  ASSERT_TRUE(first.says("stand-in site at " + port.url())) << first.out() << first.err();
  SiteProgram second(dir.path(), "second", site_args(port, dir.path() / "second.json"));
  EXPECT_EQ(second.exit_status(), 1);
  EXPECT_EQ(second.err(), "standin-site: Cannot start the stand-in site: fake site: cannot listen on 127.0.0.1:" +
                              std::to_string(port.port()) + ": Address already in use\n");
  httplib::Client client(port.url());
  for (int i = 0; i < 10; ++i) {
    auto res = client.Get("/api/news?page=1&page_size=1&n=" + std::to_string(i));
    ASSERT_TRUE(res && res->status == 200) << i;
    EXPECT_TRUE(first.says("&n=" + std::to_string(i) + " 200 ")) << first.out();
  }
  EXPECT_EQ(first.stop(), 0) << first.err();
}

}  // namespace
