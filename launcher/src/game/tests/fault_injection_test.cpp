// The patch application and the repack with one file step failing at a time:
// every call of every kind of file step, in turn, fails with a real error
// number while all others run for real. After each reported failure the
// client folder holds exactly what that failure may leave, and every entry of
// the index reads back whole with either its old or its new bytes.

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "game/client_folder_names.h"
#include "game/folder_commit.h"
#include "game/local_manifest.h"
#include "game/patch_apply.h"
#include "game/repack.h"
#include "game_files_fixture.h"

namespace launcher::game {
namespace {

using testing::all_steps;
using testing::ClientFolder;
using testing::FaultFileOps;
using testing::name_in_pack;
using testing::names_of;
using testing::snapshot;
using testing::Step;
using testing::step_name;
using Files = std::map<std::string, std::string>;
using Names = std::set<std::string>;
namespace fs = std::filesystem;

const std::string a = name_in_pack(1, "a"), b = name_in_pack(1, "b"), c = name_in_pack(2, "c"),
                  d = name_in_pack(3, "d", ".dds"), e = name_in_pack(3, "e");

// The local patch version of the client before patch 4.
LocalPatchManifest version_3() {
  LocalPatchManifest local = LocalPatchManifest::clean("build");
  local.patch_version = 3;
  local.applied_patches = {3};
  return local;
}

// A patched client: entries in packs 1 to 3, a local patch version of 3.
void build_client(ClientFolder& client) {
  client.build({{a, "alpha old!"}, {b, "bravo old"}, {c, "charlie old"}, {d, "delta old"}}, 4);
  auto temp = write_local_patch_manifest_temp(client.path(), version_3());
  ASSERT_TRUE(temp.ok());
  fs::rename(*temp, client / "data.00C");
}

// Patch 4: a in place, b and c appended, d rewritten shorter, e new.
std::vector<LauncherPatchFile> stage_patch(const ClientFolder& client) {
  return {client.stage(4, "ka", a, "ALPHA NEW!"), client.stage(4, "kb", b, "bravo new, longer"),
          client.stage(4, "kc", c, "charlie"), client.stage(4, "kd", d, "delta"), client.stage(4, "ke", e, "echo")};
}

const std::map<std::string, std::string> old_bytes = {
    {a, "alpha old!"}, {b, "bravo old"}, {c, "charlie old"}, {d, "delta old"}};
const std::map<std::string, std::string> new_bytes = {
    {a, "ALPHA NEW!"}, {b, "bravo new, longer"}, {c, "charlie"}, {d, "delta"}, {e, "echo"}};

void expect_entries_whole(const ClientFolder& client) {
  for (const auto& [name, bytes] : client.entries()) {
    ASSERT_TRUE(bytes.has_value()) << name << " lies outside its pack";
    const bool is_old = old_bytes.contains(name) && old_bytes.at(name) == *bytes;
    const bool is_new = new_bytes.contains(name) && new_bytes.at(name) == *bytes;
    EXPECT_TRUE(is_old || is_new) << name << " reads as \"" << *bytes << "\"";
  }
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

// The patch application: a client at patch 3 with patch 4 staged.
void arrange_patch(ClientFolder& client) {
  build_client(client);
  stage_patch(client);
}
Result<void> run_patch(ClientFolder& client) {
  return apply_patch_files_from_list(client.path(), "build", version_3(), 4, stage_patch(client), nullptr);
}

// The repack: a folder right after patch 4, with unreferenced bytes in its
// packs.
void arrange_repack(ClientFolder& client) {
  build_client(client);
  ASSERT_TRUE(run_patch(client).ok());
}
Result<void> run_repack(ClientFolder& client) {
  auto status = repack_client_data_files(nullptr, client.path());
  if (!status) return std::move(status).error();
  return success();
}

// The texts that say what a failed commit left.
const std::string restored_patch = ". Restored previously replaced patch files from backup.";
const std::string restored_repack = ". Restored data.000 from backup because pack replacement failed.";
const std::string completed_next = "; it will be completed at the next start.";
const std::string undone_next = "; the undo will be finished at the next start.";

// Two faults: each rename of the commit in turn, and with it a second fault
// inside the undo that follows: the undo marker cannot be written, or one of
// the renames or deletions after the first fault fails. `check` judges each
// outcome.
void for_each_failure_in_undo(const std::function<void(ClientFolder&)>& arrange,
                              const std::function<Result<void>(ClientFolder&)>& run,
                              const std::function<void(ClientFolder&, const Files& before, const Result<void>&,
                                                       const std::string& second)>& check) {
  FaultFileOps counter;
  {
    ClientFolder client;
    arrange(client);
    ScopedFileOps scoped(counter);
    ASSERT_TRUE(run(client).ok());
  }
  auto run_with = [&](const std::string& label, const std::function<void(FaultFileOps&)>& faults) {
    SCOPED_TRACE(label);
    ClientFolder client;
    arrange(client);
    const auto before = snapshot(client.path());
    FaultFileOps ops;
    faults(ops);
    Result<void> result;
    {
      ScopedFileOps scoped(ops);
      result = run(client);
    }
    check(client, before, result, label);
    return std::pair(ops.calls(Step::rename), ops.calls(Step::unlink)) ;
  };
  for (int k = 1; k <= counter.calls(Step::rename); ++k) {
    const std::string first = "rename " + std::to_string(k);
    FaultFileOps alone;
    alone.fail(Step::rename, k, EIO);
    int renames = 0, unlinks = 0, unlinks_before = 0;
    {
      ClientFolder client;
      arrange(client);
      ScopedFileOps scoped(alone);
      (void)run(client);
      renames = alone.calls(Step::rename);
      unlinks = alone.calls(Step::unlink);
      unlinks_before = alone.calls_when_fired(Step::unlink);
    }
    run_with(first + ", the undo marker", [&](FaultFileOps& ops) {
      ops.fail(Step::rename, k, EIO);
      ops.fail_every(Step::open, std::string(commit_undo_name), ENOSPC);
    });
    for (int n = k + 1; n <= renames; ++n)
      run_with(first + ", then rename " + std::to_string(n), [&](FaultFileOps& ops) {
        ops.fail(Step::rename, k, EIO);
        ops.fail(Step::rename, n, EIO);
      });
    for (int n = unlinks_before + 1; n <= unlinks; ++n)
      run_with(first + ", then unlink " + std::to_string(n), [&](FaultFileOps& ops) {
        ops.fail(Step::rename, k, EIO);
        ops.fail(Step::unlink, n, EIO);
      });
  }
}

TEST(FaultInjection, PatchApplication) {
  const auto check = [](ClientFolder& client, const Files& before, const Result<void>& result, Step step,
                        const fs::path&) {
    const Names names = names_of(before);
    if (!result.ok()) {
      // Whatever failed, the old index and the old version are in place.
      const std::string& error = result.error().message;
      const auto failed = snapshot(client.path());
      EXPECT_EQ(failed.at("data.000"), before.at("data.000")) << error;
      EXPECT_EQ(failed.at("data.00C"), before.at("data.00C")) << error;
      expect_entries_whole(client);
      if (error.starts_with("Failed to read")) {
        // Before the packs are written nothing changes. A staged file is
        // read again while they are written: a failure then leaves the
        // packs as any failure of that phase does (entries whole, above).
        EXPECT_EQ(names_of(failed), names) << error;
        for (const auto& [name, bytes] : before) {
          if (!std::regex_match(name, std::regex("data\\.00[1-8]"))) {
            EXPECT_EQ(failed.at(name), bytes) << error;
          }
        }
      }
      expect_known_failure(error, {"Failed to recover the interrupted update of ", "Failed to read",
                                   "Failed to open patch target", "Failed to seek", "Failed to write", "Failed to sync",
                                   "Failed to create " + (client / "data.00").string(), "Failed to copy old bytes",
                                   "Failed to back up", "Failed to replace",
                                   "Failed to remove " + (client / "data.00").string()});
      const auto after = after_next_start(client);
      EXPECT_EQ(after.at("data.000"), before.at("data.000")) << error;
      EXPECT_EQ(after.at("data.00C"), before.at("data.00C")) << error;
      expect_entries_whole(client);
      expect_leftovers(names, after, {}, error);
      return;
    }
    // Only a failure whose step is passed over by design can end in success:
    // the result is then the whole patch.
    const auto after = after_next_start(client);
    EXPECT_EQ(client.entries().size(), new_bytes.size());
    for (const auto& [name, bytes] : client.entries()) EXPECT_EQ(bytes, new_bytes.at(name)) << name;
    auto local = read_local_patch_manifest(client.path(), "build");
    ASSERT_TRUE(local.ok());
    EXPECT_EQ(local->patch_version, 4u);
    EXPECT_EQ(local->applied_patches, (std::vector<std::uint32_t>{3, 4}));
    expect_leftovers(names, after, passed_over(step), "success");
  };
  for_each_failure(arrange_patch, run_patch, check);
}

TEST(FaultInjection, Repack) {
  const auto check = [](ClientFolder& client, const Files& before, const Result<void>& result, Step step,
                        const fs::path& fired_path) {
    const Names names = names_of(before);
    const Names packs = {"data.001", "data.002", "data.003"};
    for (const auto& [name, bytes] : client.entries()) EXPECT_EQ(bytes, new_bytes.at(name)) << name;
    if (result.ok()) {
      const auto after = after_next_start(client);
      EXPECT_LT(after.at("data.001").size(), before.at("data.001").size());
      expect_leftovers(names, after, passed_over(step), "success");
      return;
    }
    const std::string& error = result.error().message;
    // Whatever failed, the old index and the old packs are in place.
    const auto failed = snapshot(client.path());
    EXPECT_EQ(failed.at("data.000"), before.at("data.000")) << error;
    for (const auto& pack : packs) EXPECT_EQ(failed.at(pack), before.at(pack)) << pack << " after: " << error;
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
    for (const auto& pack : packs) EXPECT_EQ(after.at(pack), before.at(pack)) << pack << " after: " << error;
    expect_leftovers(names, after, {}, error);
  };
  for_each_failure(arrange_repack, run_repack, check);
}

// A failure whose text leaves the rest to the next start: the journal that
// tells it what to do is on disk, and without the undo marker when the text
// says the change will be completed.
void expect_left_to_next_start(const Files& failed, const std::string& error) {
  EXPECT_TRUE(error.ends_with(completed_next) || error.ends_with(undone_next)) << error;
  EXPECT_TRUE(failed.contains(std::string(commit_journal_name))) << error;
  if (error.ends_with(completed_next)) {
    EXPECT_FALSE(failed.contains(std::string(commit_undo_name))) << error;
  }
}

TEST(FaultInjection, PatchApplicationWithASecondFaultInItsUndo) {
  const auto check = [](ClientFolder& client, const Files& before, const Result<void>& result, const std::string&) {
    ASSERT_FALSE(result.ok());
    const std::string& error = result.error().message;
    const auto failed = snapshot(client.path());
    if (error.ends_with(restored_patch)) {
      EXPECT_EQ(failed.at("data.000"), before.at("data.000")) << error;
      EXPECT_EQ(failed.at("data.00C"), before.at("data.00C")) << error;
    } else {
      expect_left_to_next_start(failed, error);
    }
    const auto after = after_next_start(client);
    auto local = read_local_patch_manifest(client.path(), "build");
    ASSERT_TRUE(local.ok());
    if (error.ends_with(completed_next)) {
      EXPECT_EQ(local->patch_version, 4u) << error;
      for (const auto& [name, bytes] : client.entries()) EXPECT_EQ(bytes, new_bytes.at(name)) << name;
    } else {
      EXPECT_EQ(local->patch_version, 3u) << error;
      EXPECT_EQ(after.at("data.000"), before.at("data.000")) << error;
      expect_entries_whole(client);
    }
    expect_leftovers(names_of(before), after, passed_over(Step::unlink), error);
    auto repacked = repack_client_data_files(nullptr, client.path());
    ASSERT_TRUE(repacked.ok()) << repacked.error().message;
    expect_entries_whole(client);
  };
  for_each_failure_in_undo(arrange_patch, run_patch, check);
}

TEST(FaultInjection, RepackWithASecondFaultInItsUndo) {
  const auto check = [](ClientFolder& client, const Files& before, const Result<void>& result, const std::string&) {
    const Names packs = {"data.001", "data.002", "data.003"};
    ASSERT_FALSE(result.ok());
    const std::string& error = result.error().message;
    const auto failed = snapshot(client.path());
    if (error.ends_with(restored_repack) || error.starts_with("Failed to save data.000 after repack: ")) {
      // The old index and the old packs, right away.
      EXPECT_EQ(failed.at("data.000"), before.at("data.000")) << error;
      for (const auto& pack : packs) EXPECT_EQ(failed.at(pack), before.at(pack)) << pack << " after: " << error;
      for (const auto& [name, bytes] : client.entries()) EXPECT_EQ(bytes, new_bytes.at(name)) << name << ": " << error;
    } else {
      expect_left_to_next_start(failed, error);
    }
    const auto after = after_next_start(client);
    for (const auto& [name, bytes] : client.entries()) EXPECT_EQ(bytes, new_bytes.at(name)) << name << ": " << error;
    if (error.ends_with(completed_next)) {
      EXPECT_LT(after.at("data.001").size(), before.at("data.001").size()) << "repacked: " << error;
    } else {
      EXPECT_EQ(after.at("data.000"), before.at("data.000")) << error;
      for (const auto& pack : packs) EXPECT_EQ(after.at(pack), before.at(pack)) << pack << " after: " << error;
    }
    expect_leftovers(names_of(before), after, passed_over(Step::unlink), error);
    auto repacked = repack_client_data_files(nullptr, client.path());
    ASSERT_TRUE(repacked.ok()) << repacked.error().message;
    for (const auto& [name, bytes] : client.entries()) EXPECT_EQ(bytes, new_bytes.at(name)) << name << ": " << error;
  };
  for_each_failure_in_undo(arrange_repack, run_repack, check);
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
          auto local = read_local_patch_manifest(client.path(), "build");
          ASSERT_TRUE(local.ok()) << when;
          if (local->patch_version == 4) {
            for (const auto& [name, bytes] : client.entries()) EXPECT_EQ(bytes, new_bytes.at(name)) << name << ", " << when;
          } else {
            EXPECT_EQ(local->patch_version, 3u) << when;
            expect_entries_whole(client);
          }
          expect_leftovers(names_of(before), snapshot(client.path()), passed_over(step), when);
        }
      }
    }
  }
  EXPECT_GT(failures, 10) << "the steps were reached";
}

}  // namespace
}  // namespace launcher::game
