/*
 * Drives a program's WebKit inspector from a test thread that runs no main loop. Every libsoup
 * call and every wait runs with the private GMainContext pushed as the thread default, and each
 * wait spins that context until a condition holds, the deadline passes or the program exits.
 * find_page polls the HTTP page list until a row matches. connect opens that page's websocket and
 * waits until a Target.targetCreated event names the target. evaluate then sends commands wrapped
 * in Target.sendMessageToTarget, and on_message files the replies by id in `replies` for call to
 * collect.
 */
#include "inspector_client.h"

#include <libsoup/soup.h>

#include <cstdint>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "platform/glib_ptr.h"
#include "platform/json.h"

namespace launcher::testing {

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = InspectorClient::Deadline;

// Makes `context` the thread's default for the life of the guard.
struct ContextScope {
  // Kept so the destructor pops the very context it pushed; pushes and pops must pair on the same
  // thread.
  GMainContext* context;
  explicit ContextScope(GMainContext* c) : context(c) { g_main_context_push_thread_default(c); }
  ~ContextScope() { g_main_context_pop_thread_default(context); }
};

}  // namespace

struct InspectorClient::Impl {
  DrivenProgram& program;
  GMainContext* context = g_main_context_new();
  SoupSession* session = nullptr;
  SoupWebsocketConnection* socket = nullptr;
  std::string base_url;
  std::string target_id;
  // Set by on_closed; it ends the waits in connect and call early instead of letting them run to
  // the deadline.
  bool closed = false;
  // One id numbers both the outer sendMessageToTarget and the inner command, so the id of an inner
  // reply leads straight back to the call waiting for it.
  std::int64_t next_id = 1;
  std::map<std::int64_t, std::string> replies;  // inner reply texts by id

  Impl(int port, DrivenProgram& p) : program(p), base_url("http://127.0.0.1:" + std::to_string(port)) {
    // The session works on the context that is the thread's default when it
    // is made.
    ContextScope scope(context);
    session = soup_session_new();
  }

  // Closes an open socket and drops the session under the private context, then drains it, so
  // callbacks queued by the close run before the context is freed.
  ~Impl() {
    {
      ContextScope scope(context);
      if (socket) {
        if (soup_websocket_connection_get_state(socket) == SOUP_WEBSOCKET_STATE_OPEN)
          soup_websocket_connection_close(socket, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
        g_object_unref(socket);
      }
      if (session) g_object_unref(session);
      // Runs without blocking until nothing is ready, which flushes what the close and the unrefs
      // left pending.
      while (g_main_context_iteration(context, FALSE)) {
      }
    }
    g_main_context_unref(context);
  }

  // The checks run in order: exit first, so a crashed program reports its end rather than a
  // timeout; then a bind failure, which gives an empty optional instead of an error; then the
  // deadline. A failed GET is simply retried after 50 ms.
  Result<std::optional<std::string>> find_page(const std::string& prefix, Deadline deadline) {
    // One row per page, with its address and the socket path of its
    // inspector.
    static const std::regex row(R"re(<div class="targeturl">([^<]*)</div>.*?(/socket/[0-9]+/[0-9]+/WebPage))re");
    for (;;) {
      if (program.exited()) return make_error(program.ended_text("before its page loaded"));
      if (program.inspector_bind_failed()) return std::optional<std::string>();
      if (Clock::now() >= deadline)
        return make_error("the launcher's page did not appear in the inspector; the end of its standard error:" +
                          program.last_errors());
      if (auto list = http_get("/", deadline, [&] { return program.inspector_bind_failed(); })) {
        for (std::sregex_iterator it(list->begin(), list->end(), row), end; it != end; ++it)
          if ((*it)[1].str().rfind(prefix, 0) == 0) return std::optional<std::string>((*it)[2].str());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Iterates the private context until `done`, the deadline or the
  // program's end.
  bool run_until(const std::function<bool()>& done, Deadline deadline) {
    while (!done()) {
      if (program.exited()) return false;
      if (Clock::now() >= deadline) return false;
      // A 50 ms timeout bounds each blocking iteration, so the exit and the deadline are checked
      // again at least that often even when no event arrives. The callback removes the source
      // itself; destroy covers the case where another event woke the context first. The function
      // returns true only when `done` held.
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
  Result<std::string> http_get(const std::string& path, Deadline deadline,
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
    // The callback writes into `pending` on this stack frame. After a cancel, the loop waits until
    // the callback has run, so that it never writes into a frame that has already returned.
    if (!pending.done) {
      g_cancellable_cancel(cancellable);
      while (!pending.done) g_main_context_iteration(context, TRUE);
    }
    g_object_unref(cancellable);
    // The status is read before the message is released. A missing body fails with the GLib error,
    // or with "no reply" when there is none. A body with a status other than 200 still fails.
    guint status = soup_message_get_status(msg);
    g_object_unref(msg);
    if (!pending.body) return make_error(pending.error.empty() ? "no reply" : pending.error);
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(pending.body, &size));
    // The data pointer can be null for empty bytes, so it is guarded before the string is built
    // from it.
    std::string out(data ? data : "", size);
    g_bytes_unref(pending.body);
    if (status != 200) return make_error("inspector answered status " + std::to_string(status));
    return out;
  }

  // Binary frames, unparseable text and events that carry no params are dropped without a word.
  // Only the three Target events handled below change any state.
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
      // Takes the id when the target's type is "page" or is absent or not a string. A later page
      // target replaces the earlier one.
      if (id && id->is_string() && (!kind || !kind->is_string() || kind->as_string() == "page"))
        self->target_id = id->as_string();
    } else if (method->as_string() == "Target.targetDestroyed") {
      // A navigation may move the page to a new target; the next one created
      // takes over.
      const json::Value* id = params->find("targetId");
      // Clears the target only when the current one goes; the destruction of other targets is
      // ignored.
      if (id && id->is_string() && id->as_string() == self->target_id) self->target_id.clear();
    } else if (method->as_string() == "Target.dispatchMessageFromTarget") {
      const json::Value* inner = params->find("message");
      if (!inner || !inner->is_string()) return;
      auto reply = json::parse(inner->as_string());
      if (!reply) return;
      const json::Value* id = reply->find("id");
      // An id may parse as signed or unsigned, and both map to the same int64 key. Inner messages
      // without an id, which are events from the page, are dropped.
      if (id && id->type() == json::Value::Type::integer) self->replies[id->as_integer()] = inner->as_string();
      else if (id && id->type() == json::Value::Type::unsigned_integer)
        self->replies[static_cast<std::int64_t>(id->as_unsigned())] = inner->as_string();
    }
  }

  static void on_closed(SoupWebsocketConnection*, gpointer data) { static_cast<Impl*>(data)->closed = true; }

  Result<void> connect(const std::string& socket_path, Deadline deadline) {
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
      return make_error(program.exited() ? program.ended_text("before its page loaded") : "inspector socket did not open");
    if (!pending.connection) return make_error("inspector socket failed: " + pending.error);
    socket = pending.connection;
    // A size of 0 lifts libsoup's incoming size limit, so large evaluation results are not
    // rejected, and an interval of 0 turns keepalive pings off.
    soup_websocket_connection_set_max_incoming_payload_size(socket, 0);
    soup_websocket_connection_set_keepalive_interval(socket, 0);
    g_signal_connect(socket, "message", G_CALLBACK(on_message), this);
    g_signal_connect(socket, "closed", G_CALLBACK(on_closed), this);
    // Succeeds only when a target was named. A socket that closes first, or the deadline, ends as
    // an error.
    if (!run_until([&] { return !target_id.empty() || closed; }, deadline) || target_id.empty())
      return make_error(program.exited() ? program.ended_text("before its page loaded") : "the inspector announced no page");
    return success();
  }

  // Sends one inspector command to the page and answers its reply text.
  Result<std::string> call(const std::string& method, const std::string& params_json, Deadline deadline) {
    // Waits again when a navigation has cleared the target, until the next target is created or
    // the socket closes.
    if (target_id.empty() && !run_until([&] { return !target_id.empty() || closed; }, deadline))
      return make_error(program.exited() ? program.ended_text() : "the page has no inspector target");
    if (target_id.empty()) return make_error(program.gone_text());
    std::int64_t id = next_id++;
    // For id 3 and Runtime.evaluate this builds {"id":3,"method":"Runtime.evaluate","params":…},
    // which is then quoted as a string inside the outer envelope.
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
    // The wait also ends when the target changes. The reply is still taken if it arrived even
    // though the wait failed.
    if (!run_until([&] { return replies.count(id) > 0 || closed || target_id != asked; }, deadline) &&
        replies.count(id) == 0) {
      return make_error(program.exited() ? program.ended_text() : "no answer from the page within the time limit");
    }
    auto it = replies.find(id);
    // No reply while the socket is still open means that the target changed, that is, the page
    // navigated away.
    if (it == replies.end() && !closed) return make_error("the page went away before it answered (it navigated)");
    if (it == replies.end()) return make_error(program.gone_text());
    std::string reply = std::move(it->second);
    // Erased so that the map keeps only the replies nobody has collected yet.
    replies.erase(it);
    return reply;
  }
};

InspectorClient::InspectorClient(int port, DrivenProgram& program) : impl_(std::make_unique<Impl>(port, program)) {}

InspectorClient::~InspectorClient() = default;

Result<std::optional<std::string>> InspectorClient::find_page(const std::string& prefix, Deadline deadline) {
  ContextScope scope(impl_->context);
  return impl_->find_page(prefix, deadline);
}

Result<void> InspectorClient::connect(const std::string& socket_path, Deadline deadline) {
  ContextScope scope(impl_->context);
  return impl_->connect(socket_path, deadline);
}

bool InspectorClient::closed() const { return impl_->closed; }

// Pushes the context, then makes two calls: Runtime.evaluate gives back the promise's objectId,
// and Runtime.awaitPromise with returnByValue settles it into the string. A protocol error fails
// with its message. A throw fails with the thrown string, else with the description.
Result<std::string> InspectorClient::evaluate(std::string_view expression, Deadline deadline) {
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

}  // namespace launcher::testing
