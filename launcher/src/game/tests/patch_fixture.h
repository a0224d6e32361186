#pragma once

// The small client of the commit tests, the fault tables and the disk tests:
// entries in packs 1 to 3 at patch 3, and patch 4, which writes one entry in
// place (a), appends two (b longer, c shorter), rewrites one stored in clear
// (d, shorter) and adds one (e). With the two operations as the tests run
// them and what a folder must read as afterwards.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "game/local_manifest.h"
#include "game/patch_apply.h"
#include "game/repack.h"
#include "game_files_fixture.h"

namespace launcher::game::testing {

inline const std::string a = name_in_pack(1, "a"), b = name_in_pack(1, "b"), c = name_in_pack(2, "c"),
                         d = name_in_pack(3, "d", ".dds"), e = name_in_pack(3, "e");

using EntryBytes = std::map<std::string, std::string>;
inline const EntryBytes old_bytes = {{a, "alpha old!"}, {b, "bravo old"}, {c, "charlie old"}, {d, "delta old"}};
inline const EntryBytes new_bytes = {
    {a, "ALPHA NEW!"}, {b, "bravo new, longer"}, {c, "charlie"}, {d, "delta"}, {e, "echo"}};

// The local patch version of the client before patch 4.
inline LocalPatchManifest version_3() {
  LocalPatchManifest local = LocalPatchManifest::clean("build");
  local.patch_version = 3;
  local.applied_patches = {3};
  return local;
}

// A patched client: entries in packs 1 to 3, a local patch version of 3.
inline void build_client(ClientFolder& client) {
  client.build({{a, "alpha old!"}, {b, "bravo old"}, {c, "charlie old"}, {d, "delta old"}}, 4);
  auto temp = write_local_patch_manifest_temp(client.path(), version_3());
  ASSERT_TRUE(temp.ok());
  fs::rename(*temp, client / "data.00C");
}

// Patch 4, staged.
inline std::vector<LauncherPatchFile> stage_patch(const ClientFolder& client) {
  return {client.stage(4, "ka", a, "ALPHA NEW!"), client.stage(4, "kb", b, "bravo new, longer"),
          client.stage(4, "kc", c, "charlie"), client.stage(4, "kd", d, "delta"), client.stage(4, "ke", e, "echo")};
}

// The patch application: a client at patch 3 with patch 4 staged.
inline void arrange_patch(ClientFolder& client) {
  build_client(client);
  stage_patch(client);
}
inline Result<void> run_patch(ClientFolder& client) {
  return apply_patch_files_from_list(client.path(), "build", version_3(), 4, stage_patch(client), nullptr);
}

// The repack: a folder right after patch 4, with unreferenced bytes in its
// packs.
inline void arrange_repack(ClientFolder& client) {
  build_client(client);
  ASSERT_TRUE(run_patch(client).ok());
}
inline Result<void> run_repack(ClientFolder& client) {
  auto status = repack_client_data_files(nullptr, client.path());
  if (!status) return std::move(status).error();
  return success();
}

// The patch version the folder reads as, and every entry with all of that
// version's bytes: at patch 3 the old ones (an entry written in place too),
// at patch 4 the new ones. Answers the version.
inline std::uint32_t expect_one_version(const ClientFolder& client, const std::string& when) {
  auto local = read_local_patch_manifest(client.path(), "build");
  EXPECT_TRUE(local.ok()) << when;
  const std::uint32_t version = local.ok() ? local->patch_version : 0;
  EXPECT_TRUE(version == 3 || version == 4) << "patch " << version << ", " << when;
  const auto& want = version == 4 ? new_bytes : old_bytes;
  std::map<std::string, std::string> entries;
  for (const auto& [name, bytes] : client.entries()) entries[name] = bytes.value_or("(outside its pack)");
  EXPECT_EQ(entries, want) << "at patch " << version << ", " << when;
  return version;
}

}  // namespace launcher::game::testing
