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

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string seconds_text(std::chrono::milliseconds bound) {
  const auto ms = bound.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Opens where an output goes in the parent, so that a fault is the start's;
// answers the child's end of it, or -1 for the test's own.
int open_output(const Output& output, int& read_end, std::string& error) {
  switch (output.to) {
    case Output::To::inherit:
      return -1;
    case Output::To::discard: {
      const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (fd < 0) error = std::string("cannot open /dev/null: ") + std::strerror(errno);
      return fd;
    }
    case Output::To::file: {
      const int fd = ::open(output.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) error = "cannot open " + output.file.string() + ": " + std::strerror(errno);
      return fd;
    }
    case Output::To::pipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return -1;
      }
      read_end = fds[0];
      return fds[1];
    }
  }
  return -1;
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
  int child_ends[3] = {-1, -1, -1};
  auto close_child_ends = [&] {
    for (int& fd : child_ends) close_fd(fd);
  };
  const Output* outputs[3] = {nullptr, &options.out, &options.err};
  for (int fd = 1; fd <= 2; ++fd) {
    std::string error;
    child_ends[fd] = open_output(*outputs[fd], pipes_[fd], error);
    if (!error.empty()) {
      close_child_ends();
      return error;
    }
  }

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
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const std::string error = std::string("cannot make a pipe: ") + std::strerror(errno);
    close_child_ends();
    return error;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int fd = 1; fd <= 2; ++fd)
      if (child_ends[fd] >= 0) ::dup2(child_ends[fd], fd);
    // Nothing else of the test's goes with it, as with GLib's spawn.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    Failed failed{Step::exec, 0};
    if (directory && ::chdir(directory) != 0) failed = {Step::directory, errno};
    else if (in_child && !(*in_child)()) failed = {Step::set_up, errno};
    else ::execvpe(argv[0], argv.data(), child_env);
    if (failed.step == Step::exec) failed.error = errno;
    (void)!::write(report[1], &failed, sizeof failed);
    ::_exit(127);
  }
  const int fork_error = errno;
  close_child_ends();
  close_fd(report[1]);
  if (pid < 0) {
    close_fd(report[0]);
    return std::string("cannot fork: ") + std::strerror(fork_error);
  }
  pid_ = pid;
  Failed failed{};
  ssize_t got;
  while ((got = ::read(report[0], &failed, sizeof failed)) < 0 && errno == EINTR) {
  }
  close_fd(report[0]);
  if (got == static_cast<ssize_t>(sizeof failed)) {
    reap(0);
    pid_ = -1;
    for (int& fd : pipes_) close_fd(fd);
    const std::string cause = std::strerror(failed.error);
    if (failed.step == Step::directory) return "cannot enter " + options.directory.string() + ": " + cause;
    if (failed.step == Step::set_up) return "its set-up in the child failed: " + cause;
    return cause;
  }
  // A descriptor that becomes readable when the child ends; without one
  // (an old kernel) the wait polls.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  return "";
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : name_(std::move(other.name_)),
      pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      start_error_(std::move(other.start_error_)),
      exit_(std::move(other.exit_)) {
  for (int fd = 0; fd < 3; ++fd) pipes_[fd] = std::exchange(other.pipes_[fd], -1);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    reap(0);
  }
  close_fd(pidfd_);
  for (int& fd : pipes_) close_fd(fd);
}

void ChildProcess::reap(int options) {
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, options)) < 0 && errno == EINTR) {
  }
  if (got != pid_) return;
  exit_ = Exit{status, ""};
  close_fd(pidfd_);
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
    if (pidfd_ >= 0) {
      pollfd ended{pidfd_, POLLIN, 0};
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
  pollfd outputs[2] = {{child.take_pipe(1), POLLIN, 0}, {child.take_pipe(2), POLLIN, 0}};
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
      else if (n == 0 || errno != EINTR) close_fd(outputs[i].fd);
    }
  }
  for (pollfd& output : outputs) close_fd(output.fd);
  ran.exit = child.wait_until(deadline, scaled);
  return ran;
}

bool ChildProcess::signal(int signal) { return running() && ::kill(pid_, signal) == 0; }

int ChildProcess::take_pipe(int fd) { return fd >= 1 && fd <= 2 ? std::exchange(pipes_[fd], -1) : -1; }

}  // namespace launcher::testing
