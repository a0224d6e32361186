// The child of the kill test: runs the repack or the patch application of a
// client folder, as the launcher does (holding the folder's lock), and
// answers on standard output how many renames it made. With a number K it
// kills itself with SIGKILL just as it is about to make its K-th rename.
//
// With "check", it is a second launcher process for the folder lock test: it
// runs the patch check command on the folder against the site at SITE and
// answers the status as JSON.
//
// Usage: game_commit_child repack FOLDER [K]
//        game_commit_child apply FOLDER PATCH-LIST.json [K]
//        game_commit_child check SITE FOLDER KEY

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "game/commands.h"
#include "game/folder_lock.h"
#include "game/local_manifest.h"
#include "game/patch_apply.h"
#include "game/repack.h"
#include "models/patch.h"
#include "platform/file_ops.h"
#include "platform/http.h"
#include "recording_app.h"
#include "state/launcher_state.h"

using namespace launcher;
using namespace launcher::game;

namespace {

class KillAtRename : public FileOps {
 public:
  explicit KillAtRename(long kill_at) : kill_at_(kill_at) {}
  int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (++renames_ == kill_at_) ::kill(::getpid(), SIGKILL);
    return FileOps::rename(from, to);
  }
  long renames() const { return renames_; }

 private:
  long kill_at_;
  std::atomic<long> renames_{0};
};

int check(const std::string& site, const std::string& folder, const std::string& key) {
  auto client = http::Client::build(http::shared_client_options());
  if (!client) return 2;
  LauncherState state(std::move(client).value(), site, PersistedCookies{}, std::nullopt);
  testing::QuietApp app;  // the shell as far as the check needs it
  auto status = check_game_patches(app, state, folder, key);
  if (!status) {
    std::printf("%s\n", status.error().message.c_str());
    return 1;
  }
  std::printf("%s\n", json::write(*status).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  if (mode == "check" && argc == 5) return check(argv[2], argv[3], argv[4]);
  const int fixed = mode == "apply" ? 4 : 3;
  if ((mode != "repack" && mode != "apply") || argc < fixed || argc > fixed + 1) {
    std::fprintf(stderr, "usage: %s repack FOLDER [K] | apply FOLDER PATCH-LIST.json [K]\n", argv[0]);
    return 2;
  }
  KillAtRename ops(argc > fixed ? std::atol(argv[fixed]) : 0);
  ScopedFileOps scoped(ops);
  const std::filesystem::path folder = argv[2];
  const auto owner = ClientFolderLock::take(folder);
  if (mode == "repack") {
    auto status = repack_client_data_files(nullptr, folder);
    if (!status) {
      std::fprintf(stderr, "%s\n", status.error().message.c_str());
      return 1;
    }
  } else {
    std::ifstream in(argv[3], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    auto files = json::read<std::vector<LauncherPatchFile>>(text);
    if (!files) {
      std::fprintf(stderr, "%s\n", files.error().message.c_str());
      return 2;
    }
    auto local = read_local_patch_manifest(folder, "build");
    if (!local) return 2;
    auto applied = apply_patch_files_from_list(folder, "build", *local, 4, *files, nullptr);
    if (!applied) {
      std::fprintf(stderr, "%s\n", applied.error().message.c_str());
      return 1;
    }
  }
  std::printf("%ld\n", ops.renames());
  return 0;
}
