// The shell in-process, with its real page: events emitted from worker
// threads reach the page's listeners with their payloads exactly as written.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <optional>
#include <thread>

#include "lib/run.h"
#include "lib/settings.h"
#include "lib/shell.h"
#include "progress/progress.h"

namespace launcher {
namespace {

using Clock = std::chrono::steady_clock;

class ShellEvents : public ::testing::Test {
 protected:
  // One shell and page for the suite: starting a web process is the slow
  // part. The test that closes the window comes last.
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
    auto settings = build_app_settings();
    ASSERT_TRUE(settings.ok()) << settings.error().message;
    shell_.emplace(std::move(settings).value());
    // Set up as the launcher is, so the page's own calls find the state.
    auto client = http::Client::build(http::shared_client_options());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(shell_->start(make_setup_hook(std::move(client).value())).ok());
    g_signal_connect(shell_->web_view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                       if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(d) = true;
                     }),
                     &loaded_);
    ASSERT_TRUE(iterate_until([&] { return loaded_; })) << "the page did not load";
  }

  static void TearDownTestSuite() {
    if (shell_ && shell_->window()) gtk_widget_destroy(GTK_WIDGET(shell_->window()));
    iterate_until([] { return false; }, std::chrono::milliseconds(50));
  }

  void SetUp() override { ASSERT_TRUE(shell_ && loaded_); }

  // Runs the main loop until `done`. On a busy machine a fresh web process
  // can take tens of seconds over a page's first script: the bound only
  // ends a wait that hangs, within the case's own time limit.
  template <class Done>
  static bool iterate_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // The JSON of `script`'s value in the page.
  static std::string evaluate(const std::string& script) {
    struct Out {
      bool done = false;
      std::string json;
    } out;
    webkit_web_view_evaluate_javascript(
        shell_->web_view(), script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          auto* o = static_cast<Out*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (value) {
            gchar* json = jsc_value_to_json(value, 0);
            o->json = json ? json : "undefined";
            g_free(json);
            g_object_unref(value);
          } else {
            o->json = std::string("error: ") + (error ? error->message : "?");
            if (error) g_error_free(error);
          }
          o->done = true;
        },
        &out);
    EXPECT_TRUE(iterate_until([&] { return out.done; }));
    return out.json;
  }

  static inline std::optional<Shell> shell_;
  static inline bool loaded_ = false;
};

TEST_F(ShellEvents, PayloadsReachListenersExactlyWithAbsentCountsAsNull) {
  evaluate(R"(
    window.got = [];
    window.__LAUNCHER__.event.listen('self-update-progress', e => got.push([e.event, JSON.stringify(e.payload)]));
    window.__LAUNCHER__.event.listen('game-patch-progress', e => got.push([e.event, JSON.stringify(e.payload)]));
    true)");

  std::jthread worker([&] {
    EXPECT_TRUE(emit_update_progress(*shell_, "checking", "Checking for updates", std::nullopt, std::nullopt).ok());
    EXPECT_TRUE(emit_update_progress(*shell_, "downloading", "Downloading \"1.2\"\n", 1024, 18446744073709551615ull).ok());
    emit_game_patch_progress(&*shell_, {"downloading", "Downloading patch", "k-1", "Data/é.bin", 0, 2, 5, 10, 15, 20});
  });
  worker.join();
  ASSERT_TRUE(iterate_until([&] { return evaluate("got.length") == "3"; }));
  EXPECT_EQ(evaluate("got"),
            R"([["self-update-progress","{\"stage\":\"checking\",\"message\":\"Checking for updates\",\"downloaded\":null,\"total\":null}"],)"
            R"(["self-update-progress","{\"stage\":\"downloading\",\"message\":\"Downloading \\\"1.2\\\"\\n\",\"downloaded\":1024,\"total\":18446744073709552000}"],)"
            R"(["game-patch-progress","{\"stage\":\"downloading\",\"message\":\"Downloading patch\",\"fileKey\":\"k-1\",\"currentFile\":\"Data/é.bin\",\"fileIndex\":0,\"fileCount\":2,\"currentDownloaded\":5,\"currentTotal\":10,\"totalDownloaded\":15,\"total\":20}"]])");
}

TEST_F(ShellEvents, EveryListenerGetsTheEventUntilItUnlistens) {
  evaluate(R"(
    window.seen = {a: 0, b: 0};
    window.__LAUNCHER__.event.listen('self-update-progress', () => seen.a++).then(u => { window.unlistenA = u; });
    window.__LAUNCHER__.event.listen('self-update-progress', () => seen.b++);
    true)");
  ASSERT_TRUE(iterate_until([&] { return evaluate("typeof unlistenA") == "\"function\""; }));
  ASSERT_TRUE(emit_update_progress(*shell_, "idle", "", std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(iterate_until([&] { return evaluate("seen.b") == "1"; }));
  evaluate("unlistenA(); true");
  ASSERT_TRUE(emit_update_progress(*shell_, "idle", "", std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(iterate_until([&] { return evaluate("seen.b") == "2"; }));
  EXPECT_EQ(evaluate("[seen.a, seen.b]"), "[1,2]");
}

TEST_F(ShellEvents, ACommandsAnswerArrivesAfterTheEventsItEmittedBeforeAnswering) {
  // The update install announces "checking" and then fails at once on an empty
  // manifest address; the page must see the event before the rejection.
  setenv("VQ_LAUNCHER_UPDATE_URL", "", 1);
  evaluate(R"(
    window.order = [];
    window.__LAUNCHER__.event.listen('self-update-progress', e => order.push(e.payload.stage)).then(() =>
      window.__LAUNCHER__.core.invoke('install_self_update', {})
        .then(() => order.push('answered'), () => order.push('answered')));
    true)");
  ASSERT_TRUE(iterate_until([&] { return evaluate("order.includes('answered')") == "true"; }));
  unsetenv("VQ_LAUNCHER_UPDATE_URL");
  EXPECT_EQ(evaluate("order[0]"), "\"checking\"");
  EXPECT_EQ(evaluate("order[order.length - 1]"), "\"answered\"");
}

// While the webview shows another page than the launcher's own (a site
// page reached by a link), events are not handed to it, even when that page
// defines the receiving function; back on the launcher's page they arrive
// again.
TEST_F(ShellEvents, EventsReachOnlyTheLaunchersOwnPage) {
  WebKitWebView* view = shell_->web_view();
  bool foreign_loaded = false;
  const gulong watch = g_signal_connect(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
        if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(d) = true;
      }),
      &foreign_loaded);
  webkit_web_view_load_html(view,
                            "<script>window.stolen = [];"
                            "window.__launcherDeliverEvent = (n, p) => stolen.push([n, p]);</script>",
                            "http://127.0.0.1:9/site-page.html");
  ASSERT_TRUE(iterate_until([&] { return foreign_loaded; }));
  ASSERT_EQ(evaluate("location.href"), "\"http://127.0.0.1:9/site-page.html\"");
  emit_game_patch_progress(&*shell_, {"downloading", "Downloading Data/secret.bin", "k", "Data/secret.bin", 0, 1, 0,
                                      10, 0, 10});
  shell_->deliver_pending_events();
  // Scripts run in the order they were handed over: a delivery would have run first.
  EXPECT_EQ(evaluate("stolen.length"), "0");

  foreign_loaded = false;
  webkit_web_view_load_uri(view, page_url(build_app_settings().value()).c_str());
  ASSERT_TRUE(iterate_until([&] { return foreign_loaded; }));
  g_signal_handler_disconnect(view, watch);
  evaluate("window.back = 0; window.__LAUNCHER__.event.listen('self-update-progress', () => back++); true");
  ASSERT_TRUE(emit_update_progress(*shell_, "idle", "", std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(iterate_until([&] { return evaluate("back") == "1"; }));
}

TEST_F(ShellEvents, EmitFailsOnceTheWindowIsGone) {
  gtk_widget_destroy(GTK_WIDGET(shell_->window()));
  auto r = emit_update_progress(*shell_, "installing", "x", std::nullopt, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "the launcher window is closed; the event cannot be delivered");
}

// After the window has gone, as after a command that ends the launcher.
TEST_F(ShellEvents, RequestedExitEndsTheLoopWithItsStatusFromAnyThread) {
  std::jthread asker([&] { shell_->request_exit(3); });
  EXPECT_EQ(shell_->run_until_exit(), 3);
  auto exe = shell_->current_exe();
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(exe.value().filename(), "shell_events_test");
}

}  // namespace
}  // namespace launcher
