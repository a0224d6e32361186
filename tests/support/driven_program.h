#pragma once

// The program a page driver drives, from its start to its end: its process,
// its exit status once it has ended, and its standard error (error_tail.h),
// with the failure texts that name its end.

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "error_tail.h"
#include "platform/result.h"

namespace launcher::testing {

class DrivenProgram {
 public:
  // Starts argv[0] with exactly `environment` (each "NAME=VALUE").
  static Result<std::unique_ptr<DrivenProgram>> start(const std::vector<std::string>& argv,
                                                      const std::vector<std::string>& environment);
  ~DrivenProgram();  // ends the program if it still runs
  DrivenProgram(const DrivenProgram&) = delete;
  DrivenProgram& operator=(const DrivenProgram&) = delete;

  pid_t pid() const { return child_.pid(); }
  // Whether the program has ended (its status is then kept).
  bool exited() { return !child_.running(); }
  // Its exit status (128 + signal when a signal ended it), once it has ended.
  std::optional<int> exit_status() const {
    return child_.exit() ? std::optional<int>(child_.exit()->status()) : std::nullopt;
  }
  // Ends the program if it still runs: SIGTERM, then SIGKILL. Its standard
  // error is no longer kept.
  void end();

  bool inspector_bind_failed() const { return errors_ && errors_->inspector_bind_failed(); }
  // The end of its standard error (ErrorTail::last_lines).
  std::string last_errors(std::size_t count = 15);

  // "the launcher exited with status N" (and `when`, "before its page
  // loaded", say) and the end of its standard error.
  std::string ended_text(std::string_view when = "");
  // The failure text once the page's inspector socket has closed: the exit
  // status and standard error when the program ends soon after (it usually
  // has).
  std::string gone_text();

 private:
  explicit DrivenProgram(ChildProcess child);

  ChildProcess child_;
  std::unique_ptr<ErrorTail> errors_;
};

}  // namespace launcher::testing
