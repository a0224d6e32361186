#include "page_driver.h"

#include <glib.h>

#include <cstdlib>
#include <exception>
#include <thread>

#include "driven_program.h"
#include "inspector_client.h"
#include "loopback_port.h"

namespace launcher::testing {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLaunchAttempts = 5;

}  // namespace

struct PageDriver::Impl {
  // The proxy the program is given: a port that refuses every connection.
  RefusedPort dead_proxy;
  // The port held for the inspector of the program's present start.
  std::unique_ptr<LoopbackPort> held_port;
  int inspector_port = 0;
  std::unique_ptr<DrivenProgram> program;
  std::unique_ptr<InspectorClient> inspector;

  // The program is ended before its inspector socket is closed.
  ~Impl() {
    if (program) program->end();
  }

  // The program's environment: the driver's own with the caller's changes,
  // and the inspector on `port`.
  std::vector<std::string> environment(const LaunchOptions& options, int port) const {
    gchar** env = g_get_environ();
    // Under Xvfb the composited webview never reaches the X window, so a
    // screenshot of the window would show an empty frame; draw without it.
    env = g_environ_setenv(env, "WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
    // Tests talk to loopback only. The page's own requests go to the site
    // origin compiled into the build; unless the caller sets a proxy, send
    // everything that is not loopback to a port that refuses connections, so
    // a test never reaches out to a real host.
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"})
      env = g_environ_setenv(env, name, dead_proxy.url().c_str(), FALSE);
    for (const char* name : {"no_proxy", "NO_PROXY"}) env = g_environ_setenv(env, name, "127.0.0.1,localhost,::1", FALSE);
    // Under Wayland the program is a Wayland client only.
    if (wayland_session()) {
      env = g_environ_setenv(env, "GDK_BACKEND", "wayland", TRUE);
      env = g_environ_unsetenv(env, "DISPLAY");
    }
    for (const auto& [name, value] : options.environment) env = g_environ_setenv(env, name.c_str(), value.c_str(), TRUE);
    env = g_environ_setenv(env, "WEBKIT_INSPECTOR_HTTP_SERVER", ("127.0.0.1:" + std::to_string(port)).c_str(), TRUE);
    std::vector<std::string> out;
    for (gchar** e = env; *e; ++e) out.emplace_back(*e);
    g_strfreev(env);
    return out;
  }

  // The port of the `attempt`-th start: the caller's for the first when
  // given, else one held for WebKit.
  Result<int> port_for(const LaunchOptions& options, int attempt) {
    held_port.reset();
    if (attempt == 1 && options.inspector_port) return *options.inspector_port;
    try {
      held_port = std::make_unique<LoopbackPort>(LoopbackPort::Use::lend);
    } catch (const std::exception& e) {
      return make_error(e.what());
    }
    return held_port->port();
  }

  // Starts the program with its inspector on `port` and waits for its page;
  // answers the page's socket path, or none when WebKit could not listen on
  // the port.
  Result<std::optional<std::string>> start(const LaunchOptions& options, int port, Clock::time_point deadline) {
    inspector.reset();
    program.reset();
    std::vector<std::string> argv{options.program.string()};
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
    auto started = DrivenProgram::start(argv, environment(options, port));
    if (!started) return started.error();
    program = std::move(*started);
    inspector_port = port;
    inspector = std::make_unique<InspectorClient>(port, *program);
    return inspector->find_page(options.page_prefix, deadline);
  }
};

PageDriver::PageDriver() : impl_(std::make_unique<Impl>()) {}

PageDriver::~PageDriver() = default;  // Impl ends the program if it still runs

pid_t PageDriver::pid() const { return impl_->program->pid(); }

int PageDriver::inspector_port() const { return impl_->inspector_port; }

Result<std::unique_ptr<PageDriver>> PageDriver::launch(const LaunchOptions& options) {
  auto deadline = Clock::now() + options.timeout;
  std::unique_ptr<PageDriver> driver(new PageDriver());
  Impl& impl = *driver->impl_;

  // WebKit binds its inspector's port itself. When it cannot (another
  // process took the port), it says so on standard error and runs without
  // its inspector: start again on another port, a few times.
  std::string socket_path;
  for (int attempt = 1; socket_path.empty(); ++attempt) {
    Result<int> port = impl.port_for(options, attempt);
    if (!port) return port.error();
    auto found = impl.start(options, *port, deadline);
    if (!found) return found.error();
    if (*found) {
      socket_path = **found;
      break;
    }
    // The port was taken.
    std::string taken = impl.program->last_errors(3);
    impl.program->end();
    if (attempt == kLaunchAttempts)
      return make_error("the launcher's inspector could not listen on any of " + std::to_string(kLaunchAttempts) +
                        " ports; the last time:" + taken);
  }
  if (auto connected = impl.inspector->connect(socket_path, deadline); !connected) return connected.error();
  if (auto loaded = driver->wait_until("document.readyState === 'complete'",
                                       std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      !loaded) {
    return loaded.error();
  }
  return driver;
}

Result<std::string> PageDriver::evaluate(std::string_view expression, std::chrono::milliseconds timeout) {
  return impl_->inspector->evaluate(expression, Clock::now() + timeout);
}

Result<void> PageDriver::wait_until(std::string_view expression, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string last = "false";
  std::string check = "Boolean(" + std::string(expression) + ")";
  while (Clock::now() < deadline) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto r = evaluate(check, remaining);
    if (r && *r == "true") return success();
    last = r ? *r : r.error().message;
    // A program that has ended answers nothing more: say so at once.
    if (impl_->inspector->closed() || impl_->program->exited())
      return make_error("waiting for " + std::string(expression) + ": " + impl_->program->gone_text());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return make_error("timed out waiting for " + std::string(expression) + " (last: " + last + ")");
}

Result<void> PageDriver::screenshot(const std::filesystem::path& png) { return capture_window(pid(), png); }

Result<ScreenRect> PageDriver::window_rect() { return find_window(pid()); }

Result<int> PageDriver::wait_for_exit(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!impl_->program->exited()) {
    if (Clock::now() >= deadline) return make_error("the launcher did not exit within the time limit");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return *impl_->program->exit_status();
}

}  // namespace launcher::testing
