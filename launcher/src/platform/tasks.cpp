#include "platform/tasks.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <system_error>
#include <vector>

#include "platform/file_ops.h"
#include "platform/sanitizer.h"

namespace launcher::tasks {

std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string thread_start_failure_text() {
  try {
    throw;
  } catch (const std::system_error& e) {
    return os_error_text(e.code());
  } catch (...) {
    return current_exception_text();
  }
}

namespace {

// Work that has nobody to answer to: an exception is reported, never allowed
// to end the process through std::terminate. The report allocates nothing,
// since the exception may be that memory ran out.
void run_unanswered(std::function<void()>& work, const char* what) noexcept {
  try {
    work();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s failed: %s\n", what, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s failed: unknown exception\n", what);
  }
}

}  // namespace

Runtime::Runtime(std::size_t max_blocking_threads)
    : max_blocking_threads_(max_blocking_threads == 0 ? 1 : max_blocking_threads) {}

Runtime::~Runtime() {
  // Tasks first: a task may still hand work to the blocking pool.
  std::list<TaskThread> tasks;
  {
    std::lock_guard lock(tasks_mutex_);
    tasks.swap(tasks_);
  }
  for (TaskThread& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
  // The pool threads see the stop request once the queue is empty.
  std::list<std::jthread> workers;
  {
    std::lock_guard lock(pool_mutex_);
    workers.swap(pool_threads_);
    for (std::jthread& w : workers) w.request_stop();
  }
  pool_wakeup_.notify_all();
  for (std::jthread& w : workers) w.join();
}

void Runtime::reap_finished_locked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished) {
      // The thread has left its body; joining it returns at once.
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<void> Runtime::spawn(std::function<void()> task) {
  std::lock_guard lock(tasks_mutex_);
  reap_finished_locked();
  TaskThread& slot = tasks_.emplace_back();
  try {
    slot.thread = std::jthread([this, &slot, task = std::move(task)]() mutable {
      run_unanswered(task, "A background task");
      task = nullptr;  // drop captured state before the slot is reaped
      std::lock_guard done(tasks_mutex_);
      slot.finished = true;
    });
  } catch (...) {
    // No thread runs for the slot: it must not count as a running task.
    tasks_.pop_back();
    return make_error(thread_start_failure_text());
  }
  return success();
}

std::size_t Runtime::running_tasks() const {
  std::lock_guard lock(tasks_mutex_);
  std::size_t n = 0;
  for (const TaskThread& t : tasks_) n += t.finished ? 0 : 1;
  return n;
}

Result<void> Runtime::submit_blocking(std::function<void()> job) {
  {
    std::lock_guard lock(pool_mutex_);
    // The thread the job needs comes first: a job queued without one would
    // wait for a busy thread, and run later than its caller gave up on it
    // (a repack then writes without its folder's lock). The new thread
    // waits for the pool's lock, so it finds the job queued.
    if (idle_workers_ < pool_queue_.size() + 1 && pool_threads_.size() < max_blocking_threads_) {
      try {
        pool_threads_.emplace_back([this](std::stop_token stop) { blocking_worker(stop); });
      } catch (...) {
        return make_error("Failed to start a blocking worker thread: " + thread_start_failure_text());
      }
    }
    pool_queue_.push_back(std::move(job));
  }
  pool_wakeup_.notify_one();
  return success();
}

void Runtime::blocking_worker(std::stop_token stop) {
  std::unique_lock lock(pool_mutex_);
  for (;;) {
    ++idle_workers_;
    bool have_job = pool_wakeup_.wait(lock, stop, [this] { return !pool_queue_.empty(); });
    --idle_workers_;
    if (!have_job) return;  // stop requested and nothing left to do
    std::function<void()> job = std::move(pool_queue_.front());
    pool_queue_.pop_front();
    lock.unlock();
    run_unanswered(job, "A blocking job");
    job = nullptr;
    lock.lock();
  }
}

void parallel_for(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& body,
                  const std::function<void(std::size_t index, const std::string& text)>& failed) {
  std::atomic<std::size_t> next{0};
  std::mutex escaped_mutex;
  std::exception_ptr escaped;
  auto worker = [&]() noexcept {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) {
      try {
        try {
          body(i);
        } catch (...) {
          failed(i, current_exception_text());
        }
      } catch (...) {
        next.store(count);  // hand out nothing more
        std::lock_guard lock(escaped_mutex);
        if (!escaped) escaped = std::current_exception();
      }
    }
  };
  const std::size_t wanted = std::min(std::max<std::size_t>(threads, 1), count);
  {
    std::vector<std::jthread> started;
    try {
      started.reserve(wanted > 0 ? wanted - 1 : 0);
      for (std::size_t t = 1; t < wanted; ++t) started.emplace_back(worker);
    } catch (...) {
      // Fewer threads than asked for: those started and this one do the rest.
    }
    worker();
  }
  if (escaped) std::rethrow_exception(escaped);
}

Runtime& runtime() {
  static Runtime instance;
  return instance;
}

void post_to_main_loop(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  // Everything this thread did before queuing is visible to the closure.
  sanitizer::release(boxed);
  // Always queued, never run in place: the closure must run on the thread that
  // runs the loop even when no loop iterates yet.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        sanitizer::acquire(data);
        // An exception must not unwind through the main loop's C frames.
        run_unanswered(*static_cast<std::function<void()>*>(data), "A closure on the main loop");
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace launcher::tasks
