#pragma once

// A program a test starts as a child process: its arguments, its
// environment and folder, where its standard output and error go, signals
// sent to it, and a wait for its end that has a bound (past it the child is
// killed, and the outcome says so).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_ops.h"

namespace launcher::testing {

// Where one of the child's standard outputs goes.
struct Output {
  enum class To { inherit, discard, file, pipe };
  To to = To::inherit;
  std::filesystem::path file{};

  // The test's own.
  static Output inherit() { return {}; }
  // /dev/null.
  static Output discard() { return {To::discard, {}}; }
  // A file, made or emptied (mode 0600; a link there is refused).
  static Output into(std::filesystem::path path) { return {To::file, std::move(path)}; }
  // A pipe whose read end the test takes (ChildProcess::take_pipe).
  static Output pipe() { return {To::pipe, {}}; }
};

struct ChildOptions {
  // argv[0] is the program: a path, or a name looked up in PATH.
  std::vector<std::string> argv{};
  // Each "NAME=VALUE"; none: the test's own environment.
  std::optional<std::vector<std::string>> environment{};
  // Where it starts; empty: the test's own folder.
  std::filesystem::path directory{};
  Output out{}, err{};
  // Run in the child just before its program starts, where only
  // async-signal-safe calls may be made (a limit set, a cgroup joined).
  // False (errno set) ends the child instead, and the start fails.
  std::function<bool()> in_child{};
};

// The test's own environment with each NAME set to VALUE.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& changes);

// How a child ended: its wait status, or why there is none to go by (it
// never started, or it did not end within the wait's bound and was killed).
struct Exit {
  int wait_status = 0;
  std::string failure{};

  bool exited_with(int code) const;
  // The signal that ended it, or 0.
  int signal() const;
  bool killed_by(int number) const { return number != 0 && signal() == number; }
  // Its exit code, or 128 + the signal that ended it (as a shell says it);
  // -1 when it never started.
  int status() const;
  // Whether it ended by itself with exit code `code`.
  bool operator==(int code) const { return exited_with(code); }
};
// "exit code N", "killed by signal N (Name)", or the failure.
std::ostream& operator<<(std::ostream& out, const Exit& exit);

// A run to the end: its exit and what it wrote.
struct Ran {
  Exit exit;
  std::string out{}, err{};
};

class ChildProcess {
 public:
  // How long `wait` waits unless told: generous, as a child may take many
  // seconds to start on a busy machine.
  static constexpr std::chrono::milliseconds default_bound = std::chrono::seconds(60);

  // Starts the program; when it cannot start, `start_error` says why and
  // the child counts as ended with that failure.
  explicit ChildProcess(ChildOptions options);
  // A child still running is killed (SIGKILL) and reaped.
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Why it could not start ("No such file or directory"); empty once it has.
  const std::string& start_error() const { return start_error_; }
  // -1 when it never started.
  pid_t pid() const { return pid_; }

  // Whether it still runs (once it has ended, its exit is kept).
  bool running();
  // Its end, once it has ended.
  const std::optional<Exit>& exit() const { return exit_; }
  // Waits for its end, at most `bound` (longer on a sanitizer build, as the
  // tests' time limits are); past it the child is killed with SIGKILL and the
  // exit's failure says that it did not end in time.
  const Exit& wait(std::chrono::milliseconds bound = default_bound);
  // The same wait without the kill: whether it ended within `bound`.
  bool ends_within(std::chrono::milliseconds bound);

  // Runs the program to its end with its standard output and error read
  // into text, as long as it or what it started keeps them open, all within
  // `bound` (as `wait`'s); `options.out` and `options.err` are not used.
  static Ran run(ChildOptions options, std::chrono::milliseconds bound = default_bound);
  // Sends `signal` while it runs; answers whether it was sent.
  bool signal(int signal);

  // The read end of a standard output given as Output::pipe() (fd 1 or 2),
  // now the caller's; none when there is none (or it was taken).
  File take_pipe(int fd);

 private:
  // Starts the child; answers why it could not, or "".
  std::string launch(ChildOptions& options);
  void reap(int options);
  bool ends_by(std::chrono::steady_clock::time_point deadline);
  // `wait` up to `deadline`; `bound` is the wait's whole bound, for the text.
  const Exit& wait_until(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds bound);

  std::string name_;
  pid_t pid_ = -1;
  File pidfd_;
  File pipes_[3];
  std::string start_error_;
  std::optional<Exit> exit_;
};

}  // namespace launcher::testing
