#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <thread>

extern char** environ;

#ifndef LAUNCHER_TEST_TIME_SCALE
#define LAUNCHER_TEST_TIME_SCALE 1
#endif

namespace launcher::testing {
namespace {

using Clock = std::chrono::steady_clock;

// What the child writes to its parent when its program could not start:
// the step that failed and its errno.
enum class Step : int { directory, set_up, exec };
struct Failed {
  Step step;
  int error;
};

std::string seconds_text(std::chrono::milliseconds bound) {
  const auto ms = bound.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// A pipe, both ends closed on exec: [0] reads, [1] writes.
Result<std::pair<File, File>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno_error("cannot make a pipe: ");
  return std::pair{File(fds[0]), File(fds[1])};
}

// Opens where an output goes in the parent, so that a fault is the start's;
// answers the child's end of it, or none for the test's own. The opens are
// made directly, not through file_ops(): faults a test puts there are for the
// code under test, not for the child that test starts.
Result<File> open_output(const Output& output, File& read_end) {
  switch (output.to) {
    case Output::To::inherit:
      return File();
    case Output::To::discard: {
      const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (fd < 0) return errno_error("cannot open /dev/null: ");
      return File(fd);
    }
    case Output::To::file: {
      const int fd = ::open(output.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) return errno_error().prefixed("cannot open " + output.file.string() + ": ");
      return File(fd);
    }
    case Output::To::pipe: {
      auto ends = make_pipe();
      if (!ends) return std::move(ends).error();
      read_end = std::move(ends->first);
      return std::move(ends->second);
    }
  }
  return File();
}

}  // namespace

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  for (const auto& [name, value] : changes) {
    std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(name + "="); });
    environment.push_back(name + "=" + value);
  }
  return environment;
}

bool Exit::exited_with(int code) const {
  return failure.empty() && wait_status >= 0 && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == code;
}

int Exit::signal() const {
  return failure.empty() && wait_status >= 0 && WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
}

int Exit::status() const {
  if (wait_status < 0) return -1;
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

std::ostream& operator<<(std::ostream& out, const Exit& exit) {
  if (!exit.failure.empty()) return out << exit.failure;
  if (WIFEXITED(exit.wait_status)) return out << "exit code " << WEXITSTATUS(exit.wait_status);
  const int signal = WTERMSIG(exit.wait_status);
  return out << "killed by signal " << signal << " (" << strsignal(signal) << ")";
}

ChildProcess::ChildProcess(ChildOptions options)
    : name_(options.argv.empty() ? std::string("(no program)") : options.argv.front()) {
  start_error_ = launch(options);
  if (!start_error_.empty()) exit_ = Exit{-1, name_ + " did not start: " + start_error_};
}

std::string ChildProcess::launch(ChildOptions& options) {
  if (options.argv.empty()) return "no program given";
  // The child's ends of its outputs; the parent's copies close as they
  // drop, the child's on its exec.
  File child_ends[3];
  const Output* outputs[3] = {nullptr, &options.out, &options.err};
  for (int fd = 1; fd <= 2; ++fd) {
    auto opened = open_output(*outputs[fd], pipes_[fd]);
    if (!opened) return std::move(opened).error().message;
    child_ends[fd] = std::move(*opened);
  }
  const int child_fds[3] = {-1, child_ends[1].fd(), child_ends[2].fd()};

  // Everything the child needs is made before it exists: after the fork it
  // may only make async-signal-safe calls.
  std::vector<char*> argv, envp;
  for (std::string& arg : options.argv) argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (options.environment) {
    for (std::string& entry : *options.environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }
  char* const* const child_env = options.environment ? envp.data() : environ;
  const char* const directory = options.directory.empty() ? nullptr : options.directory.c_str();
  const std::function<bool()>* const in_child = options.in_child ? &options.in_child : nullptr;

  // Closed on exec: a read that finds it empty means the program started.
  auto report = make_pipe();
  if (!report) return std::move(report).error().message;
  const int report_fd = report->second.fd();
  const pid_t pid = ::fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int fd = 1; fd <= 2; ++fd)
      if (child_fds[fd] >= 0) ::dup2(child_fds[fd], fd);
    // Nothing else of the test's goes with it, as with GLib's spawn.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    Failed failed{Step::exec, 0};
    if (directory && ::chdir(directory) != 0) failed = {Step::directory, errno};
    else if (in_child && !(*in_child)()) failed = {Step::set_up, errno};
    else ::execvpe(argv[0], argv.data(), child_env);
    if (failed.step == Step::exec) failed.error = errno;
    (void)!::write(report_fd, &failed, sizeof failed);
    ::_exit(127);
  }
  if (pid < 0) {
    // errno first: dropping the descriptors below goes through file_ops().
    Error error = errno_error("cannot fork: ");
    for (File& fd : pipes_) fd = File();
    return std::move(error.message);
  }
  for (File& fd : child_ends) fd = File();
  // Only the child's copy of the write end left: the read ends at its exec.
  report->second = File();
  pid_ = pid;
  Failed failed{};
  ssize_t got;
  while ((got = ::read(report->first.fd(), &failed, sizeof failed)) < 0 && errno == EINTR) {
  }
  report->first = File();
  if (got == static_cast<ssize_t>(sizeof failed)) {
    reap(0);
    pid_ = -1;
    for (File& fd : pipes_) fd = File();
    const std::string cause = os_error_text(failed.error);
    if (failed.step == Step::directory) return "cannot enter " + options.directory.string() + ": " + cause;
    if (failed.step == Step::set_up) return "its set-up in the child failed: " + cause;
    return cause;
  }
  // A descriptor that becomes readable when the child ends; without one
  // (an old kernel) the wait polls.
  pidfd_ = File(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  return "";
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : name_(std::move(other.name_)),
      pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      pipes_{std::move(other.pipes_[0]), std::move(other.pipes_[1]), std::move(other.pipes_[2])},
      start_error_(std::move(other.start_error_)),
      exit_(std::move(other.exit_)) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    reap(0);
  }
}

void ChildProcess::reap(int options) {
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, options)) < 0 && errno == EINTR) {
  }
  if (got != pid_) return;
  exit_ = Exit{status, ""};
  pidfd_ = File();
}

bool ChildProcess::running() {
  if (exit_) return false;
  reap(WNOHANG);
  return !exit_;
}

bool ChildProcess::ends_by(Clock::time_point deadline) {
  while (running()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (pidfd_.is_open()) {
      pollfd ended{pidfd_.fd(), POLLIN, 0};
      ::poll(&ended, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
  return true;
}

bool ChildProcess::ends_within(std::chrono::milliseconds bound) {
  return ends_by(Clock::now() + bound * LAUNCHER_TEST_TIME_SCALE);
}

const Exit& ChildProcess::wait_until(Clock::time_point deadline, std::chrono::milliseconds bound) {
  if (!ends_by(deadline)) {
    ::kill(pid_, SIGKILL);
    reap(0);
    exit_->failure =
        name_ + " (pid " + std::to_string(pid_) + ") did not end within " + seconds_text(bound) + "; it was killed";
  }
  return *exit_;
}

const Exit& ChildProcess::wait(std::chrono::milliseconds bound) {
  const auto scaled = bound * LAUNCHER_TEST_TIME_SCALE;
  return wait_until(Clock::now() + scaled, scaled);
}

Ran ChildProcess::run(ChildOptions options, std::chrono::milliseconds bound) {
  const auto scaled = bound * LAUNCHER_TEST_TIME_SCALE;
  const auto deadline = Clock::now() + scaled;
  options.out = Output::pipe();
  options.err = Output::pipe();
  ChildProcess child(std::move(options));
  Ran ran{};
  File ends[2] = {child.take_pipe(1), child.take_pipe(2)};
  pollfd outputs[2] = {{ends[0].fd(), POLLIN, 0}, {ends[1].fd(), POLLIN, 0}};
  std::string* const texts[2] = {&ran.out, &ran.err};
  while (outputs[0].fd >= 0 || outputs[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    if (::poll(outputs, 2, static_cast<int>(std::min<long long>(left.count(), 60'000))) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (outputs[i].fd < 0 || outputs[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(outputs[i].fd, buffer, sizeof buffer);
      if (n > 0) texts[i]->append(buffer, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR) {
        ends[i] = File();
        outputs[i].fd = -1;
      }
    }
  }
  for (File& end : ends) end = File();
  ran.exit = child.wait_until(deadline, scaled);
  return ran;
}

bool ChildProcess::signal(int signal) { return running() && ::kill(pid_, signal) == 0; }

File ChildProcess::take_pipe(int fd) { return fd >= 1 && fd <= 2 ? std::move(pipes_[fd]) : File(); }

}  // namespace launcher::testing
