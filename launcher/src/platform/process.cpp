#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "platform/file_ops.h"

extern char** environ;

namespace launcher::process {
namespace {

// What the started process tells the launcher through the report pipe. The
// write end is closed on exec, so end of file after the pid means success.
enum class ReportKind : std::int32_t { started = 0, failed = 1 };
struct Report {
  ReportKind kind;
  std::int32_t value;  // the pid when started, the errno value when failed
};

// Only async-signal-safe calls from here until exec: the launcher is
// multi-threaded, and the forked copies hold just the calling thread.
void write_report(int fd, ReportKind kind, int value) {
  Report report{kind, static_cast<std::int32_t>(value)};
  const char* bytes = reinterpret_cast<const char*>(&report);
  std::size_t left = sizeof report;
  while (left > 0) {
    ssize_t n = ::write(fd, bytes, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    left -= static_cast<std::size_t>(n);
  }
}

[[noreturn]] void run_intermediate(int report_fd, const char* program, char* const* argv, char* const* envp,
                                   const char* working_folder) {
  pid_t grandchild = ::fork();
  if (grandchild < 0) {
    write_report(report_fd, ReportKind::failed, errno);
    ::_exit(1);
  }
  if (grandchild > 0) ::_exit(0);

  // The program's own process, adopted by init once the intermediate is gone.
  write_report(report_fd, ReportKind::started, static_cast<int>(::getpid()));
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  if (working_folder != nullptr && ::chdir(working_folder) != 0) {
    write_report(report_fd, ReportKind::failed, errno);
    ::_exit(127);
  }
  ::execve(program, argv, envp);
  write_report(report_fd, ReportKind::failed, errno);
  ::_exit(127);
}

std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  for (const auto& [name, value] : command.environment_changes) {
    std::string prefix = name + "=";
    std::erase_if(entries, [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (value) entries.push_back(prefix + *value);
  }
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<pid_t> start_detached(const Command& command) {
  // Everything the forked processes need is prepared here, before fork.
  // A relative program is named from the launcher's folder, not from the
  // working folder the started process enters first.
  std::error_code ignored;
  std::filesystem::path absolute = command.program.is_relative() ? std::filesystem::absolute(command.program, ignored)
                                                                 : command.program;
  std::string program = absolute.empty() ? command.program.string() : absolute.string();
  std::vector<std::string> argument_texts;
  argument_texts.reserve(command.arguments.size() + 1);
  argument_texts.push_back(program);
  for (const auto& argument : command.arguments) argument_texts.push_back(argument);
  std::vector<std::string> environment_texts = child_environment(command);
  std::vector<char*> argv = pointers(argument_texts);
  std::vector<char*> envp = pointers(environment_texts);
  std::string working_folder = command.working_folder ? command.working_folder->string() : std::string();
  const char* working_folder_ptr = command.working_folder ? working_folder.c_str() : nullptr;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno_error();
  File read_end(fds[0]);
  File write_end(fds[1]);

  pid_t intermediate = ::fork();
  if (intermediate < 0) return errno_error();
  if (intermediate == 0) run_intermediate(write_end.fd(), program.c_str(), argv.data(), envp.data(), working_folder_ptr);

  write_end = File();
  int status = 0;
  while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
  }

  // Read until every copy of the write end is closed: by exec on success, by
  // the exit of the process that failed otherwise.
  std::vector<char> bytes;
  char buffer[64];
  for (;;) {
    ssize_t n = ::read(read_end.fd(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }

  pid_t started = -1;
  for (std::size_t at = 0; at + sizeof(Report) <= bytes.size(); at += sizeof(Report)) {
    Report report;
    std::memcpy(&report, bytes.data() + at, sizeof report);
    if (report.kind == ReportKind::failed) return make_error(os_error_text(report.value));
    started = static_cast<pid_t>(report.value);
  }
  if (started < 0) return make_error("the process ended before it could start the program");
  return started;
}

}  // namespace launcher::process
