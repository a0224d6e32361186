#include "lib/shell.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "lib/assets.h"
#include "lib/commands.h"
#include "lib/page_scripts.h"
#include "lib/url_opener.h"
#include "platform/file_ops.h"
#include "platform/glib_ptr.h"
#include "platform/json.h"
#include "platform/tasks.h"
#include "platform/utf8.h"
#include "platform/window.h"
#include "state/launcher_state.h"

namespace launcher {

namespace {

constexpr const char* kBridgeChannel = "launcher";
constexpr guint kEventBatchMilliseconds = 8;

std::string under_user_dir(const char* base, const std::string& identifier) {
  GCharsPtr path(g_build_filename(base, identifier.c_str(), nullptr));
  return std::string(path.get());
}

using ReplyPtr =
    UniqueHandle<WebKitScriptMessageReply, webkit_script_message_reply_unref>;
using UserScriptPtr = UniqueHandle<WebKitUserScript, webkit_user_script_unref>;

// One page call waiting for its answer. The reply may come from any thread;
// it is always handed to WebKit on the main loop.
struct PendingReply {
  ReplyPtr reply;
  GObjectPtr<JSCContext> context;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}

  void answer_now(const Result<std::string>& answer) {
    if (answer) {
      // The answer goes as its JSON text, which the bridge parses: a value
      // built here would not keep the order in which the keys are written.
      GObjectPtr<JSCValue> value(jsc_value_new_string(context.get(), answer.value().c_str()));
      webkit_script_message_reply_return_value(reply.get(), value.get());
    } else {
      // Error texts may quote paths; the page gets them as valid UTF-8.
      webkit_script_message_reply_return_error_message(reply.get(), utf8_lossy(answer.error().message).c_str());
    }
  }
};


void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  GCharsPtr unescaped(raw_path ? g_uri_unescape_string(raw_path, nullptr) : nullptr);
  std::string path = unescaped ? unescaped.get() : "";

  const assets::Entry* entry = assets::find(path);
  Result<std::string> body = entry ? assets::decode(*entry) : Result<std::string>(make_error("Not found"));
  guint status = entry ? (body ? 200 : 500) : 404;
  const char* type = body ? entry->mime_type : "text/plain";
  std::string* bytes = new std::string(body ? std::move(body).value() : std::move(body).error().message);
  GBytesPtr data(g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, bytes));
  const gsize size = g_bytes_get_size(data.get());
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(data.get()));
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), type);
  // Also as a header, so the page's fetch() sees the type too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type);
  soup_message_headers_append(headers, "Content-Length", std::to_string(size).c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Whether the machine offers a GPU that WebKit's compositor can draw with:
// a DRM render node this process may open. Without one, Mesa composites in
// software, where every frame of a composited page (its backdrop blurs
// above all) costs more than painting the page itself.
bool hardware_gl_available() {
  const char* software = g_getenv("LIBGL_ALWAYS_SOFTWARE");
  if (software && *software && g_strcmp0(software, "0") != 0) return false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().rfind("renderD", 0) == 0 && access(entry.path().c_str(), R_OK | W_OK) == 0)
      return true;
  }
  return false;
}

// Where the desktop turns the caret's blinking off, WebKit takes a blink
// interval of zero and draws the caret anew at every frame: a login form at
// rest cost twice what it costs with a blinking caret. An interval longer
// than anyone keeps a field focused (half of it, some six days, the caret
// is shown) looks the same and is drawn once. GTK's own text fields (the
// folder chooser's) show a steady caret as well: they stop blinking after
// their few seconds of blink timeout. Read once at start; a change of the
// setting while the launcher runs takes effect at its next start.
void keep_caret_steady_without_repaints() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  gboolean blink = TRUE;
  g_object_get(settings, "gtk-cursor-blink", &blink, nullptr);
  if (!blink) g_object_set(settings, "gtk-cursor-blink", TRUE, "gtk-cursor-blink-time", G_MAXINT / 2, nullptr);
}

// The window and its webview show `colour` until the page paints; the webview
// also keeps it under any part of the page that draws nothing.
void paint_before_page(GtkWindow* window, WebKitWebView* view, const std::string& colour) {
  GdkRGBA rgba;
  if (colour.empty() || !gdk_rgba_parse(&rgba, colour.c_str())) return;
  webkit_web_view_set_background_color(view, &rgba);
  GObjectPtr<GtkCssProvider> provider(gtk_css_provider_new());
  const std::string css = "window { background-color: " + colour + "; }";
  if (gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, nullptr))
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(provider.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

struct Shell::Impl {
  // Answers a page call on the main loop. The events the command emitted
  // before it answered are still gathered for their batch: they go to the
  // page first, so an answer never overtakes the progress that led to it.
  static void answer_on_main_loop(Shell& shell, std::shared_ptr<PendingReply> pending, Result<std::string> answer) {
    tasks::post_to_main_loop([&shell, pending = std::move(pending), answer = std::move(answer)] {
      shell.deliver_pending_events();
      pending->answer_now(answer);
    });
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    // The message handler is reachable from any page in the webview; only
    // the launcher's own page may call commands.
    if (!shell->is_own_page_shown()) {
      pending->answer_now(make_error("launcher commands are only available to the launcher's own page"));
      return TRUE;
    }
    GCharsPtr text(jsc_value_to_string(message));
    auto parsed = json::parse(text ? text.get() : "");
    if (!parsed || !parsed->is_object()) {
      pending->answer_now(make_error("malformed bridge message"));
      return TRUE;
    }
    const json::Value* kind = parsed->find("kind");
    if (kind && kind->is_string() && kind->as_string() == "invoke") {
      handle_invoke(*shell, *parsed, std::move(pending));
    } else if (kind && kind->is_string() && kind->as_string() == "openUrl") {
      const json::Value* url = parsed->find("url");
      if (!url || !url->is_string()) pending->answer_now(make_error("malformed bridge message"));
      else {
        auto opened = open_url(shell->window_, url->as_string());
        pending->answer_now(opened ? Result<std::string>(std::string("null")) : Result<std::string>(opened.error()));
      }
    } else {
      pending->answer_now(make_error("malformed bridge message"));
    }
    return TRUE;
  }

  static void handle_invoke(Shell& shell, const json::Value& message, std::shared_ptr<PendingReply> pending) {
    const json::Value* command = message.find("command");
    const json::Value* args_text = message.find("args");
    if (!command || !command->is_string() || !args_text || !args_text->is_string()) {
      pending->answer_now(make_error("malformed bridge message"));
      return;
    }
    auto args = json::parse(args_text->as_string());
    if (!args) {
      pending->answer_now(args.error().prefixed("malformed command arguments: "));
      return;
    }
    commands::Invocation invocation{&shell, shell.state_.get(), shell.window_};
    const std::string name = command->as_string();
    bool handled = commands::dispatch(name, std::move(args).value(), invocation,
                                      [pending, &shell](commands::Answer answer) {
                                        answer_on_main_loop(shell, pending, std::move(answer));
                                      });
    if (!handled) pending->answer_now(make_error(commands::command_not_found_text(name)));
  }

  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;  // no context menu anywhere
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    shell->window_ = nullptr;
    shell->delivering_ = false;
    if (gtk_main_level() > 0) gtk_main_quit();
  }
};

Shell::Shell(AppSettings settings) : settings_(std::move(settings)) {}

Shell::~Shell() {
  if (view_) g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
}

void Shell::manage(std::unique_ptr<LauncherState> state) { state_ = std::move(state); }

Result<void> Shell::start(SetupHook setup) {
  const WindowSettings& w = settings_.window;

  // Persistent page storage (local storage above all) per application.
  GObjectPtr<WebKitWebsiteDataManager> data_manager(webkit_website_data_manager_new(
      "base-data-directory", under_user_dir(g_get_user_data_dir(), settings_.identifier).c_str(),
      "base-cache-directory", under_user_dir(g_get_user_cache_dir(), settings_.identifier).c_str(), nullptr));
  GObjectPtr<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(data_manager.get()));
  data_manager.reset();
  // Not registered as local: same-origin module scripts must keep running.
  webkit_web_context_register_uri_scheme(context.get(), settings_.page_scheme.c_str(), serve_asset, nullptr, nullptr);

  keep_caret_steady_without_repaints();
  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  // The bridge goes into the launcher's own page only: a site the webview
  // may have navigated to never sees it.
  const std::string own_pages = page_origin(settings_) + "/*";
  const gchar* allow_list[] = {own_pages.c_str(), nullptr};
  for (const char* source : {page_scripts::kBridge, page_scripts::kOpener}) {
    UserScriptPtr script(webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());
  }
  g_signal_connect(content.get(), (std::string("script-message-with-reply-received::") + kBridgeChannel).c_str(),
                   G_CALLBACK(Impl::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), kBridgeChannel, nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager",
                                       content.get(), nullptr));
  context.reset();
  content.reset();
  g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  g_signal_connect(view_, "context-menu", G_CALLBACK(Impl::on_context_menu), nullptr);
  // Without a GPU the page is painted, not composited: the look is the same
  // but for the backdrop blurs, and the window costs next to nothing while
  // only a caret blinks.
  if (!hardware_gl_available())
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_widget_set_name(GTK_WIDGET(window_), w.label.c_str());
  gtk_window_set_title(window_, w.title.c_str());
  gtk_window_set_default_size(window_, w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_widget_set_size_request(GTK_WIDGET(view_), w.width, w.height);
  gtk_window_set_resizable(window_, w.resizable);
  gtk_window_set_decorated(window_, w.decorated);
  if (w.centred) window::request_centred(window_);
  paint_before_page(window_, view_, w.background);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  window::track_pointer_presses(window_, GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(Impl::on_destroy), this);

  if (setup) {
    if (auto r = setup(*this); !r) return r;
  }
  delivering_ = true;
  webkit_web_view_load_uri(view_, page_url(settings_).c_str());
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present(window_);
  return success();
}

int Shell::run_until_exit() {
  gtk_main();
  delivering_ = false;
  return exit_requested_ ? exit_status_ : 0;
}

bool Shell::is_own_page_shown() const {
  if (!view_) return false;
  const gchar* uri = webkit_web_view_get_uri(view_);
  const std::string prefix = page_origin(settings_) + "/";
  return uri && std::string_view(uri).substr(0, prefix.size()) == prefix;
}

Result<void> Shell::emit(std::string_view event, std::string payload_json) {
  if (!delivering_) return make_error("the launcher window is closed; the event cannot be delivered");
  std::string call = "window.__launcherDeliverEvent(";
  json::append_quoted(call, event);
  call += ",";
  call += payload_json;
  call += ");\n";
  // Events are queued in emit order and handed to the page in batches: one
  // script for all the events of a short while, so a fast download's
  // per-chunk events do not swamp the loop and the page with one script each.
  bool first;
  {
    std::lock_guard lock(pending_mutex_);
    first = pending_events_.empty();
    pending_events_ += call;
  }
  if (first) {
    // A few milliseconds' wait gathers a burst into one script; a person
    // cannot tell the difference.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kEventBatchMilliseconds,
        [](gpointer shell) -> gboolean {
          static_cast<Shell*>(shell)->deliver_pending_events();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }
  return success();
}

void Shell::deliver_pending_events() {
  std::string script;
  {
    std::lock_guard lock(pending_mutex_);
    script.swap(pending_events_);
  }
  if (!view_ || script.empty()) return;
  // Like the commands, the events (file names, messages) are for the
  // launcher's own page only; a site page the webview was taken to could
  // define the receiving function itself. The page's origin is checked again
  // where the script runs, for a navigation under way.
  if (!is_own_page_shown()) return;
  std::string guarded = "if (location.origin === ";
  json::append_quoted(guarded, page_origin(settings_));
  guarded += ") {\n" + script + "}\n";
  webkit_web_view_evaluate_javascript(view_, guarded.c_str(), static_cast<gssize>(guarded.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void Shell::request_exit(int status) {
  tasks::post_to_main_loop([this, status] {
    exit_requested_ = true;
    exit_status_ = status;
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

Result<std::filesystem::path> Shell::current_exe() const {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error("Failed to find the launcher executable: " + os_error_text(ec));
  return path;
}

}  // namespace launcher
