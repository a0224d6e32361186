#include "lib/run.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "config/endpoints.h"
#include "lib/settings.h"
#include "lib/shell.h"
#include "platform/file_ops.h"
#include "platform/glib_ptr.h"
#include "platform/http.h"
#include "state/launcher_state.h"
#include "state/persisted_cookies.h"

namespace launcher {

namespace {

constexpr int kFatalStatus = 101;

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(kFatalStatus);
}

// Ends the process with `status`. Task threads may still be in network
// transfers (a slow one has no end in time); they must not keep a closed
// launcher alive, so the process ends without waiting for them.
[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

Result<http::Client> build_shared_client() {
  return http::Client::build(http::shared_client_options());
}

// The settings are built on a thread of their own with an 8 MiB stack.
AppSettings build_settings_on_large_stack() {
  struct Job {
    std::optional<Result<AppSettings>> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        static_cast<Job*>(data)->result.emplace(build_app_settings());
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fail(std::string("unable to create thread with 8MiB stack: ") + launcher::os_error_text(rc));
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) fail("error while creating the compiled-in launcher application context");
  return std::move(*job.result).value();
}

}  // namespace

Shell::SetupHook make_setup_hook(http::Client client) {
  auto shared_client = std::make_shared<http::Client>(std::move(client));
  return [shared_client](Shell& shell) -> Result<void> {
    std::string base_url = auth_base_url();
    auto state = std::make_unique<LauncherState>(std::move(*shared_client), std::move(base_url), PersistedCookies{},
                                                 std::nullopt);
    LauncherState& registered = *state;
    shell.manage(std::move(state));
    // The window shows and the page runs while the session loads (a keyring
    // prompt may be open meanwhile); the page's session calls wait for it.
    registered.load_session(shell);
    return success();
  };
}

int run() {
  // 1. The one HTTP client of the process; the setup hook takes it over.
  auto client = build_shared_client();
  if (!client) fail("failed to build launcher HTTP client: " + client.error().message);

  // 2.-5. The setup hook, the URL opener (its click script is part of the page
  // scripts the shell injects) and the dispatcher (the shell's handler of all
  // page calls) are fixed parts of the shell.
  Shell::SetupHook setup = make_setup_hook(std::move(client).value());

  // 6. The compiled-in settings.
  AppSettings settings = build_settings_on_large_stack();

  // 7. The application and its event loop.
  GErrorSlot error;
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, error.out())) {
    fail("error while running launcher application: " + error.message_or("cannot open the display"));
  }
  g_set_prgname(settings.product_name.c_str());
  g_set_application_name(settings.window.title.c_str());
  static Shell shell(std::move(settings));
  if (auto started = shell.start(std::move(setup)); !started) {
    fail("error while running launcher application: " + started.error().message);
  }
  end_process(shell.run_until_exit());
}

}  // namespace launcher
