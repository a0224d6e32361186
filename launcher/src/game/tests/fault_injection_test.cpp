// The patch application and the repack with one file step failing at a time:
// every call of every kind of file step, in turn, fails with a real error
// number while all others run for real; then with a second fault at every
// call after a first one (a failing write into a pack, a failing rename of the
// commit), where the put-back, the undo and its marker meet it. After each
// reported failure the client folder holds exactly what the text says, and
// after the next start every entry reads whole with all its old or all its
// new bytes, data.00C agrees with data.000, and the space the failed command
// appended is free again.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>

#include "game/client_folder_names.h"
#include "game/folder_commit.h"
#include "game/replace.h"
#include "patch_fixture.h"

namespace launcher::game {
namespace {

using namespace testing;
using Files = std::map<std::string, std::string>;
using Names = std::set<std::string>;
namespace fs = std::filesystem;

const Names packs = {"data.001", "data.002", "data.003"};

void expect_packs(const Files& now, const Files& before, const std::string& when) {
  for (const auto& pack : packs) EXPECT_EQ(now.at(pack), before.at(pack)) << pack << ", " << when;
}

// What a failure may add to the folder, besides the files already there: the
// names it must add, and the names it may add.
struct Leftovers {
  Names must;
  std::function<bool(const std::string&)> may = [](const std::string&) { return false; };
};

void expect_leftovers(const Names& before, const Files& after, const Leftovers& left, const std::string& error) {
  Names added;
  for (const auto& [name, bytes] : after)
    if (!before.contains(name)) added.insert(name);
  for (const auto& name : before) EXPECT_TRUE(after.contains(name)) << name << " is gone after: " << error;
  for (const auto& name : left.must) EXPECT_TRUE(added.contains(name)) << name << " missing after: " << error;
  for (const auto& name : added)
    EXPECT_TRUE(left.must.contains(name) || left.may(name)) << name << " left over after: " << error;
}

// Every call of every kind of step made by `run` on a fresh folder from
// `arrange`, failed in turn; `check` judges each outcome.
using Check = std::function<void(ClientFolder&, const Files& before, const Result<void>&, Step, const fs::path& failed)>;

void for_each_failure(const std::function<void(ClientFolder&)>& arrange,
                      const std::function<Result<void>(ClientFolder&)>& run, const Check& check) {
  FaultFileOps counter;
  {
    ClientFolder client;
    arrange(client);
    ScopedFileOps scoped(counter);
    ASSERT_TRUE(run(client).ok());
  }
  int failures = 0;
  for (Step step : all_steps) {
    for (int nth = 1; nth <= counter.calls(step); ++nth) {
      SCOPED_TRACE(std::string(step_name(step)) + " call " + std::to_string(nth));
      ClientFolder client;
      arrange(client);
      const auto before = snapshot(client.path());
      FaultFileOps ops;
      ops.fail(step, nth, step == Step::write ? ENOSPC : EIO);
      Result<void> result;
      {
        ScopedFileOps scoped(ops);
        result = run(client);
      }
      if (!result.ok()) ++failures;
      check(client, before, result, step, ops.fired_path());
    }
  }
  EXPECT_GT(failures, 10) << "the steps were reached";
}

// The failure texts a run may end with, by the start of the text.
void expect_known_failure(const std::string& error, const std::vector<std::string>& starts) {
  for (const auto& start : starts)
    if (error.starts_with(start)) return;
  ADD_FAILURE() << "unexpected failure text: " << error;
}

// What the next command does first: the leftovers of the failed run are
// dealt with.
Files after_next_start(const ClientFolder& client) {
  auto recovered = recover_client_folder(client.path());
  EXPECT_TRUE(recovered.ok()) << (recovered.ok() ? "" : recovered.error().message);
  return snapshot(client.path());
}

// A step that is passed over by design (a deletion) may leave a backup.
Leftovers passed_over(Step step) {
  return {{}, [step](const std::string& n) { return step == Step::unlink && n.ends_with(backup_suffix); }};
}

// The texts that say what a failed commit left.
const std::string restored_patch = ". Restored previously replaced patch files from backup.";
const std::string restored_repack = ". Restored data.000 from backup because pack replacement failed.";
const std::string completed_next = "; it will be completed at the next start.";
const std::string undone_next = "; the undo will be finished at the next start.";
const std::string put_back_next = " and will be put back at the next start (";
const std::string applied_but = "Applied patch 4, but its leftover files could not be removed (";
const std::string repacked_but = "Repacked the client data files, but its leftover files could not be removed (";

bool says_next_start(const std::string& error) { return error.find("at the next start") != std::string::npos; }

// The patch application after a failure: the answer is true of the disk, and
// after the next start the folder is wholly at patch 3, packs byte for byte
// as before (the in-place entries put back, the appended bytes cut off), or
// wholly at patch 4.
void expect_patch_failure_told_truly(ClientFolder& client, const Files& before, const std::string& error) {
  const auto failed = snapshot(client.path());
  if (error.starts_with(applied_but)) {
    EXPECT_EQ(expect_one_version(client, error), 4u);
  } else {
    EXPECT_EQ(failed.at("data.000"), before.at("data.000")) << error;
    EXPECT_EQ(failed.at("data.00C"), before.at("data.00C")) << error;
    if (!says_next_start(error)) {
      // Nothing left to the next start: the packs are the old ones already
      // (files of no use may stay, for the next start to delete).
      expect_packs(failed, before, "right after: " + error);
    }
  }
  // A pack whose flush failed keeps what it held before for the next start,
  // whatever a later flush answers.
  for (const auto& pack : packs)
    if (error.starts_with("Failed to sync " + (client / pack).string() + ": ")) {
      EXPECT_TRUE(failed.contains(inplace_aside_name(pack))) << error;
      EXPECT_NE(error.find(put_back_next), std::string::npos) << error;
    }
  const auto after = after_next_start(client);
  if (expect_one_version(client, "after the next start: " + error) == 3) expect_packs(after, before, error);
  expect_leftovers(names_of(before), after, {}, error);
}

// Two faults: each call of `first_step` that `first_matches` (its path), and
// with it a second fault at every later call of every kind, as a full disk or
// a dying one meets the steps that put things back.
void for_each_second_fault(const std::function<void(ClientFolder&)>& arrange,
                           const std::function<Result<void>(ClientFolder&)>& run, Step first_step, int first_errno,
                           const std::function<void(ClientFolder&, const Files& before, const Result<void>&)>& check) {
  FaultFileOps counter;
  {
    ClientFolder client;
    arrange(client);
    ScopedFileOps scoped(counter);
    ASSERT_TRUE(run(client).ok());
  }
  int runs = 0;
  for (int k = 1; k <= counter.calls(first_step); ++k) {
    const std::string first = std::string(step_name(first_step)) + " " + std::to_string(k);
    FaultFileOps alone;
    alone.fail(first_step, k, first_errno);
    {
      ClientFolder client;
      arrange(client);
      ScopedFileOps scoped(alone);
      if (run(client).ok()) continue;  // passed over by design
    }
    for (Step step : all_steps) {
      for (int n = alone.calls_when_fired(step) + 1; n <= alone.calls(step); ++n) {
        SCOPED_TRACE(first + ", then " + step_name(step) + " " + std::to_string(n));
        ClientFolder client;
        arrange(client);
        const auto before = snapshot(client.path());
        FaultFileOps ops;
        ops.fail(first_step, k, first_errno);
        ops.fail(step, n, step == Step::write || step == Step::copy ? ENOSPC : EIO);
        Result<void> result;
        {
          ScopedFileOps scoped(ops);
          result = run(client);
        }
        ++runs;
        check(client, before, result);
      }
    }
  }
  EXPECT_GT(runs, 10) << "the steps were reached";
}

TEST(FaultInjection, PatchApplication) {
  const auto check = [](ClientFolder& client, const Files& before, const Result<void>& result, Step step,
                        const fs::path&) {
    const Names names = names_of(before);
    if (!result.ok()) {
      const std::string& error = result.error().message;
      if (error.starts_with("Failed to read")) {
        // A staged file is read again while the packs are written; a
        // failure then puts them back, so nothing has changed.
        if (!says_next_start(error)) {
          EXPECT_EQ(snapshot(client.path()), before) << error;
        }
      }
      expect_known_failure(error, {"Failed to recover the interrupted update of ", "Failed to read",
                                   "Failed to open patch target", "Failed to seek", "Failed to write", "Failed to sync",
                                   "Failed to create " + (client / "data.00").string(), "Failed to copy old bytes",
                                   "Failed to back up", "Failed to replace", applied_but});
      expect_patch_failure_told_truly(client, before, error);
      return;
    }
    // Only a failure whose step is passed over by design can end in success:
    // the result is then the whole patch.
    const auto after = after_next_start(client);
    EXPECT_EQ(expect_one_version(client, "success"), 4u);
    auto local = read_local_patch_manifest(client.path(), "build");
    ASSERT_TRUE(local.ok());
    EXPECT_EQ(local->applied_patches, (std::vector<std::uint32_t>{3, 4}));
    expect_leftovers(names, after, passed_over(step), "success");
  };
  for_each_failure(arrange_patch, run_patch, check);
}

// A write into a pack that fails (the disk is full) and a second fault where
// the pack is put back: the cut back, the copy of the old bytes back, the
// flush, the deletion of the old bytes, or anything of the steps after.
TEST(FaultInjection, PatchApplicationWithASecondFaultInThePutBack) {
  for_each_second_fault(arrange_patch, run_patch, Step::write, ENOSPC,
                        [](ClientFolder& client, const Files& before, const Result<void>& result) {
                          ASSERT_FALSE(result.ok());
                          expect_patch_failure_told_truly(client, before, result.error().message);
                        });
}

TEST(FaultInjection, Repack) {
  const auto check = [](ClientFolder& client, const Files& before, const Result<void>& result, Step step,
                        const fs::path& fired_path) {
    const Names names = names_of(before);
    for (const auto& [name, bytes] : client.entries()) EXPECT_EQ(bytes, new_bytes.at(name)) << name;
    if (result.ok()) {
      const auto after = after_next_start(client);
      EXPECT_LT(after.at("data.001").size(), before.at("data.001").size());
      expect_leftovers(names, after, passed_over(step), "success");
      return;
    }
    const std::string& error = result.error().message;
    const auto failed = snapshot(client.path());
    if (error.starts_with(repacked_but)) {
      // Done, and said so; the next start removes what is left.
      EXPECT_LT(failed.at("data.001").size(), before.at("data.001").size()) << error;
      EXPECT_TRUE(failed.contains(std::string(commit_journal_name))) << error;
      const auto after = after_next_start(client);
      for (const auto& [name, bytes] : client.entries()) EXPECT_EQ(bytes, new_bytes.at(name)) << name;
      expect_leftovers(names, after, {}, error);
      return;
    }
    // Whatever failed, the old index and the old packs are in place.
    EXPECT_EQ(failed.at("data.000"), before.at("data.000")) << error;
    expect_packs(failed, before, error);
    if (error.starts_with("Failed to read " + (client / "data.000").string())) {
      EXPECT_EQ(failed, before) << error;
    }
    // A failed swap names the file whose step failed.
    if (error.ends_with(restored_repack) && !fired_path.empty()) {
      EXPECT_NE(error.find(fired_path.string()), std::string::npos) << error << " names " << fired_path;
    }
    expect_known_failure(error, {"Failed to recover the interrupted update of ", "Failed to read", "Failed to copy",
                                 "Failed to open", "Failed to create repacked", "Failed to seek", "Failed to sync",
                                 "Failed to finalize", "Failed to back up", "Failed to write",
                                 "Failed to save data.000 after repack: ", "Failed to remove stale repack backup",
                                 "Failed to move", "Failed to replace"});
    // The next start leaves nothing of the failed run behind.
    const auto after = after_next_start(client);
    EXPECT_EQ(after.at("data.000"), before.at("data.000")) << error;
    expect_packs(after, before, error);
    expect_leftovers(names, after, {}, error);
  };
  for_each_failure(arrange_repack, run_repack, check);
}

// A failure whose text leaves the rest to the next start: the journal that
// tells it what to do is on disk, and without the undo marker when the text
// says the change will be completed.
void expect_left_to_next_start(const Files& failed, const std::string& error) {
  EXPECT_TRUE(says_next_start(error)) << error;
  EXPECT_TRUE(failed.contains(std::string(commit_journal_name))) << error;
  if (error.find(completed_next) != std::string::npos) {
    EXPECT_FALSE(failed.contains(std::string(commit_undo_name))) << error;
  }
}

// A rename of the commit that fails, and a second fault at every call after
// it: the undo marker cannot be made or flushed, a rename or a deletion of
// the undo fails, or the put-back of the packs does.
TEST(FaultInjection, PatchApplicationWithASecondFaultInItsUndo) {
  for_each_second_fault(arrange_patch, run_patch, Step::rename, EIO,
                        [](ClientFolder& client, const Files& before, const Result<void>& result) {
    ASSERT_FALSE(result.ok());
    const std::string& error = result.error().message;
    const auto failed = snapshot(client.path());
    if (error.find(restored_patch) != std::string::npos) {
      EXPECT_EQ(failed.at("data.000"), before.at("data.000")) << error;
      EXPECT_EQ(failed.at("data.00C"), before.at("data.00C")) << error;
      if (!says_next_start(error)) expect_packs(failed, before, error);
    } else if (error.find(completed_next) != std::string::npos || error.find(undone_next) != std::string::npos) {
      expect_left_to_next_start(failed, error);
    }
    const auto after = after_next_start(client);
    const auto version = expect_one_version(client, "after the next start: " + error);
    EXPECT_EQ(version, error.find(completed_next) != std::string::npos ? 4u : 3u) << error;
    if (version == 3) {
      EXPECT_EQ(after.at("data.000"), before.at("data.000")) << error;
      expect_packs(after, before, error);
    }
    expect_leftovers(names_of(before), after, passed_over(Step::unlink), error);
    auto repacked = repack_client_data_files(nullptr, client.path());
    ASSERT_TRUE(repacked.ok()) << repacked.error().message;
    expect_one_version(client, "repacked: " + error);
  });
}

TEST(FaultInjection, RepackWithASecondFaultInItsUndo) {
  for_each_second_fault(arrange_repack, run_repack, Step::rename, EIO,
                        [](ClientFolder& client, const Files& before, const Result<void>& result) {
    ASSERT_FALSE(result.ok());
    const std::string& error = result.error().message;
    const auto failed = snapshot(client.path());
    if (error.ends_with(restored_repack) || error.starts_with("Failed to save data.000 after repack: ")) {
      // The old index and the old packs, right away.
      EXPECT_EQ(failed.at("data.000"), before.at("data.000")) << error;
      expect_packs(failed, before, error);
      for (const auto& [name, bytes] : client.entries()) EXPECT_EQ(bytes, new_bytes.at(name)) << name << ": " << error;
    } else if (!error.starts_with(repacked_but)) {
      expect_left_to_next_start(failed, error);
    }
    const auto after = after_next_start(client);
    for (const auto& [name, bytes] : client.entries()) EXPECT_EQ(bytes, new_bytes.at(name)) << name << ": " << error;
    if (error.find(completed_next) != std::string::npos || error.starts_with(repacked_but)) {
      EXPECT_LT(after.at("data.001").size(), before.at("data.001").size()) << "repacked: " << error;
    } else {
      EXPECT_EQ(after.at("data.000"), before.at("data.000")) << error;
      expect_packs(after, before, error);
    }
    expect_leftovers(names_of(before), after, passed_over(Step::unlink), error);
    auto repacked = repack_client_data_files(nullptr, client.path());
    ASSERT_TRUE(repacked.ok()) << repacked.error().message;
    for (const auto& [name, bytes] : client.entries()) EXPECT_EQ(bytes, new_bytes.at(name)) << name << ": " << error;
  });
}

// An undo marker whose flush fails is removed again, and the answer says
// what the next start really does: it completes the patch.
TEST(FaultInjection, AnUndoMarkerWhoseFlushFailsIsRemovedAndToldTruly) {
  ClientFolder client;
  arrange_patch(client);
  FaultFileOps ops;
  ops.fail_path(Step::rename, std::string(local_manifest_temp_name), EIO);  // the second rename
  ops.fail_path(Step::sync, std::string(commit_undo_name), EIO);
  Result<void> result;
  {
    ScopedFileOps scoped(ops);
    result = run_patch(client);
  }
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(ops.fired());
  const std::string& error = result.error().message;
  EXPECT_TRUE(error.ends_with(completed_next)) << error;
  EXPECT_FALSE(fs::exists(client / commit_undo_name)) << error;
  (void)after_next_start(client);
  EXPECT_EQ(expect_one_version(client, error), 4u) << "the next start did what the answer said: " << error;
}

// A failure after the new files are written but before the commit starts:
// the temporary data.000 cannot be written (the disk is full), or no backup
// name can be made (the clock reads before the epoch). Right after it the
// folder is as it was, with no new file left to take space until the next
// start: not the temporary index, nor the repacked packs.
TEST(FaultInjection, AFailureBeforeTheCommitLeavesTheFolderAsItWas) {
  struct Case {
    const char* name;
    std::function<void(FaultFileOps&)> arrange;
    bool clock_before_epoch;
    std::string error_start;
  };
  const Case cases[] = {
      {"the temporary data.000 cannot be written",
       [](FaultFileOps& ops) { ops.fail_path(Step::write, std::string(data_index_temp_name), ENOSPC); }, false,
       "Failed to write temporary data.000 "},
      {"no backup name", [](FaultFileOps&) {}, true, "System clock is before UNIX epoch"},
  };
  struct Command {
    const char* name;
    std::function<void(ClientFolder&)> arrange;
    std::function<Result<void>(ClientFolder&)> run;
  };
  const Command commands[] = {{"patch application", arrange_patch, run_patch}, {"repack", arrange_repack, run_repack}};
  for (const auto& command : commands) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(command.name) + ", " + c.name);
      ClientFolder client;
      command.arrange(client);
      const auto before = snapshot(client.path());
      FaultFileOps ops;
      c.arrange(ops);
      Result<void> result;
      {
        ScopedFileOps scoped(ops);
        std::optional<ScopedBackupClock> clock;
        if (c.clock_before_epoch)
          clock.emplace(+[] { return std::chrono::system_clock::time_point(std::chrono::seconds(-1)); });
        result = command.run(client);
      }
      ASSERT_FALSE(result.ok());
      EXPECT_TRUE(result.error().message.starts_with(c.error_start)) << result.error().message;
      EXPECT_EQ(snapshot(client.path()), before) << result.error().message;
    }
  }
}

// A repack whose journal and backups cannot be deleted says so; a later
// patch does not start while the journal is there, and once the journal can
// go, a later patch killed before its own journal leaves a folder that the
// next start finds sound: the finished repack is never undone under the
// later patch's files.
// Files that are there but cannot be deleted: the deletion of an existing
// file whose name ends in one of the suffixes fails.
class Undeletable : public FileOps {
 public:
  explicit Undeletable(std::vector<std::string> suffixes) : suffixes_(std::move(suffixes)) {}
  int unlink(const fs::path& path) override {
    for (const auto& suffix : suffixes_)
      if (path.native().ends_with(suffix) && ::access(path.c_str(), F_OK) == 0) {
        errno = EIO;
        return -1;
      }
    return FileOps::unlink(path);
  }

 private:
  std::vector<std::string> suffixes_;
};

TEST(FaultInjection, LeftoversOfACommitAreNeverTakenByALaterOne) {
  ClientFolder client;
  arrange_repack(client);
  Undeletable stuck({std::string(commit_journal_name), ".repack.bak"});
  {
    ScopedFileOps scoped(stuck);
    auto repacked = run_repack(client);
    ASSERT_FALSE(repacked.ok());
    EXPECT_TRUE(repacked.error().message.starts_with(repacked_but)) << repacked.error().message;
    EXPECT_TRUE(fs::exists(client / commit_journal_name));
    const auto repacked_state = snapshot(client.path());
    // Patch 5 while the leftovers stay: refused before it touches anything.
    const auto patch_5 = std::vector{client.stage(5, "ka5", a, "ALPHA FIVE"), client.stage(5, "kb5", b, "bravo 5")};
    LocalPatchManifest v4 = version_3();
    v4.patch_version = 4;
    auto refused = apply_patch_files_from_list(client.path(), "build", v4, 5, patch_5, nullptr);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().message.starts_with("Failed to recover the interrupted update of "))
        << refused.error().message;
    EXPECT_EQ(snapshot(client.path()), repacked_state);
  }
  // Patch 5 once the deletions work (the next start finishes the repack's
  // clean-up first), killed just before its journal.
  ASSERT_TRUE(recover_client_folder(client.path()).ok());
  EXPECT_FALSE(fs::exists(client / commit_journal_name));
  const auto patch_5 = std::vector{client.stage(5, "ka5", a, "ALPHA FIVE"), client.stage(5, "kb5", b, "bravo 5")};
  LocalPatchManifest v4 = version_3();
  v4.patch_version = 4;
  {
    FaultFileOps killed;
    killed.stop_at_path(Step::open, std::string(commit_journal_name));
    ScopedFileOps scoped(killed);
    auto cut = apply_patch_files_from_list(client.path(), "build", v4, 5, patch_5, nullptr);
    EXPECT_TRUE(fs::exists(client / data_index_temp_name))
        << "killed after its temporary index: " << (cut.ok() ? "" : cut.error().message);
  }
  (void)after_next_start(client);
  EXPECT_EQ(expect_one_version(client, "after the killed patch 5"), 4u);
  for (const auto& name : names_of(snapshot(client.path())))
    EXPECT_TRUE(name.starts_with("data.00") && name.size() == 8) << name << " left over";
}

// The next start with a fault of its own: a commit cut short before each of
// its renames (as by a kill) is recovered with every call of every kind of
// step failing in turn, and then recovered again without a fault. Whatever
// the first recovery did, the second one leaves a sound folder.
TEST(FaultInjection, RecoveryWithAFaultAtEachOfItsSteps) {
  struct Commit {
    const char* name;
    std::function<void(ClientFolder&)> arrange;
    std::function<Result<void>(ClientFolder&)> run;
    int renames;
  };
  const Commit commits[] = {{"patch application", arrange_patch, run_patch, 2},
                            {"repack", arrange_repack, run_repack, 7}};
  int failures = 0;
  for (const auto& commit : commits) {
    for (int stop = 0; stop < commit.renames; ++stop) {
      const std::string cut = std::string(commit.name) + " cut short before rename " + std::to_string(stop + 1);
      Files before, leftover;
      {
        ClientFolder client;
        commit.arrange(client);
        before = snapshot(client.path());
        FaultFileOps ops;
        ops.stop_at(Step::rename, stop + 1);
        ScopedFileOps scoped(ops);
        (void)commit.run(client);
        leftover = snapshot(client.path());
      }
      auto put_back_leftover = [&](ClientFolder& client) {
        for (const auto& entry : fs::directory_iterator(client.path())) fs::remove_all(entry.path());
        for (const auto& [name, bytes] : leftover) testing::write_text(client / name, bytes);
      };
      FaultFileOps counter;
      {
        ClientFolder client;
        put_back_leftover(client);
        ScopedFileOps scoped(counter);
        ASSERT_TRUE(recover_client_folder(client.path()).ok()) << cut;
      }
      for (Step step : all_steps) {
        for (int nth = 1; nth <= counter.calls(step); ++nth) {
          const std::string when = cut + ", recovered with " + step_name(step) + " call " + std::to_string(nth) + " failing";
          ClientFolder client;
          put_back_leftover(client);
          FaultFileOps ops;
          ops.fail(step, nth, EIO);
          Result<void> first;
          {
            ScopedFileOps scoped(ops);
            first = recover_client_folder(client.path());
          }
          failures += !first.ok();
          auto second = recover_client_folder(client.path());
          ASSERT_TRUE(second.ok()) << when << ": " << second.error().message;
          if (expect_one_version(client, when) == 3) expect_packs(snapshot(client.path()), before, when);
          expect_leftovers(names_of(before), snapshot(client.path()), passed_over(step), when);
        }
      }
    }
  }
  EXPECT_GT(failures, 10) << "the steps were reached";
}

}  // namespace
}  // namespace launcher::game
