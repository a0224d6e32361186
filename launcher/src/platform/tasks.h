#pragma once

// The task runtime of the launcher.
//
// - `spawn`: every task command runs on a worker thread of its own, started
//   when the call arrives; a task never waits in a queue behind another, so
//   any number (also of the same command) run side by side.
// - `run_blocking`: file work handed off by a task runs on a pool of blocking
//   threads while the task waits for its result. The pool grows when all its
//   threads are busy, so work that waits on other blocking work cannot starve.
// - A thread that the system refuses to create (no threads to spare under a
//   pids or TasksMax limit) fails the one call that needed it: nothing is
//   queued or left to run later, and the runtime goes on.
// - `parallel_for`: one piece of work for each index, on a few threads at
//   once, the calling thread among them; it returns when all are done.
// - `post_to_main_loop`: a closure to run on the GTK main loop (the thread
//   that owns the window and the page); callable from any thread.
//
// The runtime owns all its threads and joins them when it is destroyed; the
// process-wide runtime lives until the end of the process.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <string>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/result.h"

namespace launcher::tasks {

// Thrown by `run_blocking` when the pool needed a new thread and the system
// would not create one. Its text is "Failed to start a blocking worker
// thread: {cause}", meant for the player as it stands.
class StartFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Runtime {
 public:
  // `max_blocking_threads`: the most threads the blocking pool starts.
  explicit Runtime(std::size_t max_blocking_threads = 64);
  ~Runtime();  // waits for every running task and blocking job
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts `task` on a thread of its own and returns at once. An exception
  // that leaves `task` is written to standard error and ends only that task.
  // When no thread can be created, `task` is dropped unrun and the answer is
  // the system's reason ("Resource temporarily unavailable").
  Result<void> spawn(std::function<void()> task);

  // Queues `job` on the blocking pool and returns at once. An exception that
  // leaves `job` is written to standard error; the pool thread goes on. When
  // the pool needs a new thread for it and none can be created, `job` is not
  // queued and the answer is "Failed to start a blocking worker thread:
  // {cause}".
  Result<void> submit_blocking(std::function<void()> job);

  // Runs `fn` on the blocking pool and answers its result once it is done. An
  // exception that leaves `fn` is thrown again here, on the waiting thread,
  // where the command that handed the work off answers it; a pool that could
  // not take `fn` throws StartFailure, and `fn` never runs.
  template <class F>
  std::invoke_result_t<F> run_blocking(F&& fn) {
    using R = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<R>>();
    std::future<R> done = promise->get_future();
    auto queued = submit_blocking([promise, fn = std::forward<F>(fn)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          promise->set_value();
        } else {
          promise->set_value(fn());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    if (!queued) throw StartFailure(queued.error().message);
    return done.get();
  }

  // Tasks that have not yet finished (for tests and diagnostics).
  std::size_t running_tasks() const;

 private:
  struct TaskThread {
    std::jthread thread;
    bool finished = false;
  };
  void reap_finished_locked();
  void blocking_worker(std::stop_token stop);

  mutable std::mutex tasks_mutex_;
  std::list<TaskThread> tasks_;

  std::mutex pool_mutex_;
  std::condition_variable_any pool_wakeup_;
  std::deque<std::function<void()>> pool_queue_;
  std::list<std::jthread> pool_threads_;
  std::size_t idle_workers_ = 0;
  std::size_t max_blocking_threads_;
};

// The text of the exception being handled (inside a catch block): its
// what() for a standard exception, else "unknown exception".
std::string current_exception_text();

// The text of the exception being handled when a thread could not be
// created: the system's reason for a std::system_error, else as above.
std::string thread_start_failure_text();

// Runs `body(i)` for every i in [0, count) on up to `threads` threads, the
// calling thread one of them, and returns once every call has returned. The
// indices are handed out in order, one at a time, to whichever thread is
// free. A thread the system will not create (a pids or TasksMax limit) is
// done without: the threads already started and the calling thread run the
// rest, so every index is still run, and nothing runs after the return.
//
// An exception that leaves `body(i)` ends only that call: `failed(i, text)`
// is then called on the same thread with its text (current_exception_text).
// Should `failed` throw as well (memory exhausted), no further indices are
// handed out and the first such exception is thrown again here once every
// thread has been joined.
void parallel_for(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& body,
                  const std::function<void(std::size_t index, const std::string& text)>& failed);

// The process-wide runtime that the command dispatcher and the command bodies
// use.
Runtime& runtime();

// Shorthands on the process-wide runtime.
inline Result<void> spawn(std::function<void()> task) { return runtime().spawn(std::move(task)); }
template <class F>
std::invoke_result_t<F> run_blocking(F&& fn) {
  return runtime().run_blocking(std::forward<F>(fn));
}

// Runs `fn` on the GTK main loop (the default main context) as soon as the
// loop gets to it. Closures posted from one thread run in the order posted.
// An exception that leaves `fn` is written to standard error and the loop
// goes on with the next closure.
void post_to_main_loop(std::function<void()> fn);

}  // namespace launcher::tasks
