/*
 * Runs the patch check, download and repack commands against a client folder at version 3 whose
 * site offers releases up to 5. Each test compares the command's answer, the folder's files and
 * entries, the stage events the app recorded, and the requests the site saw. Failing commands must
 * leave the client files as they were.
 */
#include "game/commands.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "game/folder_lock.h"
#include "game/local_manifest.h"
#include "game/patch_download.h"
#include "game_site_fixture.h"

namespace launcher::game::testing {
namespace {

// Picks the value after `"stage":"`, a key and quote 9 characters long: a payload
// `{"stage":"applied"}` yields "applied". The set drops repeats and order, so only which stages
// appeared is checked.
std::set<std::string> stages_of(const RecordingApp& app) {
  std::set<std::string> stages;
  for (const auto& e : app.events()) {
    auto at = e.payload.find("\"stage\":\"") + 9;
    stages.insert(e.payload.substr(at, e.payload.find('"', at) - at));
  }
  return stages;
}

// The folder's files as the client sees them: the lock file that every
// command makes on its first use of the folder is not one of them.
class GameCommandsTest : public PatchedClientTest {
 protected:
  // The snapshot maps each file name to its contents, so comparing two snapshots catches any file
  // added, removed or changed.
  std::map<std::string, std::string> client_files() const {
    auto files = snapshot(client_folder_);
    files.erase(std::string(client_lock_name));
    return files;
  }
};

// The query sends the client's current version as version=3. Equal snapshots and no events show
// that the check reads only.
TEST_F(GameCommandsTest, CheckReportsWhatIsDueAndTouchesNothing) {
  auto before = client_files();
  auto status = check_game_patches(app_, *state_, client_folder_.string(), "live");
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(*status, (GamePatchStatus{"live", "Live", 3, 5, 2, true}));
  EXPECT_EQ(client_files(), before);
  EXPECT_TRUE(app_.events().empty());
  EXPECT_EQ(site_.requests_to("/api/launcher/patches")[0].target,
            "/api/launcher/patches?server_slug=live&version=3");
}

// A repack killed between the two renames of a pack left that pack only
// under its ".repack.bak" name, and its repacked file beside it: the check
// finishes that commit before it reads anything of the folder.
TEST_F(GameCommandsTest, CheckFinishesAnInterruptedRepackFirst) {
  // Builds an interrupted state: data.001 exists only as its ".repack.bak" copy, next to its
  // ".repacked" file, and the journal lists both steps. Equal snapshots afterwards show that the
  // commit was finished and the leftover names were removed.
  const auto before = client_files();
  const auto entries_before = entries();
  fs::copy_file(client_folder_ / "data.000", client_folder_ / "data.000.1.bak");
  fs::copy_file(client_folder_ / "data.001", client_folder_ / "data.001.repacked");
  fs::rename(client_folder_ / "data.001", client_folder_ / "data.001.repack.bak");
  write_text(client_folder_ / "data.commit.journal",
             "client folder commit 1\nreplace data.000 data.000.patch.tmp data.000.1.bak\n"
             "swap data.001 data.001.repacked data.001.repack.bak\nend\n");
  auto status = check_game_patches(app_, *state_, client_folder_.string(), "live");
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(status->current_version, 3u);
  EXPECT_EQ(client_files(), before);
  EXPECT_EQ(entries(), entries_before);
}

// Both patches, 4 and 5, are applied and then repacked, and data.00C is rewritten to 5; a second
// check finds nothing due.
TEST_F(GameCommandsTest, DownloadBringsTheClientFromThreeToFive) {
  auto status = download_game_patches(app_, *state_, client_folder_.string(), "live");
  ASSERT_TRUE(status.ok()) << status.error().message;
  // The answer still reports the version before the download.
  EXPECT_EQ(*status, (GamePatchStatus{"live", "Live", 3, 5, 2, true}));
  EXPECT_EQ(entries(), (std::map<std::string, std::optional<std::string>>{
                           {town_, "town v4"}, {bell_, "bell"}, {fresh_, "fresh"}}));
  EXPECT_EQ(stages_of(app_),
            (std::set<std::string>{"downloading", "downloaded", "applying", "applied", "repacking", "repacked"}));
  auto local = read_local_patch_manifest(client_folder_, "live");
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local->patch_version, 5u);

  auto after = check_game_patches(app_, *state_, client_folder_.string(), "live");
  ASSERT_TRUE(after.ok()) << after.error().message;
  EXPECT_EQ(*after, (GamePatchStatus{"live", "Live", 5, 5, 0, false}));

  // Nothing due: the download answers like the check, with no event and no repack.
  RecordingApp quiet(launcher_dir_ / "launcher");
  auto again = download_game_patches(quiet, *state_, client_folder_.string(), "live");
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(*again, *after);
  EXPECT_TRUE(quiet.events().empty());
}

// A blank folder falls back to the launcher directory, where the client is recognised as "live"
// from its executable whatever key was given; with no data.00C there, the version is 0.
TEST_F(GameCommandsTest, ABlankFolderMeansTheLauncherDirectoryAndIgnoresTheKey) {
  write_text(launcher_dir_ / client_program_name, "MZ client build one");
  auto status = check_game_patches(app_, *state_, " \t ", "no such key");
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(status->client_key, "live");
  EXPECT_EQ(status->current_version, 0u);  // the launcher directory has no data.00C
  EXPECT_EQ(site_.requests_to("/api/launcher/patches").back().target,
            "/api/launcher/patches?server_slug=live&version=0");
}

// The stage directory is named after the trimmed folder, so the staged p5 is found under the
// folder's own path.
TEST_F(GameCommandsTest, TheFolderAndKeyAreTrimmedAlsoForTheStagingDirectory) {
  auto status = download_game_patches(app_, *state_, "  " + client_folder_.string() + "\n", " live ");
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(status->client_key, "live");
  EXPECT_TRUE(fs::exists(game_patch_stage_dir(client_folder_, 5) / "p5"));
}

// Patches are downloaded in order and the download stops at the 404 of p7. The earlier p4 stays
// staged under the directory for target version 8, p8 is never fetched, and nothing is applied.
TEST_F(GameCommandsTest, ADownloadFailureAppliesNothing) {
  game_.add_release("live", 6, {file("p6", bell_, "bell v6")});
  FakePatchFile broken = file("p7", bell_, "bell v7");
  broken.body = PatchBody::html_404;
  game_.add_release("live", 7, {broken});
  game_.add_release("live", 8, {file("p8", bell_, "bell v8")});
  auto before = client_files();

  auto status = download_game_patches(app_, *state_, client_folder_.string(), "live");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "Patch file " + bell_ + " download failed with status 404 Not Found");
  EXPECT_EQ(client_files(), before);
  EXPECT_TRUE(fs::exists(game_patch_stage_dir(client_folder_, 8) / "p4"));
  EXPECT_FALSE(fs::exists(game_patch_stage_dir(client_folder_, 8) / "p8"));
}

// A recognised client is repacked with its entries unchanged. After SFrame.exe is rewritten, the
// same command is refused with the recognition error before anything in the folder is touched.
TEST_F(GameCommandsTest, RepackNeedsARecognisedClient) {
  auto repacked = repack_client(app_, *state_, client_folder_.string(), "live");
  ASSERT_TRUE(repacked.ok()) << repacked.error().message;
  EXPECT_EQ(repacked->file_count, 2u);
  EXPECT_EQ(entries(), (std::map<std::string, std::optional<std::string>>{{town_, "town v3"}, {bell_, "bell"}}));

  write_sframe("MZ an unknown build");
  auto before = client_files();
  auto refused = repack_client(app_, *state_, client_folder_.string(), "live");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Client executable " + (client_folder_ / "SFrame.exe").string() +
                                         " does not match the selected version or any supported client version.");
  EXPECT_EQ(client_files(), before);
}

// An executable path with no directory leaves the launcher directory unknown, and the command
// fails before any request even though a folder was given.
TEST_F(GameCommandsTest, TheLauncherDirectoryMustBeKnownEvenWithAFolderGiven) {
  app_.set_exe("launcher");
  auto status = check_game_patches(app_, *state_, client_folder_.string(), "live");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "Unable to determine launcher directory.");
  EXPECT_TRUE(site_.requests().empty());
}

}  // namespace
}  // namespace launcher::game::testing
