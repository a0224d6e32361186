#pragma once

// AppHandles for tests: one that records every emitted event and exit
// request, and one that drops them (for children and benchmarks that emit
// many events and look at none).

#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/app_handle.h"

namespace launcher::testing {

class RecordingApp : public AppHandle {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  explicit RecordingApp(std::filesystem::path exe = "/nonexistent/launcher") : exe_(std::move(exe)) {}

  Result<void> emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    if (emit_exception_) std::rethrow_exception(emit_exception_);
    if (fail_emits_) return make_error("event loop is gone");
    events_.push_back({std::string(event), std::move(payload_json)});
    return success();
  }
  void request_exit(int status) override {
    std::lock_guard lock(mutex_);
    exit_status_ = status;
  }
  Result<std::filesystem::path> current_exe() const override { return exe_; }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::optional<int> exit_status() const {
    std::lock_guard lock(mutex_);
    return exit_status_;
  }
  void set_fail_emits(bool fail) {
    std::lock_guard lock(mutex_);
    fail_emits_ = fail;
  }
  // Every emit from now on throws `exception` (a null one: emits work again),
  // as when memory runs out while an event is made.
  void set_emit_exception(std::exception_ptr exception) {
    std::lock_guard lock(mutex_);
    emit_exception_ = std::move(exception);
  }
  void set_exe(std::filesystem::path exe) { exe_ = std::move(exe); }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::optional<int> exit_status_;
  bool fail_emits_ = false;
  std::exception_ptr emit_exception_;
  std::filesystem::path exe_;
};

// Takes every event (built and written by the emitter as for the page) and
// drops it; its executable is the running program.
class QuietApp : public AppHandle {
 public:
  Result<void> emit(std::string_view, std::string) override { return success(); }
  void request_exit(int) override {}
  Result<std::filesystem::path> current_exe() const override { return std::filesystem::read_symlink("/proc/self/exe"); }
};

}  // namespace launcher::testing
