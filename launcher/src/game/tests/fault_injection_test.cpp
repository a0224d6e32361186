// The patch application and the repack with one file step failing at a time:
// every call of every kind of file step, in turn, fails with a real error
// number while all others run for real. After each reported failure the
// client folder holds exactly what that failure may leave, and every entry of
// the index reads back whole with either its old or its new bytes.

#include <gtest/gtest.h>

#include <functional>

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

bool is_backup_of(const std::string& name, std::string_view file) {
  return name.starts_with(std::string(file) + ".") && name.ends_with(".bak") && name != std::string(file) + ".repack.bak";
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
void for_each_failure(const std::function<void(ClientFolder&)>& arrange,
                      const std::function<Result<void>(ClientFolder&)>& run,
                      const std::function<void(ClientFolder&, const Files& before, const Result<void>&, Step)>& check) {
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
      check(client, before, result, step);
    }
  }
  EXPECT_GT(failures, 10) << "the steps were reached";
}

TEST(FaultInjection, PatchApplication) {
  const auto arrange = [](ClientFolder& client) {
    build_client(client);
    stage_patch(client);
  };
  const auto run = [](ClientFolder& client) {
    return apply_patch_files_from_list(client.path(), "build", version_3(), 4, stage_patch(client), nullptr);
  };
  const auto check = [](ClientFolder& client, const Files& before, const Result<void>& result, Step step) {
    const auto after = snapshot(client.path());
    const Names names = names_of(before);
    if (result.ok()) {
      // Only a failure whose step is passed over by design can end in success:
      // the result is then the whole patch.
      EXPECT_EQ(client.entries().size(), new_bytes.size());
      for (const auto& [name, bytes] : client.entries()) EXPECT_EQ(bytes, new_bytes.at(name)) << name;
      auto local = read_local_patch_manifest(client.path(), "build");
      ASSERT_TRUE(local.ok());
      EXPECT_EQ(local->patch_version, 4u);
      EXPECT_EQ(local->applied_patches, (std::vector<std::uint32_t>{3, 4}));
      expect_leftovers(names, after, {{}, [&](const std::string& n) { return step == Step::unlink && n.ends_with(".bak"); }},
                       "success");
      return;
    }
    const std::string& error = result.error().message;
    // Whatever failed, the old index and the old version are in place.
    EXPECT_EQ(after.at("data.000"), before.at("data.000")) << error;
    EXPECT_EQ(after.at("data.00C"), before.at("data.00C")) << error;
    expect_entries_whole(client);

    const auto path = [&](std::string_view name) { return (client / name).string(); };
    const auto index_backup = [](const std::string& n) { return is_backup_of(n, "data.000"); };
    const auto version_backup = [](const std::string& n) { return is_backup_of(n, "data.00C"); };
    Leftovers left;
    std::size_t index_backups = 0, version_backups = 0;
    for (const auto& [name, bytes] : after) {
      index_backups += index_backup(name);
      version_backups += version_backup(name);
    }
    if (error.starts_with("Failed to read") || error.starts_with("Failed to open patch target") ||
        error.starts_with("Failed to seek") || error.starts_with("Failed to write " + a) ||
        error.starts_with("Failed to write " + b) || error.starts_with("Failed to write " + c) ||
        error.starts_with("Failed to write " + d) || error.starts_with("Failed to write " + e) ||
        error.starts_with("Failed to sync")) {
      // Preparation or pack phase: no backup, no temporary file.
      if (error.starts_with("Failed to read")) {
        EXPECT_EQ(after, before) << error;
      }
    } else if (error.starts_with("Failed to back up " + path("data.000"))) {
      left.may = index_backup;
    } else if (error.starts_with("Failed to write temporary data.000")) {
      EXPECT_EQ(index_backups, 1u) << error;
      left.may = [&](const std::string& n) { return index_backup(n) || n == "data.000.patch.tmp"; };
    } else if (error.starts_with("Failed to back up " + path("data.00C"))) {
      EXPECT_EQ(index_backups, 1u) << error;
      left.must = {"data.000.patch.tmp"};
      left.may = [&](const std::string& n) { return index_backup(n) || version_backup(n); };
    } else if (error.starts_with("Failed to write temporary local patch version")) {
      EXPECT_EQ(index_backups, 1u) << error;
      EXPECT_EQ(version_backups, 1u) << error;
      left.must = {"data.000.patch.tmp"};
      left.may = [&](const std::string& n) { return index_backup(n) || version_backup(n) || n == "data.00C.patch.tmp"; };
    } else if (error.starts_with("Failed to replace " + path("data.000") + ":")) {
      EXPECT_EQ(index_backups, 0u) << "restored from its backup: " << error;
      EXPECT_EQ(version_backups, 1u) << "not reached: " << error;
      left.must = {"data.000.patch.tmp", "data.00C.patch.tmp"};
      left.may = version_backup;
    } else if (error.starts_with("Failed to replace " + path("data.00C") + ":")) {
      EXPECT_EQ(index_backups + version_backups, 0u) << "both restored from their backups: " << error;
      left.must = {"data.00C.patch.tmp"};
    } else {
      ADD_FAILURE() << "unexpected failure text: " << error;
    }
    expect_leftovers(names, after, left, error);
  };
  for_each_failure(arrange, run, check);
}

TEST(FaultInjection, Repack) {
  // A folder right after patch 4: packs with unreferenced bytes.
  const auto arrange = [](ClientFolder& client) {
    build_client(client);
    ASSERT_TRUE(apply_patch_files_from_list(client.path(), "build", version_3(), 4, stage_patch(client), nullptr).ok());
  };
  const auto run = [](ClientFolder& client) -> Result<void> {
    auto status = repack_client_data_files(nullptr, client.path());
    if (!status) return std::move(status).error();
    return success();
  };
  const auto check = [](ClientFolder& client, const Files& before, const Result<void>& result, Step step) {
    const auto after = snapshot(client.path());
    const Names names = names_of(before);
    for (const auto& [name, bytes] : client.entries()) EXPECT_EQ(bytes, new_bytes.at(name)) << name;
    const Names packs = {"data.001", "data.002", "data.003"};
    const auto repacked = [](const std::string& n) { return n.ends_with(".repacked"); };
    const auto index_backup = [](const std::string& n) { return is_backup_of(n, "data.000"); };
    if (result.ok()) {
      EXPECT_LT(after.at("data.001").size(), before.at("data.001").size());
      expect_leftovers(names, after,
                       {{}, [&](const std::string& n) { return step == Step::unlink && n.ends_with(".bak"); }},
                       "success");
      return;
    }
    const std::string& error = result.error().message;
    // Whatever failed, the old index and the old packs are in place.
    EXPECT_EQ(after.at("data.000"), before.at("data.000")) << error;
    for (const auto& pack : packs) EXPECT_EQ(after.at(pack), before.at(pack)) << pack << " after: " << error;

    Leftovers left;
    const Names all_repacked = {"data.001.repacked", "data.002.repacked", "data.003.repacked"};
    if (error.starts_with("Failed to read " + (client / "data.000").string())) {
      EXPECT_EQ(after, before) << error;
    } else if (error.find("during repack") != std::string::npos || error.find(" for repack: ") != std::string::npos ||
        error.starts_with("Failed to create repacked") || error.starts_with("Failed to seek") ||
        error.starts_with("Failed to sync") || error.starts_with("Failed to finalize")) {
      left.may = repacked;  // the jobs that got that far
    } else if (error.starts_with("Failed to back up")) {
      left.must = all_repacked;
      left.may = index_backup;
    } else if (error.starts_with("Failed to write temporary data.000")) {
      left.must = all_repacked;
      left.may = [&](const std::string& n) { return index_backup(n) || n == "data.000.patch.tmp"; };
      EXPECT_EQ(std::count_if(after.begin(), after.end(), [&](const auto& f) { return index_backup(f.first); }), 1)
          << error;
    } else if (error.starts_with("Failed to save data.000 after repack: ")) {
      left.must = all_repacked;
      left.must.insert("data.000.patch.tmp");
    } else if (error.ends_with(". Restored data.000 from backup because pack replacement failed.")) {
      // The packs from the failing one on keep their repacked files.
      int failing = 0;
      for (int n = 1; n <= 3; ++n)
        if (error.find("data.00" + std::to_string(n)) != std::string::npos && failing == 0) failing = n;
      ASSERT_GT(failing, 0) << error;
      for (int n = failing; n <= 3; ++n) left.must.insert("data.00" + std::to_string(n) + ".repacked");
    } else {
      ADD_FAILURE() << "unexpected failure text: " << error;
    }
    expect_leftovers(names, after, left, error);
  };
  for_each_failure(arrange, run, check);
}

}  // namespace
}  // namespace launcher::game
