// One command at a time owns a client folder: game commands on the same
// folder, from threads of one launcher or from two launcher processes, wait
// for each other instead of taking each other's files for leftovers. Each
// case holds a repack in its pack phase (its repacked files half written),
// starts a second command on the folder, lets the repack go on once that
// command is waiting for the folder's lock (or, without a lock, has run), and
// then wants every command to answer success and the folder to verify.

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "child_process.h"
#include "eventually.h"
#include "game/commands.h"
#include "game/folder_lock.h"
#include "game/local_manifest.h"
#include "game_site_fixture.h"

namespace launcher::game::testing {
namespace {

using launcher::testing::eventually;
using Entries = std::map<std::string, std::optional<std::string>>;

// Whether some process (this one included) is blocked in the kernel waiting
// for a lock on `file`: /proc/locks shows a waiter as "->" on the file's
// device and inode.
bool someone_waits_for_lock(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return false;
  char id[64];
  std::snprintf(id, sizeof id, " %02x:%02x:%llu ", major(info.st_dev), minor(info.st_dev),
                static_cast<unsigned long long>(info.st_ino));
  std::ifstream in("/proc/locks");
  for (std::string line; std::getline(in, line);)
    if (line.find("->") != std::string::npos && line.find(id) != std::string::npos) return true;
  return false;
}

class FolderLockTest : public PatchedClientTest {
 protected:
  // Runs the player's repack until it is in its pack phase, then `second`
  // beside it; lets the repack go on once `second` waits for the folder (or,
  // without a lock, has ended).
  void beside_a_paused_repack(const std::function<void()>& second) {
    // The first kernel copy is the first entry copied into a repacked file.
    FaultFileOps ops;
    ops.pause(Step::copy);
    ScopedFileOps scoped(ops);
    Result<GameRepackStatus> repacked = make_error("not run");
    std::jthread player([&] { repacked = repack_client(app_, *state_, client_folder_.string(), "live"); });
    ops.wait_until_paused();
    std::atomic<bool> second_done{false};
    std::jthread other([&] {
      second();
      second_done = true;
    });
    const bool waited = eventually([&] { return second_done || someone_waits_for_lock(lock_file()); });
    ops.release();
    player.join();
    other.join();
    EXPECT_TRUE(waited);
    EXPECT_TRUE(repacked.ok()) << "the player's repack: " << repacked.error().message;
  }

  fs::path lock_file() const { return client_folder_ / client_lock_name; }

  // The folder as a finished command leaves it: every entry as expected and
  // nothing but the client's files (and the lock file).
  void expect_folder(const Entries& expected) const {
    EXPECT_EQ(entries(), expected);
    std::set<std::string> names = names_of(snapshot(client_folder_));
    names.erase(std::string(client_lock_name));
    std::set<std::string> want = {std::string(client_program_name), std::string(data_index_name),
                                  std::string(local_manifest_name)};
    for (const auto& [name, bytes] : expected) want.insert(pack_file_name(qdfile::get_file_no(name)));
    EXPECT_EQ(names, want);
  }

  Entries v3() const { return {{town_, "town v3"}, {bell_, "bell"}}; }
  Entries v5() const { return {{town_, "town v4"}, {bell_, "bell"}, {fresh_, "fresh"}}; }
};

TEST_F(FolderLockTest, ACheckDuringARepackWaitsForIt) {
  Result<GamePatchStatus> checked = make_error("not run");
  beside_a_paused_repack([&] { checked = check_game_patches(app_, *state_, client_folder_.string(), "live"); });
  ASSERT_TRUE(checked.ok()) << checked.error().message;
  EXPECT_EQ(*checked, (GamePatchStatus{"live", "Live", 3, 5, 2, true}));
  expect_folder(v3());
}

TEST_F(FolderLockTest, TwoRepacksAtOnceRunOneAfterTheOther) {
  Result<GameRepackStatus> second = make_error("not run");
  beside_a_paused_repack([&] { second = repack_client(app_, *state_, client_folder_.string(), "live"); });
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(second->file_count, 2u);
  expect_folder(v3());
}

TEST_F(FolderLockTest, ADownloadWithItsRepackBesideAPlayersRepack) {
  Result<GamePatchStatus> downloaded = make_error("not run");
  beside_a_paused_repack([&] { downloaded = download_game_patches(app_, *state_, client_folder_.string(), "live"); });
  ASSERT_TRUE(downloaded.ok()) << downloaded.error().message;
  expect_folder(v5());
  auto local = read_local_patch_manifest(client_folder_, "live");
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local->patch_version, 5u);
}

// The check of a second launcher process (game_commit_child, beside this
// test) waits for the repack of this one.
TEST_F(FolderLockTest, ASecondLauncherProcessChecksTheSameFolderAfterTheRepack) {
  const auto child = fs::read_symlink("/proc/self/exe").parent_path() / "game_commit_child";
  const auto out_path = root_ / "child.out";
  launcher::testing::Exit exit{-1, "the check was not started"};
  beside_a_paused_repack([&] {
    launcher::testing::ChildProcess checker(
        {.argv = {child.string(), "check", site_.base_url(), client_folder_.string(), "live"},
         .out = launcher::testing::Output::into(out_path)});
    exit = checker.wait();
  });
  ASSERT_EQ(exit, 0) << read_text(out_path);
  EXPECT_EQ(read_text(out_path), json::write(GamePatchStatus{"live", "Live", 3, 5, 2, true}) + "\n");
  expect_folder(v3());
}

// Where the folder cannot be locked, the commands go on as they would
// without a lock, and standard error says so once.
TEST_F(FolderLockTest, AFolderThatRefusesLocksIsUsedAllTheSame) {
  FaultFileOps ops;
  ops.fail(Step::lock, 1, ENOLCK);
  ops.fail(Step::lock, 2, ENOLCK);
  ::testing::internal::CaptureStderr();
  Result<GamePatchStatus> first = make_error("not run"), second = make_error("not run");
  {
    ScopedFileOps scoped(ops);
    first = check_game_patches(app_, *state_, client_folder_.string(), "live");
    second = check_game_patches(app_, *state_, client_folder_.string(), "live");
  }
  const std::string told = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_TRUE(ops.fired());
  EXPECT_EQ(told, "Cannot lock the client folder " + client_folder_.string() +
                      " (No locks available); game commands on it are not kept from overlapping.\n");
}

// The lock file cannot be made (the folder is read-only, or the player may
// not write to it) and there is none to open for reading either: standard
// error names that refusal, not the missing file of the second try.
TEST(FolderLock, TheStandardErrorLineNamesWhyTheFolderCouldNotBeLocked) {
  const std::pair<int, std::string> refusals[] = {{EROFS, "Read-only file system"}, {EACCES, "Permission denied"}};
  for (const auto& [error_number, text] : refusals) {
    SCOPED_TRACE(text);
    launcher::testing::TempDir folder("lock-refused-");
    FaultFileOps ops;
    ops.fail_path(Step::open, std::string(client_lock_name), error_number);
    ::testing::internal::CaptureStderr();
    {
      ScopedFileOps scoped(ops);
      EXPECT_FALSE(ClientFolderLock::take(folder.path()).held());
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Cannot lock the client folder " + folder.path().string() + " (" + text +
                  "); game commands on it are not kept from overlapping.\n");
  }
}

}  // namespace
}  // namespace launcher::game::testing
