/*
 * Starts a program through posix_spawnp with a file action that changes only the child's working
 * folder, so the updater's own working folder stays as it was.
 */
#include "restart.h"

#include <spawn.h>
#include <sys/types.h>

#include "platform/file_ops.h"

extern char** environ;

namespace updater {

launcher::Result<void> start_detached(const std::string& program, const std::filesystem::path& working_folder) {
  posix_spawn_file_actions_t actions;
  if (const int failed = posix_spawn_file_actions_init(&actions); failed != 0) {
    return launcher::make_error(launcher::os_error_text(failed));
  }
  int failed = posix_spawn_file_actions_addchdir_np(&actions, working_folder.c_str());
  pid_t child = -1;
  if (failed == 0) {
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    // glibc reports a failed exec through the return value.
    failed = posix_spawnp(&child, program.c_str(), &actions, nullptr, argv, environ);
  }
  // The action list is destroyed whether or not the spawn ran, and the child is never waited for.
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return launcher::make_error(launcher::os_error_text(failed));
  return launcher::success();
}

}  // namespace updater
