// How fast progress events reach the page: the cost of building and writing
// one payload, and the rate at which the real shell delivers a burst of
// events emitted from a worker thread (as a download emits one per chunk) to
// a page listener, with the main loop's latency meanwhile.
//
// Needs a display: tests/harness/desktop-session.sh --display -- event_delivery_bench [events [--bare]]
// With --bare the events go to a page without the launcher's own listeners
// (the shell's share of the cost); otherwise the real page handles them too.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "lib/run.h"
#include "lib/settings.h"
#include "lib/shell.h"
#include "models/progress_events.h"
#include "platform/json.h"
#include "progress/progress.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class Done>
bool iterate_until(Done done, std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

std::string evaluate(WebKitWebView* view, const std::string& script) {
  struct Out {
    bool done = false;
    std::string json;
  } out;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* v, GAsyncResult* r, gpointer d) {
        auto* o = static_cast<Out*>(d);
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(v), r, nullptr);
        if (value) {
          gchar* json = jsc_value_to_json(value, 0);
          o->json = json ? json : "";
          g_free(json);
          g_object_unref(value);
        }
        o->done = true;
      },
      &out);
  iterate_until([&] { return out.done; });
  return out.json;
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 20000;

  // 1. Building and writing one payload.
  {
    launcher::GamePatchProgress p{std::string(launcher::patch_stage::downloading),
                                  "Downloading patch 12 of 40",
                                  "k-12",
                                  "Data/Maps/field.map",
                                  12,
                                  40,
                                  1 << 20,
                                  4 << 20,
                                  50 << 20,
                                  200 << 20};
    constexpr int kRounds = 200000;
    std::size_t bytes = 0;
    auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      p.current_downloaded = static_cast<std::uint64_t>(i);
      bytes += launcher::json::write(p).size();
    }
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRounds;
    std::printf("game-patch-progress payload: %.0f ns to build and write (%zu bytes each)\n", ns, bytes / kRounds);
  }

  // 2. Delivery through the real shell to a page listener.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display: run under tests/harness/desktop-session.sh --display\n");
    return 1;
  }
  auto settings = launcher::build_app_settings();
  if (!settings.ok()) return 1;
  launcher::Shell shell(std::move(settings).value());
  auto client = launcher::http::Client::build(launcher::http::shared_client_options());
  if (!client.ok() || !shell.start(launcher::make_setup_hook(std::move(client).value())).ok()) return 1;
  bool loaded = false;
  g_signal_connect(shell.web_view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                     if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(d) = true;
                   }),
                   &loaded);
  iterate_until([&] { return loaded; });
  const bool bare = argc > 2 && std::string(argv[2]) == "--bare";
  if (bare) {
    // An address of the own origin without an asset: a plain text page that
    // still has the bridge, so the figure is the shell's alone.
    loaded = false;
    webkit_web_view_load_uri(shell.web_view(), "app://localhost/no-such-page");
    iterate_until([&] { return loaded; });
  }
  evaluate(shell.web_view(),
           "window.benchCount = 0; window.__LAUNCHER__.event.listen('game-patch-progress', () => benchCount++); 1");

  // The main loop's latency while the burst is delivered: a timer every
  // 10 ms records how late it fires.
  std::vector<double> lateness_ms;
  auto expected = Clock::now() + std::chrono::milliseconds(10);
  struct Tick {
    std::vector<double>* lateness;
    Clock::time_point* expected;
  } tick{&lateness_ms, &expected};
  guint timer = g_timeout_add(
      10,
      [](gpointer d) -> gboolean {
        auto* t = static_cast<Tick*>(d);
        auto now = Clock::now();
        t->lateness->push_back(std::max(0.0, std::chrono::duration<double, std::milli>(now - *t->expected).count()));
        *t->expected = now + std::chrono::milliseconds(10);
        return G_SOURCE_CONTINUE;
      },
      &tick);

  auto start = Clock::now();
  std::atomic<bool> emitted{false};
  double emit_ms = 0;
  std::jthread emitter([&] {
    for (int i = 0; i < events; ++i) {
      launcher::emit_game_patch_progress(
          &shell, {std::string(launcher::patch_stage::downloading), "Downloading", "k", "Data/a.bin", 0, 1,
                   static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(events), static_cast<std::uint64_t>(i),
                   static_cast<std::uint64_t>(events)});
    }
    emit_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    emitted = true;
  });
  // The main loop keeps running while the worker emits, as in the launcher.
  iterate_until([&] { return emitted.load(); });
  bool all = iterate_until([&] { return evaluate(shell.web_view(), "benchCount") == std::to_string(events); });
  double total_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  g_source_remove(timer);
  double worst = lateness_ms.empty() ? 0 : *std::max_element(lateness_ms.begin(), lateness_ms.end());
  double median = lateness_ms.empty() ? 0 : launcher::testing::median(lateness_ms);

  std::printf("%d events emitted from one worker thread in %.1f ms (%.0f per second)\n", events, emit_ms,
              events / (emit_ms / 1000.0));
  std::printf("%s delivered to the page listener after %.1f ms (%.0f per second)\n", all ? "all" : "NOT all",
              total_ms, events / (total_ms / 1000.0));
  std::printf("main-loop timer lateness meanwhile: median %.1f ms, worst %.1f ms\n", median, worst);
  return all ? 0 : 1;
}
