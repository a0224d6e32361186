#include "driven_program.h"

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "platform/glib_ptr.h"

namespace launcher::testing {

using Clock = std::chrono::steady_clock;

Result<std::unique_ptr<DrivenProgram>> DrivenProgram::start(const std::vector<std::string>& argv,
                                                            const std::vector<std::string>& environment) {
  std::vector<gchar*> args, env;
  for (const std::string& a : argv) args.push_back(const_cast<gchar*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : environment) env.push_back(const_cast<gchar*>(e.c_str()));
  env.push_back(nullptr);
  GPid child = 0;
  gint error_fd = -1;
  GErrorSlot error;
  if (!g_spawn_async_with_pipes(nullptr, args.data(), env.data(), G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &child,
                                nullptr, nullptr, &error_fd, error.out())) {
    return make_error("Failed to start " + argv.front() + ": " + error.message_or("cannot start"));
  }
  return std::unique_ptr<DrivenProgram>(new DrivenProgram(child, error_fd));
}

DrivenProgram::DrivenProgram(pid_t pid, int error_fd) : pid_(pid), errors_(std::make_unique<ErrorTail>(error_fd)) {}

DrivenProgram::~DrivenProgram() { end(); }

bool DrivenProgram::exited() {
  if (exit_status_) return true;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

void DrivenProgram::end() {
  if (!exited()) {
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && !exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!exited()) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      exit_status_ = 128 + SIGKILL;
    }
  }
  errors_.reset();
}

std::string DrivenProgram::last_errors(std::size_t count) {
  return errors_ ? errors_->last_lines(count) : " (not kept)";
}

std::string DrivenProgram::ended_text(std::string_view when) {
  std::string text = "the launcher exited with status " + std::to_string(exit_status_.value_or(-1));
  if (!when.empty()) text += " " + std::string(when);
  text += "; the end of its standard error:";
  text += last_errors();
  return text;
}

std::string DrivenProgram::gone_text() {
  auto until = Clock::now() + std::chrono::seconds(5);
  while (!exited() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return exited() ? ended_text() : "the page went away";
}

}  // namespace launcher::testing
