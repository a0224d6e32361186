#include "page_driver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/glib_ptr.h"
#include "platform/json.h"
#include "refused_port.h"

namespace launcher::testing {

namespace {

using Clock = std::chrono::steady_clock;

Result<int> free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return make_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return make_error("cannot find a free loopback port");
  }
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

// What WebKit writes on standard error when the inspector's port is taken
// ("Failed to start remote inspector HTTP server on 127.0.0.1:PORT: Address
// already in use"); it goes on without the inspector then.
constexpr std::string_view kInspectorBindFailed = "Failed to start remote inspector HTTP server";
constexpr int kLaunchAttempts = 5;

// The program's standard error, read on a thread of its own: passed through
// to the driver's own standard error and kept (the end of it) for failure
// texts. WebKit's word that the inspector could not listen is noticed as it
// comes. The thread goes on passing through until every writer has closed
// the pipe, past the life of this object: what the program started (a game
// client, a restarted launcher) still writes there, and would die of
// SIGPIPE if the pipe had no reader.
class ErrorTail {
 public:
  explicit ErrorTail(int fd) : state_(std::make_shared<State>()) {
    state_->fd = fd;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    std::thread([state = state_] { state->run(); }).detach();
  }
  ErrorTail(const ErrorTail&) = delete;
  ErrorTail& operator=(const ErrorTail&) = delete;

  bool inspector_bind_failed() const { return state_->bind_failed; }

  // The last `count` lines written so far, each on a line of its own and
  // indented, or " (nothing)".
  std::string last_lines(std::size_t count = 15) {
    std::lock_guard lock(state_->mutex);
    state_->drain();
    std::vector<std::string_view> lines;
    std::string_view rest = state_->tail;
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      lines.push_back(rest.substr(0, nl));
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    std::string out;
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
      out += "\n  " + std::string(lines[i]);
    return out.empty() ? " (nothing)" : out;
  }

 private:
  struct State {
    static constexpr std::size_t kKeep = 16 * 1024;
    int fd = -1;
    std::mutex mutex;
    std::string tail;
    std::atomic<bool> bind_failed{false};
    bool ended = false;

    void run() {
      pollfd pfd{fd, POLLIN, 0};
      for (;;) {
        if (poll(&pfd, 1, -1) < 0 && errno != EINTR) break;
        std::lock_guard lock(mutex);
        if (!drain()) break;
      }
      std::lock_guard lock(mutex);
      ended = true;
      close(fd);
    }

    // Reads what is there; false once the pipe has ended.
    bool drain() {
      if (ended) return false;
      char buffer[4096];
      for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        if (n == 0) return false;
        for (ssize_t done = 0; done < n;) {
          ssize_t w = write(STDERR_FILENO, buffer + done, static_cast<std::size_t>(n - done));
          if (w <= 0 && errno != EINTR) break;
          if (w > 0) done += w;
        }
        const std::size_t from =
            tail.size() > kInspectorBindFailed.size() ? tail.size() - kInspectorBindFailed.size() : 0;
        tail.append(buffer, static_cast<std::size_t>(n));
        if (tail.find(kInspectorBindFailed, from) != std::string::npos) bind_failed = true;
        if (tail.size() > 2 * kKeep) tail.erase(0, tail.size() - kKeep);
      }
    }
  };
  std::shared_ptr<State> state_;
};

// Makes `context` the thread's default for the life of the guard.
struct ContextScope {
  GMainContext* context;
  explicit ContextScope(GMainContext* c) : context(c) { g_main_context_push_thread_default(c); }
  ~ContextScope() { g_main_context_pop_thread_default(context); }
};

// Runs a shell script with arguments ($1...) and answers its standard output.
Result<std::string> run_script(const char* script, std::vector<std::string> args) {
  std::vector<const gchar*> argv{"/bin/sh", "-c", script, "sh"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  gint status = 0;
  GErrorSlot error;
  gchar* out = nullptr;
  gchar* err = nullptr;
  const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv.data()), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                                &out, &err, &status, error.out());
  GCharsPtr out_owner(out), err_owner(err);
  if (!ran) return make_error(error.message_or("cannot run"));
  std::string stdout_text = out ? out : "", stderr_text = err ? err : "";
  if (!g_spawn_check_wait_status(status, nullptr)) return make_error("failed: " + stderr_text);
  return stdout_text;
}

}  // namespace

Result<void> capture_screen(const std::filesystem::path& png) {
  // Under Wayland, only the compositor's output window of the screen.
  auto r = wayland_session()
               ? run_script("id=$(xdotool search --onlyvisible --class '^Weston Compositor$' | head -n1); "
                            "[ -n \"$id\" ] && import -window \"$id\" \"$1\"",
                            {png.string()})
               : run_script("import -window root \"$1\"", {png.string()});
  if (!r) return r.error().prefixed("screen capture ");
  return success();
}

bool wayland_session() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return display && *display;
}

Result<ScreenRect> find_window_in_capture(const std::filesystem::path& png) {
  GErrorSlot error;
  GObjectPtr<GdkPixbuf> image_owner(gdk_pixbuf_new_from_file(png.c_str(), error.out()));
  GdkPixbuf* image = image_owner.get();
  if (!image) return make_error("cannot read " + png.string() + ": " + error.message_or("unreadable"));
  const int width = gdk_pixbuf_get_width(image), height = gdk_pixbuf_get_height(image);
  const int stride = gdk_pixbuf_get_rowstride(image), channels = gdk_pixbuf_get_n_channels(image);
  const guchar* pixels = gdk_pixbuf_read_pixels(image);
  auto rgb = [&](int x, int y) {
    const guchar* p = pixels + static_cast<std::ptrdiff_t>(y) * stride + x * channels;
    return (p[0] << 16) | (p[1] << 8) | p[2];
  };
  const int corners[] = {rgb(0, 0), rgb(width - 1, 0), rgb(0, height - 1), rgb(width - 1, height - 1)};
  int background = corners[0];
  for (int c : corners) {
    if (std::count(std::begin(corners), std::end(corners), c) > std::count(std::begin(corners), std::end(corners), background))
      background = c;
  }
  std::vector<int> per_row(height), per_column(width);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (rgb(x, y) != background) {
        ++per_row[y];
        ++per_column[x];
      }
    }
  }
  image_owner.reset();
  // A pointer or a stray pixel covers a few dozen; a window, hundreds.
  constexpr int kMany = 100;
  auto span = [](const std::vector<int>& counts) {
    int first = -1, last = -1;
    for (int i = 0; i < static_cast<int>(counts.size()); ++i) {
      if (counts[i] >= kMany) {
        if (first < 0) first = i;
        last = i;
      }
    }
    return std::pair{first, last};
  };
  auto [top, bottom] = span(per_row);
  auto [left, right] = span(per_column);
  if (top < 0 || left < 0) return make_error("no window on the screen in " + png.string());
  return ScreenRect{left, top, right - left + 1, bottom - top + 1};
}

struct PageDriver::Impl {
  GMainContext* context = g_main_context_new();
  SoupSession* session = nullptr;
  SoupWebsocketConnection* socket = nullptr;
  std::string base_url;
  std::string target_id;
  bool closed = false;
  std::int64_t next_id = 1;
  std::map<std::int64_t, std::string> replies;  // inner reply texts by id

  // The program: its process, its exit status once it has ended, and its
  // standard error.
  pid_t pid = -1;
  std::optional<int> exit_status;
  std::unique_ptr<ErrorTail> errors;
  int inspector_port = 0;
  // The proxy the program is given: a port that refuses every connection.
  RefusedPort dead_proxy;

  ~Impl() {
    end_program();
    {
      ContextScope scope(context);
      if (socket) {
        if (soup_websocket_connection_get_state(socket) == SOUP_WEBSOCKET_STATE_OPEN)
          soup_websocket_connection_close(socket, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
        g_object_unref(socket);
      }
      if (session) g_object_unref(session);
      while (g_main_context_iteration(context, FALSE)) {
      }
    }
    g_main_context_unref(context);
  }

  // Whether the program has ended (its status is then kept).
  bool exited() {
    if (exit_status) return true;
    if (pid <= 0) return false;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != pid) return false;
    exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  // Ends the program if it still runs: SIGTERM, then SIGKILL.
  void end_program() {
    if (pid > 0 && !exited()) {
      kill(pid, SIGTERM);
      for (int i = 0; i < 100 && !exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!exited()) {
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        exit_status = 128 + SIGKILL;
      }
    }
    errors.reset();
  }

  // "the launcher exited with status N" and the end of its standard error.
  std::string ended_text(std::string_view when = "") {
    std::string text = "the launcher exited with status " + std::to_string(exit_status.value_or(-1));
    if (!when.empty()) text += " " + std::string(when);
    text += "; the end of its standard error:";
    text += errors ? errors->last_lines() : " (not kept)";
    return text;
  }

  // The failure text once the page's socket has closed: the program's exit
  // status and standard error when it ends soon after (it usually has).
  std::string gone_text() {
    auto until = Clock::now() + std::chrono::seconds(5);
    while (!exited() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return exited() ? ended_text() : "the page went away";
  }

  // Starts the program with its inspector on `port`, its standard error
  // read by `errors`.
  Result<void> start(const LaunchOptions& options, int port) {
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
    std::vector<std::string> args{options.program.string()};
    args.insert(args.end(), options.arguments.begin(), options.arguments.end());
    std::vector<gchar*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    GPid child = 0;
    gint error_fd = -1;
    GErrorSlot error;
    gboolean spawned = g_spawn_async_with_pipes(nullptr, argv.data(), env, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                                                &child, nullptr, nullptr, &error_fd, error.out());
    g_strfreev(env);
    if (!spawned) return make_error("Failed to start " + options.program.string() + ": " + error.message_or("cannot start"));
    pid = child;
    exit_status.reset();
    errors = std::make_unique<ErrorTail>(error_fd);
    return success();
  }

  // Waits for the page in the inspector's target list; answers its socket
  // path, or an empty one when WebKit could not listen on the port.
  Result<std::string> find_page(const std::string& prefix, Clock::time_point deadline) {
    // One row per page, with its address and the socket path of its
    // inspector.
    static const std::regex row(R"re(<div class="targeturl">([^<]*)</div>.*?(/socket/[0-9]+/[0-9]+/WebPage))re");
    for (;;) {
      if (exited()) return make_error(ended_text("before its page loaded"));
      if (errors->inspector_bind_failed()) return std::string();
      if (Clock::now() >= deadline)
        return make_error("the launcher's page did not appear in the inspector; the end of its standard error:" +
                          errors->last_lines());
      if (auto list = http_get("/", deadline, [&] { return errors->inspector_bind_failed(); })) {
        for (std::sregex_iterator it(list->begin(), list->end(), row), end; it != end; ++it)
          if ((*it)[1].str().rfind(prefix, 0) == 0) return (*it)[2].str();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Iterates the private context until `done`, the deadline or the
  // program's end.
  bool run_until(const std::function<bool()>& done, Clock::time_point deadline) {
    while (!done()) {
      if (exited()) return false;
      if (Clock::now() >= deadline) return false;
      GSource* tick = g_timeout_source_new(50);
      g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(tick, context);
      g_main_context_iteration(context, TRUE);
      g_source_destroy(tick);
      g_source_unref(tick);
    }
    return true;
  }

  // GETs `path` from the inspector. Gives up at the deadline, when the
  // program ends, or when `give_up` holds: a process that took the port may
  // accept the connection and never answer.
  Result<std::string> http_get(const std::string& path, Clock::time_point deadline,
                               const std::function<bool()>& give_up) {
    struct Pending {
      bool done = false;
      GBytes* body = nullptr;
      std::string error;
    } pending;
    SoupMessage* msg = soup_message_new("GET", (base_url + path).c_str());
    GCancellable* cancellable = g_cancellable_new();
    soup_session_send_and_read_async(
        session, msg, G_PRIORITY_DEFAULT, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          GErrorSlot error;
          p->body = soup_session_send_and_read_finish(SOUP_SESSION(source), result, error.out());
          if (error) p->error = error.message_or("");
          p->done = true;
        },
        &pending);
    run_until([&] { return pending.done || give_up(); }, deadline);
    if (!pending.done) {
      g_cancellable_cancel(cancellable);
      while (!pending.done) g_main_context_iteration(context, TRUE);
    }
    g_object_unref(cancellable);
    guint status = soup_message_get_status(msg);
    g_object_unref(msg);
    if (!pending.body) return make_error(pending.error.empty() ? "no reply" : pending.error);
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(pending.body, &size));
    std::string out(data ? data : "", size);
    g_bytes_unref(pending.body);
    if (status != 200) return make_error("inspector answered status " + std::to_string(status));
    return out;
  }

  static void on_message(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
    gsize size = 0;
    const char* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
    auto parsed = json::parse(std::string_view(bytes, size));
    if (!parsed) return;
    const json::Value* method = parsed->find("method");
    if (!method || !method->is_string()) return;
    const json::Value* params = parsed->find("params");
    if (!params) return;
    if (method->as_string() == "Target.targetCreated") {
      const json::Value* info = params->find("targetInfo");
      const json::Value* id = info ? info->find("targetId") : nullptr;
      const json::Value* kind = info ? info->find("type") : nullptr;
      if (id && id->is_string() && (!kind || !kind->is_string() || kind->as_string() == "page"))
        self->target_id = id->as_string();
    } else if (method->as_string() == "Target.targetDestroyed") {
      // A navigation may move the page to a new target; the next one created
      // takes over.
      const json::Value* id = params->find("targetId");
      if (id && id->is_string() && id->as_string() == self->target_id) self->target_id.clear();
    } else if (method->as_string() == "Target.dispatchMessageFromTarget") {
      const json::Value* inner = params->find("message");
      if (!inner || !inner->is_string()) return;
      auto reply = json::parse(inner->as_string());
      if (!reply) return;
      const json::Value* id = reply->find("id");
      if (id && id->type() == json::Value::Type::integer) self->replies[id->as_integer()] = inner->as_string();
      else if (id && id->type() == json::Value::Type::unsigned_integer)
        self->replies[static_cast<std::int64_t>(id->as_unsigned())] = inner->as_string();
    }
  }

  static void on_closed(SoupWebsocketConnection*, gpointer data) { static_cast<Impl*>(data)->closed = true; }

  Result<void> connect(const std::string& socket_path, Clock::time_point deadline) {
    std::string url = "ws" + base_url.substr(4) + socket_path;
    SoupMessage* msg = soup_message_new("GET", url.c_str());
    struct Pending {
      bool done = false;
      SoupWebsocketConnection* connection = nullptr;
      std::string error;
    } pending;
    soup_session_websocket_connect_async(
        session, msg, nullptr, nullptr, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          GErrorSlot error;
          p->connection = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, error.out());
          if (error) p->error = error.message_or("");
          p->done = true;
        },
        &pending);
    g_object_unref(msg);
    if (!run_until([&] { return pending.done; }, deadline))
      return make_error(exited() ? ended_text("before its page loaded") : "inspector socket did not open");
    if (!pending.connection) return make_error("inspector socket failed: " + pending.error);
    socket = pending.connection;
    soup_websocket_connection_set_max_incoming_payload_size(socket, 0);
    soup_websocket_connection_set_keepalive_interval(socket, 0);
    g_signal_connect(socket, "message", G_CALLBACK(on_message), this);
    g_signal_connect(socket, "closed", G_CALLBACK(on_closed), this);
    if (!run_until([&] { return !target_id.empty() || closed; }, deadline) || target_id.empty())
      return make_error(exited() ? ended_text("before its page loaded") : "the inspector announced no page");
    return success();
  }

  // Sends one inspector command to the page and answers its reply text.
  Result<std::string> call(const std::string& method, const std::string& params_json, Clock::time_point deadline) {
    if (target_id.empty() && !run_until([&] { return !target_id.empty() || closed; }, deadline))
      return make_error(exited() ? ended_text() : "the page has no inspector target");
    if (target_id.empty()) return make_error(gone_text());
    std::int64_t id = next_id++;
    std::string inner = "{\"id\":" + std::to_string(id) + ",\"method\":";
    json::append_quoted(inner, method);
    inner += ",\"params\":" + params_json + "}";
    std::string outer = "{\"id\":" + std::to_string(id) +
                        ",\"method\":\"Target.sendMessageToTarget\",\"params\":{\"targetId\":";
    json::append_quoted(outer, target_id);
    outer += ",\"message\":";
    json::append_quoted(outer, inner);
    outer += "}}";
    soup_websocket_connection_send_text(socket, outer.c_str());
    // A page that navigates away before it answers never will: its target
    // goes, and a new one comes for the next page.
    const std::string asked = target_id;
    if (!run_until([&] { return replies.count(id) > 0 || closed || target_id != asked; }, deadline) &&
        replies.count(id) == 0) {
      return make_error(exited() ? ended_text() : "no answer from the page within the time limit");
    }
    auto it = replies.find(id);
    if (it == replies.end() && !closed) return make_error("the page went away before it answered (it navigated)");
    if (it == replies.end()) return make_error(gone_text());
    std::string reply = std::move(it->second);
    replies.erase(it);
    return reply;
  }
};

PageDriver::PageDriver() : impl_(std::make_unique<Impl>()) {}

PageDriver::~PageDriver() = default;  // Impl ends the program if it still runs

pid_t PageDriver::pid() const { return impl_->pid; }

int PageDriver::inspector_port() const { return impl_->inspector_port; }

Result<std::unique_ptr<PageDriver>> PageDriver::launch(const LaunchOptions& options) {
  auto deadline = Clock::now() + options.timeout;
  std::unique_ptr<PageDriver> driver(new PageDriver());
  Impl& impl = *driver->impl_;
  ContextScope scope(impl.context);
  impl.session = soup_session_new();

  // WebKit is handed a port that was free a moment ago; another process may
  // take it first. WebKit then says so on standard error and runs without
  // its inspector: start again on another port, a few times.
  std::string socket_path;
  for (int attempt = 1; socket_path.empty(); ++attempt) {
    Result<int> port = attempt == 1 && options.inspector_port ? Result<int>(*options.inspector_port)
                                                              : free_loopback_port();
    if (!port) return port.error();
    impl.inspector_port = *port;
    impl.base_url = "http://127.0.0.1:" + std::to_string(*port);
    if (auto started = impl.start(options, *port); !started) return started.error();
    auto found = impl.find_page(options.page_prefix, deadline);
    if (!found) return found.error();
    if (!found->empty()) {
      socket_path = *found;
      break;
    }
    // The port was taken.
    std::string taken = impl.errors->last_lines(3);
    impl.end_program();
    if (attempt == kLaunchAttempts)
      return make_error("the launcher's inspector could not listen on any of " + std::to_string(kLaunchAttempts) +
                        " ports; the last time:" + taken);
  }
  if (auto connected = impl.connect(socket_path, deadline); !connected) return connected.error();
  if (auto loaded = driver->wait_until("document.readyState === 'complete'",
                                       std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      !loaded) {
    return loaded.error();
  }
  return driver;
}

Result<std::string> PageDriver::evaluate(std::string_view expression, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  ContextScope scope(impl_->context);
  // The value travels back as a JSON text made in the page, so every value
  // the page can write arrives exactly as written.
  std::string wrapped = "(async () => { const value = await (" + std::string(expression) +
                        "\n); return JSON.stringify(value === undefined ? null : value); })()";
  std::string params = "{\"expression\":";
  json::append_quoted(params, wrapped);
  params += "}";
  auto evaluated = impl_->call("Runtime.evaluate", params, deadline);
  if (!evaluated) return evaluated.error();
  // The expression's value is a promise; its outcome comes from awaiting it.
  auto promise = json::parse(*evaluated);
  const json::Value* promise_result = promise ? promise->find("result") : nullptr;
  const json::Value* promise_object = promise_result ? promise_result->find("result") : nullptr;
  const json::Value* object_id = promise_object ? promise_object->find("objectId") : nullptr;
  if (!object_id || !object_id->is_string()) return make_error("unreadable inspector reply: " + *evaluated);
  std::string await_params = "{\"promiseObjectId\":";
  json::append_quoted(await_params, object_id->as_string());
  await_params += ",\"returnByValue\":true}";
  auto reply = impl_->call("Runtime.awaitPromise", await_params, deadline);
  if (!reply) return reply.error();
  auto parsed = json::parse(*reply);
  if (!parsed) return make_error("unreadable inspector reply: " + *reply);
  if (const json::Value* err = parsed->find("error")) {
    const json::Value* message = err->find("message");
    return make_error(message && message->is_string() ? message->as_string() : json::write_value(*err));
  }
  const json::Value* result = parsed->find("result");
  const json::Value* value = result ? result->find("result") : nullptr;
  const json::Value* thrown = result ? result->find("wasThrown") : nullptr;
  if (!value) return make_error("unreadable inspector reply: " + *reply);
  if (thrown && thrown->type() == json::Value::Type::boolean && thrown->as_bool()) {
    const json::Value* description = value->find("description");
    const json::Value* raw = value->find("value");
    if (raw && raw->is_string()) return make_error(raw->as_string());
    return make_error(description && description->is_string() ? description->as_string() : json::write_value(*value));
  }
  const json::Value* text = value->find("value");
  if (!text || !text->is_string()) return make_error("the page answered no JSON text: " + *reply);
  return text->as_string();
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
    if (impl_->closed || impl_->exited())
      return make_error("waiting for " + std::string(expression) + ": " + impl_->gone_text());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return make_error("timed out waiting for " + std::string(expression) + " (last: " + last + ")");
}

Result<void> PageDriver::screenshot(const std::filesystem::path& png) {
  std::error_code ec;
  if (png.has_parent_path()) std::filesystem::create_directories(png.parent_path(), ec);
  if (wayland_session()) {
    // The compositor's output, cut to the window found in it.
    const std::filesystem::path whole = png.string() + ".screen.png";
    auto captured = capture_screen(whole);
    auto rect = captured ? find_window_in_capture(whole) : Result<ScreenRect>(captured.error());
    Result<std::string> cut = rect ? run_script("convert \"$1\" -crop \"$2\" +repage \"$3\"",
                                                {whole.string(),
                                                 std::to_string(rect->width) + "x" + std::to_string(rect->height) +
                                                     "+" + std::to_string(rect->x) + "+" + std::to_string(rect->y),
                                                 png.string()})
                                   : Result<std::string>(rect.error());
    std::filesystem::remove(whole, ec);
    if (!cut) return cut.error().prefixed("screenshot failed: ");
    return success();
  }
  // The window is found by the process id GTK records on it.
  auto shot = run_script(
      "id=$(xdotool search --onlyvisible --pid \"$1\" 2>/dev/null | head -n1); "
      "[ -n \"$id\" ] && import -window \"$id\" \"$2\"",
      {std::to_string(impl_->pid), png.string()});
  if (!shot || !std::filesystem::exists(png)) {
    return make_error("screenshot failed: no window of the launcher was found " + (shot ? "" : shot.error().message));
  }
  return success();
}

Result<ScreenRect> PageDriver::window_rect() {
  if (wayland_session()) {
    std::string name = std::string(g_get_tmp_dir()) + "/launcher-screen-XXXXXX.png";
    int fd = mkstemps(name.data(), 4);
    if (fd < 0) return make_error("cannot create a file for the screen capture");
    close(fd);
    auto captured = capture_screen(name);
    auto rect = captured ? find_window_in_capture(name) : Result<ScreenRect>(captured.error());
    unlink(name.c_str());
    return rect;
  }
  auto shell = run_script(
      "id=$(xdotool search --onlyvisible --pid \"$1\" 2>/dev/null | head -n1); "
      "[ -n \"$id\" ] && xdotool getwindowgeometry --shell \"$id\"",
      {std::to_string(impl_->pid)});
  if (!shell) return make_error("no window of the launcher was found: " + shell.error().message);
  std::map<std::string, int> values;
  for (std::size_t pos = 0; pos < shell->size();) {
    std::size_t eq = shell->find('=', pos), nl = shell->find('\n', pos);
    if (eq == std::string::npos || nl == std::string::npos) break;
    values[shell->substr(pos, eq - pos)] = std::atoi(shell->substr(eq + 1, nl - eq - 1).c_str());
    pos = nl + 1;
  }
  return ScreenRect{values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]};
}

Result<int> PageDriver::wait_for_exit(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!impl_->exited()) {
    if (Clock::now() >= deadline) return make_error("the launcher did not exit within the time limit");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return *impl_->exit_status;
}

}  // namespace launcher::testing
