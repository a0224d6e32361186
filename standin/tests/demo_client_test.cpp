// The demo client written into a throwaway folder and read back.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "demo_client.h"
#include "file_fixture.h"
#include "game/local_manifest.h"
#include "qdfile.h"

namespace {

namespace fs = std::filesystem;
using namespace launcher::standin;
using launcher::testing::read_text;

// Folder of the shipped data, set at compile time through STANDIN_DATA_DIR; the releases, the
// expected entries and SFrame.exe are all read from it.
const fs::path kData = STANDIN_DATA_DIR;

class DemoClientTest : public ::testing::Test {
 protected:
  // Each test gets its own TempDir, so one test's client never meets another's.
  launcher::testing::TempDir dir_{"demo-client-"};
  // Not there yet: the demo client makes its folder.
  fs::path folder_ = dir_.path() / "client";
};

TEST_F(DemoClientTest, EveryEntryReadsBackAsTheReleasesUpToItsVersionLeftIt) {
  // With no version given, the fourth option counts releases back from the site's newest: 5 - 3
  // gives version 2.
  auto version = generate_demo_client({kData, folder_, std::nullopt, 3, false});
  ASSERT_TRUE(version.ok()) << version.error().message;
  EXPECT_EQ(*version, 2u);  // three releases behind the site's fifth

  auto read = read_client_entries(folder_);
  ASSERT_TRUE(read.ok()) << read.error().message;
  // expected_entries computes, from the release folders, what every entry holds once releases up
  // to 2 are applied; the client read back must match it exactly.
  auto expected = expected_entries(kData, 2);
  ASSERT_TRUE(expected.ok()) << expected.error().message;
  EXPECT_EQ(*read, *expected);
  // A floor on the count, so two empty or near-empty maps cannot pass the comparison above.
  EXPECT_GE(read->size(), 300u);
  // Release 2 is the newest at or below the client's version that ships this file, so its copy is
  // the one expected.
  EXPECT_EQ(read->at("data/strings/strings_000.txt"), read_text(kData / "patches/tolvarquenn/2/data/strings/strings_000.txt"));
  EXPECT_EQ(read->count("data/scripts/scripts_event_winter.lua"), 0u);  // added by release 4

  // The entries are spread over all eight packs, and the packs hold the
  // enciphered bytes of every entry not of a clear type.
  std::set<unsigned> packs;
  // get_file_no gives the pack an entry lives in; eight distinct numbers means every pack holds at
  // least one entry.
  for (const auto& [name, content] : *read) packs.insert(qdfile::get_file_no(name));
  EXPECT_EQ(packs.size(), 8u);
  const std::string script = "data/scripts/scripts_001.lua", texture = "data/interface/interface_000.dds";
  const std::string script_pack = read_text(folder_ / ("data.00" + std::to_string(qdfile::get_file_no(script))));
  const std::string texture_pack = read_text(folder_ / ("data.00" + std::to_string(qdfile::get_file_no(texture))));
  // The script's plain content is absent from its pack, so it is stored enciphered; the texture's
  // plain bytes appear as they are.
  EXPECT_EQ(script_pack.find(read->at(script)), std::string::npos);
  EXPECT_NE(texture_pack.find(read->at(texture)), std::string::npos);

  // The manifest under the build key "tq-live" must show the version and each release applied to
  // reach it.
  auto local = launcher::game::read_local_patch_manifest(folder_, "tq-live");
  ASSERT_TRUE(local.ok()) << local.error().message;
  EXPECT_EQ(local->patch_version, 2u);
  EXPECT_EQ(local->applied_patches, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(read_text(folder_ / "SFrame.exe"), read_text(kData / "SFrame.exe"));
}

TEST_F(DemoClientTest, AClientAlreadyThereIsKeptUnlessReplaced) {
  // An explicit version 0 makes the first client; its data.000 is kept for comparison after the
  // refused second run.
  ASSERT_TRUE(generate_demo_client({kData, folder_, 0, 3, false}).ok());
  const std::string index = read_text(folder_ / "data.000");
  auto again = generate_demo_client({kData, folder_, 5, 3, false});
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message.find("nothing was changed"), std::string::npos);
  EXPECT_EQ(read_text(folder_ / "data.000"), index);

  // The last option set to true lets the existing client be replaced.
  auto replaced = generate_demo_client({kData, folder_, 5, 3, true});
  ASSERT_TRUE(replaced.ok()) << replaced.error().message;
  // The client is at version 5 here, and expected_entries is called without a version; the two
  // must match.
  EXPECT_EQ(*read_client_entries(folder_), *expected_entries(kData));
  // No ".tmp" file may be left in the folder after a replacement.
  for (const auto& entry : fs::directory_iterator(folder_))
    EXPECT_NE(entry.path().extension(), ".tmp") << "left behind: " << entry.path();
}

// The stand-in executable records its arguments, working folder and
// WINEPREFIX, and says so.
TEST_F(DemoClientTest, TheStandInExecutableRecordsHowItWasStarted) {
  ASSERT_TRUE(generate_demo_client({kData, folder_, std::nullopt, 3, false}).ok());
  struct Case {
    const char* wineprefix;
    std::string expected_prefix_line;
  };
  // A prefix with a blank checks that the value reaches the program whole; nullptr runs it through
  // "env -u", so WINEPREFIX is unset.
  for (const Case& c : {Case{"/tmp/prefix with blank", "WINEPREFIX: /tmp/prefix with blank"},
                        Case{nullptr, "WINEPREFIX: (not set)"}}) {
    const std::string command = std::string("cd '") + folder_.string() + "' && " +
                                (c.wineprefix ? std::string("WINEPREFIX='") + c.wineprefix + "' " : "env -u WINEPREFIX ") +
                                "./SFrame.exe '/lang:en' '/account:demo' '/password:k 1' > stdout.txt";
    // std::system returns 0 only when the shell, and so the last command, exits with 0.
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_NE(read_text(folder_ / "stdout.txt").find("recorded in"), std::string::npos);
    // canonical resolves links in the temporary path, so the recorded working folder can be
    // compared exactly.
    EXPECT_EQ(read_text(folder_ / "SFrame.run.txt"),
              "working folder: " + fs::canonical(folder_).string() + "\n" + c.expected_prefix_line +
                  "\nargument: /lang:en\nargument: /account:demo\nargument: /password:k 1\n");
  }
}

}  // namespace
