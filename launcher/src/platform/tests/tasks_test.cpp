#include "platform/tasks.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <system_error>
#include <vector>

#include "refused_threads.h"

namespace launcher::tasks {
namespace {

using namespace std::chrono_literals;

// Counts arrivals; `wait_all` is true once `expected` have arrived, false on
// time-out (a queued task would never arrive while the others wait).
class Rendezvous {
 public:
  explicit Rendezvous(int expected) : expected_(expected) {}
  bool arrive_and_wait(std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(mutex_);
    ++arrived_;
    cv_.notify_all();
    return cv_.wait_for(lock, limit, [&] { return arrived_ >= expected_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int expected_;
  int arrived_ = 0;
};

TEST(TaskRuntime, TasksRunSideBySideNeverQueued) {
  constexpr int kTasks = 12;
  Runtime runtime(2);
  Rendezvous all(kTasks);
  std::atomic<int> met{0};
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(runtime.spawn([&] {
      if (all.arrive_and_wait()) ++met;
    }));
  }
  while (runtime.running_tasks() > 0) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(met, kTasks);
}

TEST(TaskRuntime, BlockingPoolGrowsSoWaitingJobsDoNotStarve) {
  constexpr int kJobs = 6;
  Runtime runtime(kJobs);
  Rendezvous all(kJobs);
  std::vector<std::jthread> callers;
  std::atomic<int> met{0};
  for (int i = 0; i < kJobs; ++i) {
    callers.emplace_back([&] { met += runtime.run_blocking([&] { return all.arrive_and_wait() ? 1 : 0; }); });
  }
  callers.clear();
  EXPECT_EQ(met, kJobs);
}

TEST(TaskRuntime, RunBlockingAnswersTheResultOnAPoolThread) {
  Runtime runtime;
  auto caller = std::this_thread::get_id();
  auto [value, ran_on] = runtime.run_blocking([] { return std::pair(42, std::this_thread::get_id()); });
  EXPECT_EQ(value, 42);
  EXPECT_NE(ran_on, caller);
  bool ran = false;
  runtime.run_blocking([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(TaskRuntime, DestructionWaitsForRunningTasksAndQueuedJobs) {
  std::atomic<bool> task_done{false};
  std::atomic<int> jobs_done{0};
  {
    Runtime runtime(1);
    ASSERT_TRUE(runtime.spawn([&] {
      std::this_thread::sleep_for(100ms);
      task_done = true;
    }));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(runtime.submit_blocking([&] {
      std::this_thread::sleep_for(20ms);
      ++jobs_done;
    }));
  }
  EXPECT_TRUE(task_done);
  EXPECT_EQ(jobs_done, 3);
}

// Work that throws ends neither the process nor the pool: run_blocking throws
// the exception again to its caller, and a task or a queued job that throws
// leaves the runtime answering the next piece of work.
TEST(TaskRuntime, ExceptionsLeavingWorkEndNeitherTheProcessNorThePool) {
  Runtime runtime(1);
  EXPECT_THROW(runtime.run_blocking([]() -> int { throw std::bad_alloc(); }), std::bad_alloc);
  try {
    runtime.run_blocking([] { throw std::runtime_error("disk on fire"); });
    ADD_FAILURE() << "nothing was thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk on fire");
  }
  ASSERT_TRUE(runtime.submit_blocking([] { throw 42; }));
  ASSERT_TRUE(runtime.spawn([] { throw std::logic_error("task body"); }));
  // The one pool thread is still there and answers.
  EXPECT_EQ(runtime.run_blocking([] { return 7; }), 7);
  while (runtime.running_tasks() > 0) std::this_thread::sleep_for(5ms);
  std::atomic<bool> ran{false};
  ASSERT_TRUE(runtime.spawn([&] { ran = true; }));
  while (runtime.running_tasks() > 0) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ran);
}

// With no thread to spare (a pids or TasksMax limit), the work that needed one
// fails with the system's reason and is dropped: it never runs later, when a
// thread can be had again, and the runtime goes on. A job left queued by a
// failed start would run with the next job's thread, after its caller had
// been told it failed (a repack, then, without its folder's lock).
TEST(TaskRuntime, WorkWhoseThreadCannotStartFailsAndNeverRunsLater) {
  Runtime runtime(4);
  std::atomic<int> ran{0};
  {
    launcher::testing::RefusedThreads refused;
    auto spawned = runtime.spawn([&] { ++ran; });
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error().message, "Resource temporarily unavailable");
    EXPECT_EQ(runtime.running_tasks(), 0u);
    try {
      runtime.run_blocking([&] { ++ran; });
      ADD_FAILURE() << "nothing was thrown";
    } catch (const StartFailure& e) {
      EXPECT_STREQ(e.what(), "Failed to start a blocking worker thread: Resource temporarily unavailable");
    }
    EXPECT_EQ(refused.refused(), 2);
  }
  // Threads again: the next job and task run, and only they.
  EXPECT_EQ(runtime.run_blocking([&] { return ++ran; }), 1);
  ASSERT_TRUE(runtime.spawn([&] { ++ran; }));
  while (runtime.running_tasks() > 0) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ran, 2);
}

TEST(TaskRuntime, ThreadStartFailureTextIsTheSystemsReason) {
  try {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  } catch (...) {
    EXPECT_EQ(thread_start_failure_text(), "Resource temporarily unavailable");
  }
  try {
    throw std::bad_alloc();
  } catch (...) {
    EXPECT_EQ(thread_start_failure_text(), "std::bad_alloc");
  }
}

// Each index runs once, on as many threads as asked for (the calling one
// among them): four calls that wait for each other all meet.
TEST(ParallelFor, RunsEveryIndexOnceOnTheThreadsAskedFor) {
  struct Case {
    std::size_t count;
    std::size_t threads;
  };
  for (const Case c : {Case{0, 4}, Case{1, 4}, Case{4, 4}, Case{37, 4}, Case{5, 0}, Case{3, 64}}) {
    SCOPED_TRACE(::testing::Message() << c.count << " indices on " << c.threads << " threads");
    std::vector<std::atomic<int>> runs(c.count);
    parallel_for(
        c.count, c.threads, [&](std::size_t i) { ++runs[i]; },
        [](std::size_t i, const std::string& text) { ADD_FAILURE() << i << ": " << text; });
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(runs[i], 1) << "index " << i;
  }
  Rendezvous all_four(4);
  std::atomic<int> met{0};
  parallel_for(
      4, 4, [&](std::size_t) { met += all_four.arrive_and_wait() ? 1 : 0; },
      [](std::size_t, const std::string& text) { ADD_FAILURE() << text; });
  EXPECT_EQ(met, 4);
}

// Under a pids limit the pool does without the threads it cannot have: the
// work still completes, on the threads that did start and the calling one.
TEST(ParallelFor, CompletesEveryIndexWhenThreadsAreRefused) {
  for (const int allowed : {0, 1}) {
    SCOPED_TRACE(::testing::Message() << allowed << " thread(s) allowed");
    const auto caller = std::this_thread::get_id();
    std::mutex ids_mutex;
    std::set<std::thread::id> ids;
    std::vector<std::atomic<int>> runs(20);
    {
      launcher::testing::RefusedThreads refused(allowed);
      parallel_for(
          runs.size(), 8,
          [&](std::size_t i) {
            ++runs[i];
            std::lock_guard lock(ids_mutex);
            ids.insert(std::this_thread::get_id());
          },
          [](std::size_t i, const std::string& text) { ADD_FAILURE() << i << ": " << text; });
      EXPECT_GE(refused.refused(), 1);
    }
    for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i], 1) << "index " << i;
    EXPECT_LE(ids.size(), static_cast<std::size_t>(allowed) + 1);
    if (allowed == 0) {
      EXPECT_EQ(ids, std::set<std::thread::id>{caller});
    }
  }
}

// An exception ends only its own call: `failed` hears its index and text, on
// the thread it was thrown on, and every other index runs. An exception from
// `failed` itself stops the hand-out and comes back to the caller.
TEST(ParallelFor, ExceptionsReachFailedOrTheCaller) {
  std::mutex texts_mutex;
  std::map<std::size_t, std::string> texts;
  std::vector<std::atomic<int>> runs(6);
  std::vector<std::thread::id> ran_on(runs.size());
  std::atomic<bool> same_thread{true};
  parallel_for(
      runs.size(), 3,
      [&](std::size_t i) {
        ++runs[i];
        ran_on[i] = std::this_thread::get_id();
        if (i == 1) throw std::runtime_error("disk on fire");
        if (i == 4) throw 4;
      },
      [&](std::size_t i, const std::string& text) {
        if (ran_on[i] != std::this_thread::get_id()) same_thread = false;
        std::lock_guard lock(texts_mutex);
        texts[i] = text;
      });
  EXPECT_TRUE(same_thread);
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i], 1) << "index " << i;
  EXPECT_EQ(texts, (std::map<std::size_t, std::string>{{1, "disk on fire"}, {4, "unknown exception"}}));

  std::atomic<int> ran{0};
  EXPECT_THROW(parallel_for(
                   1000, 1,
                   [&](std::size_t i) {
                     ++ran;
                     if (i == 2) throw std::runtime_error("first");
                   },
                   [](std::size_t, const std::string&) { throw std::bad_alloc(); }),
               std::bad_alloc);
  EXPECT_EQ(ran, 3);  // nothing was handed out after the escape
}

TEST(TaskRuntime, CurrentExceptionTextNamesTheCause) {
  auto text_of = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      return current_exception_text();
    }
    return std::string("nothing thrown");
  };
  EXPECT_EQ(text_of([] { throw std::bad_alloc(); }), "std::bad_alloc");
  EXPECT_EQ(text_of([] { throw std::runtime_error("zip: short read"); }), "zip: short read");
  EXPECT_EQ(text_of([] { throw 3; }), "unknown exception");
}

TEST(MainLoopPosting, ClosuresRunOnTheLoopThreadInPostedOrder) {
  const auto loop_thread = std::this_thread::get_id();
  std::vector<int> order;
  bool all_on_loop_thread = true;
  std::atomic<int> ran{0};
  std::jthread poster([&] {
    for (int i = 0; i < 50; ++i) {
      post_to_main_loop([&, i] {
        order.push_back(i);
        all_on_loop_thread = all_on_loop_thread && std::this_thread::get_id() == loop_thread;
        ++ran;
      });
    }
  });
  poster.join();
  // Nothing runs until the loop iterates, not even on the posting thread.
  EXPECT_EQ(ran, 0);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (ran < 50 && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  ASSERT_EQ(ran, 50);
  EXPECT_TRUE(all_on_loop_thread);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

// A closure that throws is reported on standard error; the loop goes on with
// the closures posted after it.
TEST(MainLoopPosting, AThrowingClosureIsReportedAndTheLoopGoesOn) {
  std::atomic<bool> ran{false};
  ::testing::internal::CaptureStderr();
  post_to_main_loop([] { throw std::bad_alloc(); });
  post_to_main_loop([] { throw std::runtime_error("page is gone"); });
  post_to_main_loop([] { throw 5; });
  post_to_main_loop([&] { ran = true; });
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!ran && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  const std::string reported = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ran);
  EXPECT_EQ(reported,
            "A closure on the main loop failed: std::bad_alloc\n"
            "A closure on the main loop failed: page is gone\n"
            "A closure on the main loop failed: unknown exception\n");
}

}  // namespace
}  // namespace launcher::tasks
