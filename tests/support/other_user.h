#pragma once

// Attacks by a second local user of the machine. Tests run as root; a shell
// command run through setpriv as nobody (uid and gid 65534, no groups) acts
// as that user, planting folders and links in a shared temporary folder
// before the player's code runs there.

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "file_fixture.h"
#include "platform/file_ops.h"

namespace launcher::testing {

inline constexpr unsigned kOtherUserId = 65534;

// A stand-in for the system's shared temporary folder, private to one test:
// sticky and writable by everyone (mode 1777), made in /tmp itself so that
// every user can reach it.
class SharedTempDir : public TempDir {
 public:
  explicit SharedTempDir(std::string_view prefix = "shared-tmp-") : TempDir(prefix, "/tmp") {
    if (::chmod(path().c_str(), 01777) != 0) throw std::runtime_error("cannot make " + path().string() + " shared");
  }
};

// A word quoted for the shell.
inline std::string shell_quoted(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// The command line that runs `shell_command` (sh -c) as the other user.
inline std::string as_other_user_command(std::string_view shell_command) {
  return "setpriv --reuid 65534 --regid 65534 --clear-groups sh -c " + shell_quoted(shell_command);
}

// Runs `shell_command` as the other user; answers true when it succeeded.
inline bool as_other_user(std::string_view shell_command) {
  return std::system(as_other_user_command(shell_command).c_str()) == 0;
}

// Runs `body` in a child process that has become the user `uid` (group the
// same, no supplementary groups) and answers the text `body` returned, or
// "cannot become user {uid}". Needs root.
inline std::string in_child_as_user(uid_t uid, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  File read_end(fds[0]), write_end(fds[1]);
  const pid_t child = ::fork();
  if (child == 0) {
    read_end = File();
    std::string text = "cannot become user " + std::to_string(uid);
    if (::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0) text = body();
    (void)!::write(write_end.fd(), text.data(), text.size());
    ::_exit(0);
  }
  write_end = File();
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(read_end.fd(), buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  read_end = File();
  ::waitpid(child, nullptr, 0);
  return text;
}

}  // namespace launcher::testing
