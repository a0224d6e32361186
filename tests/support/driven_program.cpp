/*
 * Starts a program with its standard error piped, hands that pipe to an ErrorTail, and builds
 * failure texts from the child's exit status and the tail's last lines. Ending sends SIGTERM, then
 * waits a bounded time (the wait kills with SIGKILL past it), then drops the tail.
 */
#include "driven_program.h"

#include <signal.h>

#include <chrono>

namespace launcher::testing {

Result<std::unique_ptr<DrivenProgram>> DrivenProgram::start(const std::vector<std::string>& argv,
                                                            const std::vector<std::string>& environment) {
  ChildProcess child({.argv = argv, .environment = environment, .err = Output::pipe()});
  if (!child.start_error().empty()) return make_error("Failed to start " + argv.front() + ": " + child.start_error());
  return std::unique_ptr<DrivenProgram>(new DrivenProgram(std::move(child)));
}

// errors_ is declared after child_, so it takes the pipe from the child already moved into child_.
DrivenProgram::DrivenProgram(ChildProcess child)
    : child_(std::move(child)), errors_(std::make_unique<ErrorTail>(child_.take_pipe(2))) {}

DrivenProgram::~DrivenProgram() { end(); }

void DrivenProgram::end() {
  if (child_.signal(SIGTERM)) child_.wait(std::chrono::seconds(2));
  errors_.reset();
}

std::string DrivenProgram::last_errors(std::size_t count) {
  return errors_ ? errors_->last_lines(count) : " (not kept)";
}

std::string DrivenProgram::ended_text(std::string_view when) {
  std::string text = "the launcher exited with status " + std::to_string(exit_status().value_or(-1));
  if (!when.empty()) text += " " + std::string(when);
  text += "; the end of its standard error:";
  text += last_errors();
  return text;
}

std::string DrivenProgram::gone_text() {
  // Unlike wait, ends_within kills nothing once its bound has passed.
  return child_.ends_within(std::chrono::seconds(5)) ? ended_text() : "the page went away";
}

}  // namespace launcher::testing
