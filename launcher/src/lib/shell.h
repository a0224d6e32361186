#pragma once

// The application shell: the one window with its webview, the embedded page
// served under the "app" scheme, the page bridge, delivery of page calls to
// the command dispatcher, events towards the page, and the exit request.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/settings.h"
#include "platform/app_handle.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace launcher {

class LauncherState;

class Shell final : public AppHandle {
 public:
  // Called once on the main thread after the window exists and before its
  // page loads, so no page call can arrive before it has run.
  using SetupHook = std::function<Result<void>(Shell&)>;

  explicit Shell(AppSettings settings);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Creates the window and its webview, runs `setup`, loads the page. GTK
  // must have been initialised.
  Result<void> start(SetupHook setup);

  // Runs the main loop until the window closes (status 0) or an exit is
  // requested; answers the exit status.
  int run_until_exit();

  // The managed state handed to the commands that receive it.
  void manage(std::unique_ptr<LauncherState> state);
  LauncherState* state() const { return state_.get(); }

  GtkWindow* window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }

  // Hands the events emitted so far to the page now instead of at the end of
  // their short batch (main thread). Events go only to the launcher's own
  // page: while the webview shows anything else they are dropped.
  void deliver_pending_events();

  // AppHandle
  Result<void> emit(std::string_view event, std::string payload_json) override;
  void request_exit(int status) override;
  Result<std::filesystem::path> current_exe() const override;

 private:
  struct Impl;
  // Whether the webview shows the launcher's own page (not a site it was
  // navigated to).
  bool is_own_page_shown() const;
  AppSettings settings_;
  std::unique_ptr<LauncherState> state_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;  // cleared when the webview goes away
  std::atomic<bool> delivering_{false};
  std::mutex pending_mutex_;
  std::string pending_events_;  // delivery calls not yet handed to the page
  int exit_status_ = 0;
  bool exit_requested_ = false;
};

}  // namespace launcher
