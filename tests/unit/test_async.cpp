/*
 * Exercises a coroutine layer built on Boost.Asio: offloading to thread pools, spawned tasks and
 * their cancellation, a mutex, an event, time limits, the process loop and background threads.
 * Many tests follow one path: a private Loop, coroutines that write to captured locals, a bounded
 * run on the test thread, then the assertions. Since the loop runs on the test thread, those
 * locals need no locking. Tests that use the process loop share it instead, so each one stops it
 * before ending; otherwise the next could not start its own runner. An Ending records what a
 * completion callback received, and a LogCapture turns log output into lines that can be compared.
 */
#include "zrstudio/base/async.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace a = zrstudio::async;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using a::awaitable;

namespace {

// A private single-threaded loop per test. run() gives up after a bound, so a
// cancellation that fails to arrive shows as a failed assertion, not a hung test.
struct Loop {
  // The hint of 1 tells Asio that one thread runs this context. Other threads may still post to
  // it, as offloaded results do.
  asio::io_context io{1};
  void run() {
    io.run_for(5s);
    // A context that ran out of work stays stopped, and a later run would return at once with its
    // handlers untouched. Several tests run the same loop twice.
    io.restart();
  }
  // Runs handlers until pred() holds (bounded like run()).
  template <class P>
  void run_until(P pred) {
    // pred() is checked between handlers, and each turn waits at most 100ms for one, so a change
    // made on another thread is noticed even while the loop is idle.
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (!pred() && std::chrono::steady_clock::now() < limit) io.run_one_for(100ms);
    io.restart();
  }
  // Calls fn on the loop after `d`.
  template <class F>
  void after(std::chrono::milliseconds d, F fn) {
    // The handler holds the timer through the shared_ptr. A timer local to this function would be
    // destroyed on return, which aborts the wait, and fn would be skipped because ec is set.
    auto t = std::make_shared<asio::steady_timer>(io, d);
    t->async_wait([t, fn = std::move(fn)](boost::system::error_code ec) mutable {
      if (!ec) fn();
    });
  }
};

// How a task ended, as its completion callback saw it.
struct Ending {
  // A counter instead of a flag, so that a callback fired twice shows up as 2.
  int calls = 0;
  std::exception_ptr error;
  // The callback keeps a pointer to this Ending, so the object must stay in place until the task
  // has ended.
  a::Task::DoneCallback callback() {
    return [this](std::exception_ptr e) {
      ++calls;
      error = e;
    };
  }
};

// e must not be null, since rethrowing a null exception_ptr is undefined. An exception that does
// not derive from std::exception passes through to the caller.
std::string message_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
}

// Runs a coroutine lambda with its captures kept alive: the closure is moved into the
// frame of this coroutine, so the lambda's coroutine never reads a destroyed closure.
template <class F>
auto co(F f) -> std::invoke_result_t<F&> {
  // f is a by-value parameter and so lives in this coroutine's frame, which stays alive until the
  // inner coroutine has ended. It is called as an lvalue, hence F& in the return type. The same
  // line serves void, because co_return accepts a void expression. Locals captured by reference
  // must still outlive the run.
  co_return co_await f();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// offload

TEST(AsyncOffload, ResultsExceptionsAndThreads) {
  Loop l;
  int value = 0;
  std::unique_ptr<std::string> moved;
  bool void_ran = false;
  std::string thrown;
  std::thread::id loop_id, work_id, resumed_id;

  Ending end;
  a::spawn(l.io, co([&]() -> awaitable<void> {
    loop_id = std::this_thread::get_id();
    // The reference captures hold because the coroutine stays suspended here until the callable
    // has returned.
    value = co_await a::offload([&] {
      work_id = std::this_thread::get_id();
      return 42;
    });
    resumed_id = std::this_thread::get_id();
    // A move-only result compiles and arrives only if no step on the way back copies it.
    moved = co_await a::offload([] { return std::make_unique<std::string>("chuyển"); });
    co_await a::offload([&] { void_ran = true; });
    try {
      co_await a::offload([]() -> int { throw std::runtime_error("hỏng"); });
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
  }), end.callback());
  l.run();

  EXPECT_EQ(end.calls, 1);
  // The exception from the last offload was caught inside the body, so the task itself must count
  // as a normal end.
  EXPECT_EQ(end.error, nullptr);
  EXPECT_EQ(value, 42);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, "chuyển");
  EXPECT_TRUE(void_ran);
  EXPECT_EQ(thrown, "hỏng");
  EXPECT_NE(work_id, loop_id);     // the callable left the loop
  EXPECT_EQ(resumed_id, loop_id);  // and the coroutine came back to it
}

TEST(AsyncOffload, OwnsItsCallableAndReleasesItOnce) {
  Loop l;
  auto token = std::make_shared<std::string>("giữ");
  std::string seen;
  a::spawn(l.io, co([&]() -> awaitable<void> {
    // The awaitable may be made well before it is awaited: it owns the callable.
    auto op = a::offload([token] { return *token + "!"; });
    // Suspending here separates making the operation from awaiting it. The lambda temporary is
    // long gone by the await, so an operation that merely referred to it would read a destroyed
    // capture.
    co_await a::sleep_for(1ms);
    seen = co_await std::move(op);
  }));
  l.run();
  EXPECT_EQ(seen, "giữ!");
  EXPECT_EQ(token.use_count(), 1);  // every copy of the capture is gone, none freed twice
}

TEST(AsyncOffload, RunsOnTheGivenPool) {
  Loop l;
  asio::thread_pool pool(1);
  std::promise<std::thread::id> pool_thread;
  // With one thread in the pool, a single job is enough to learn the id that the offloaded
  // callable must report later.
  asio::post(pool, [&] { pool_thread.set_value(std::this_thread::get_id()); });
  const auto pool_id = pool_thread.get_future().get();
  std::thread::id seen;
  a::spawn(l.io, co([&]() -> awaitable<void> {
    seen = co_await a::offload(pool, [] { return std::this_thread::get_id(); });
  }));
  l.run();
  EXPECT_EQ(seen, pool_id);
}

TEST(AsyncOffload, CancelResumesAtOnceWhileTheCallableFinishesOnItsPool) {
  Loop l;
  asio::thread_pool pool(1);
  std::promise<void> release;
  // The callable gets its own copies of this future and of the shared flag below, because it
  // outlives the coroutine that offloaded it.
  auto released = release.get_future().share();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  bool resumed_while_blocked = false;
  bool resumed_twice = false;
  int resumptions = 0;

  Ending end;
  auto task = a::spawn(l.io, co([&]() -> awaitable<void> {
    try {
      auto op = a::offload(pool, [released, finished] {
        // Holds the pool thread until the test sets the promise, so the cancel is certain to
        // arrive while the callable is still running.
        released.wait();
        *finished = true;
        return 7;
      });
      co_await std::move(op);
    } catch (...) {
      ++resumptions;
      // Read at the moment of resumption. It is true only if the coroutine came back without
      // waiting for the callable.
      resumed_while_blocked = !*finished;
      // Rethrown so that the task ends as cancelled, which the check on end.error relies on.
      throw;
    }
    ++resumptions;
  }), end.callback());
  l.after(20ms, [&] { task.cancel(); });
  l.run_until([&] { return task.done(); });  // the pool still holds the callable
  EXPECT_TRUE(task.done());
  EXPECT_TRUE(resumed_while_blocked);
  EXPECT_FALSE(*finished);

  // The order matters: release the callable, wait until the pool has finished it, then run the
  // loop. By that time the late result has been produced, so this run would expose a second
  // resumption.
  release.set_value();
  pool.wait();
  l.run();  // the late result arrives and must be dropped, not resume anything
  EXPECT_TRUE(*finished);
  EXPECT_EQ(resumptions, 1);
  EXPECT_FALSE(resumed_twice);
  EXPECT_EQ(end.calls, 1);
  EXPECT_TRUE(a::is_cancellation(end.error));
}

// ---------------------------------------------------------------------------------------
// The process loop and run_on_loop

TEST(AsyncLoop, RunOnLoopFromAnotherThread) {
  ASSERT_TRUE(a::start_loop_thread());
  EXPECT_FALSE(a::start_loop_thread());  // one loop thread only
  EXPECT_FALSE(a::on_loop());

  // The callable is evaluated on the loop thread, so on_loop() gives true here, although the same
  // call from this thread was false just above.
  EXPECT_EQ(a::run_on_loop([] { return a::on_loop() ? 1 : 0; }), 1);

  // A coroutine: the caller waits for its end.
  auto text = a::run_on_loop([]() -> awaitable<std::string> {
    // Forces a real suspension, so the caller has to wait for the coroutine's end and not merely
    // for its first return to the loop.
    co_await a::sleep_for(5ms);
    co_return std::string(a::on_loop() ? "trên vòng lặp" : "ngoài");
  });
  EXPECT_EQ(text, "trên vòng lặp");

  // Move-only results through both forms.
  auto p = a::run_on_loop([] { return std::make_unique<int>(3); });
  EXPECT_EQ(*p, 3);
  auto q = a::run_on_loop([]() -> awaitable<std::unique_ptr<int>> { co_return std::make_unique<int>(4); });
  EXPECT_EQ(*q, 4);

  // Exceptions reach the caller, from plain callables and from coroutines.
  EXPECT_THROW(a::run_on_loop([]() -> int { throw std::invalid_argument("x"); }), std::invalid_argument);
  // The throw comes after a suspension, so the exception has to travel from a resumed coroutine to
  // the blocked caller.
  EXPECT_THROW(a::run_on_loop([]() -> awaitable<void> {
                 co_await a::sleep_for(1ms);
                 throw std::out_of_range("y");
               }),
               std::out_of_range);

  // On the loop thread itself it refuses instead of waiting on itself.
  auto inner = a::post_to_loop([] {
    try {
      a::run_on_loop([] { return 0; });
    } catch (const std::logic_error&) {
      return std::string("logic_error");
    }
    return std::string("ran");
  });
  EXPECT_EQ(inner.get(), "logic_error");

  // Many threads at once: every call gets its own answer.
  std::vector<std::thread> threads;
  // Atomic because eight threads add to it at the same time.
  std::atomic<int> sum{0};
  for (int i = 1; i <= 8; ++i)
    threads.emplace_back([i, &sum] { sum += a::run_on_loop([i] { return i; }); });
  for (auto& t : threads) t.join();
  // 1 + 2 + ... + 8 = 36, so a missing answer would make the sum smaller.
  EXPECT_EQ(sum, 36);

  EXPECT_TRUE(a::stop_loop_thread(2000ms));
  EXPECT_TRUE(a::stop_loop_thread(2000ms));  // nothing left to stop

  // The loop can be started again after a stop.
  ASSERT_TRUE(a::start_loop_thread());
  EXPECT_EQ(a::run_on_loop([] { return 5; }), 5);

  // A loop thread that does not end within the wait is left behind, not waited for.
  std::promise<void> busy, done;
  asio::post(a::loop(), [&] {
    busy.set_value();
    std::this_thread::sleep_for(100ms);
    done.set_value();
  });
  // Makes sure the handler is already occupying the loop thread. Its 100ms sleep then outlasts the
  // 10ms that the stop is willing to wait.
  busy.get_future().wait();
  EXPECT_FALSE(a::stop_loop_thread(10ms));
  EXPECT_FALSE(a::start_loop_thread());  // the old thread is still inside run()
  done.get_future().wait();
  bool restarted = false;
  // done is set from inside the handler, so the old thread may still be on its way out of the
  // loop. Starting is therefore retried, up to 2000 times with 1ms between attempts, until that
  // thread has left.
  for (int i = 0; i < 2000 && !restarted; ++i) {
    restarted = a::start_loop_thread();
    if (!restarted) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(restarted);
  EXPECT_EQ(a::run_on_loop([] { return 6; }), 6);
  EXPECT_TRUE(a::stop_loop_thread(2000ms));
}

// The loop belongs to one thread: a second runner would run its handlers side by side.
TEST(AsyncLoop, NeverRunsOnTwoThreadsAtOnce) {
  ASSERT_TRUE(a::start_loop_thread());
  EXPECT_THROW(a::run_loop(), std::logic_error);
  EXPECT_TRUE(a::stop_loop_thread(2000ms));

  std::thread runner([] { a::run_loop(); });
  // An answer proves that runner has entered run_loop(). The two checks that follow need this,
  // since without an active runner neither refusal would be due.
  EXPECT_EQ(a::run_on_loop([] { return 7; }), 7);  // run_loop() is serving
  EXPECT_FALSE(a::start_loop_thread());
  std::thread second([] { EXPECT_THROW(a::run_loop(), std::logic_error); });
  second.join();
  a::stop_loop();
  // The loop is free for a new runner only after run_loop() has returned, so the join must come
  // before the next start.
  runner.join();
  // Once it has ended, a loop thread may take over.
  ASSERT_TRUE(a::start_loop_thread());
  EXPECT_EQ(a::run_on_loop([] { return 8; }), 8);
  EXPECT_TRUE(a::stop_loop_thread(2000ms));
}

TEST(AsyncLoop, TaskOnTheProcessLoopCancelledFromAnotherThread) {
  ASSERT_TRUE(a::start_loop_thread());
  std::promise<std::exception_ptr> ended;
  // No co() wrapper is needed because the lambda captures nothing, so its coroutine has no closure
  // to read after the temporary is gone.
  auto task = a::spawn([]() -> awaitable<void> { co_await a::sleep_for(10s); }(),
                       [&](std::exception_ptr e) { ended.set_value(e); });
  auto f = ended.get_future();
  // Getting a timeout shows the task is still asleep, so the ending seen later comes from the
  // cancel.
  EXPECT_EQ(f.wait_for(20ms), std::future_status::timeout);
  task.cancel();  // from this (non-loop) thread: posted to the loop
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(a::is_cancellation(f.get()));
  // Checked straight after the callback delivered its value, so the task has to be marked as done
  // before its callback runs.
  EXPECT_TRUE(task.done());
  EXPECT_TRUE(task.cancel_requested());
  EXPECT_TRUE(a::stop_loop_thread(2000ms));
}

// ---------------------------------------------------------------------------------------
// Task: endings, cancellation, shielding

TEST(AsyncTask, CompletionCallbackRunsOnceForEachEnding) {
  // Error and cancellation are expected separately because a cancellation also arrives as an
  // exception: the "cancelled" row never throws by itself, yet expects both to be true.
  struct Case {
    const char* name;
    bool throws;
    bool cancel;
    bool expect_error;
    bool expect_cancellation;
  };
  const Case cases[] = {
      {"normal end", false, false, false, false},
      {"exception", true, false, true, false},
      {"cancelled", false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop l;
    Ending end;
    bool joined = false;
    auto task = a::spawn(l.io, co([&c]() -> awaitable<void> {
      // The 10s sleep exceeds the 5s bound of run(), so the cancelled case can finish in time only
      // if the cancel really interrupts it.
      co_await a::sleep_for(c.cancel ? 10s : 1ms);
      if (c.throws) throw std::runtime_error("lỗi tác vụ");
    }), end.callback());
    // Another coroutine waiting for the task's end wakes up after the callback.
    a::spawn(l.io, co([&]() -> awaitable<void> {
      co_await task.join();
      // Stores whether the callback had already been counted when join() returned. It must be true
      // in all three cases, so join() has to return normally even when the task failed.
      joined = end.calls == 1;
    }));
    if (c.cancel) l.after(10ms, [&] { task.cancel(); });
    EXPECT_FALSE(task.done());
    l.run();
    EXPECT_TRUE(task.done());
    EXPECT_TRUE(joined);
    EXPECT_EQ(end.calls, 1);
    EXPECT_EQ(end.error != nullptr, c.expect_error);
    EXPECT_EQ(task.error() != nullptr, c.expect_error);
    EXPECT_EQ(a::is_cancellation(end.error), c.expect_cancellation);
    if (c.throws) {
      EXPECT_EQ(message_of(end.error), "lỗi tác vụ");
    }
    // Cancelling an ended task is harmless and changes nothing.
    task.cancel();
    // Runs whatever the late cancel may have posted, so a second callback would be counted before
    // the next check.
    l.run();
    EXPECT_EQ(end.calls, 1);
  }
}

TEST(AsyncTask, BodyStartsAfterSpawnReturnsAndNotAtAllWhenCancelledFirst) {
  Loop l;
  std::vector<std::string> steps;
  Ending end, cancelled_end;
  l.after(1ms, [&] {  // spawn from the loop thread itself
    // The returned handle is dropped, yet the body is expected to run: a task does not depend on
    // its handle. A spawn that started the body inline would record "body" before "spawn
    // returned".
    a::spawn(l.io, co([&]() -> awaitable<void> {
      steps.push_back("body");
      co_return;
    }), end.callback());
    steps.push_back("spawn returned");
    auto t = a::spawn(l.io, co([&]() -> awaitable<void> {
      steps.push_back("cancelled body ran");
      co_return;
    }), cancelled_end.callback());
    // Still inside the same handler, so the loop had no chance to start the body. The task must
    // then end without running it, while its callback still receives the cancellation.
    t.cancel();
  });
  l.run();
  EXPECT_EQ(steps, (std::vector<std::string>{"spawn returned", "body"}));
  EXPECT_EQ(end.calls, 1);
  EXPECT_EQ(end.error, nullptr);
  EXPECT_EQ(cancelled_end.calls, 1);
  EXPECT_TRUE(a::is_cancellation(cancelled_end.error));
}

TEST(AsyncTask, CancellationStaysAfterBeingCaught) {
  Loop l;
  Ending end;
  bool caught = false;
  bool later_await_threw = false;
  auto task = a::spawn(l.io, co([&]() -> awaitable<void> {
    try {
      co_await a::sleep_for(10s);
    } catch (const boost::system::system_error& e) {
      caught = a::is_cancellation(e);
    }
    // Swallowing the cancellation does not let the coroutine carry on awaiting.
    try {
      // Throws again although the cancellation was caught above. Were the request forgotten after
      // one throw, this sleep would succeed and the task would end normally.
      co_await a::sleep_for(1ms);
    } catch (const std::exception& e) {
      later_await_threw = a::is_cancellation(e);
      throw;
    }
  }), end.callback());
  l.after(10ms, [&] { task.cancel(); });
  l.run();
  EXPECT_TRUE(caught);
  EXPECT_TRUE(later_await_threw);
  EXPECT_TRUE(a::is_cancellation(end.error));
}

TEST(AsyncTask, CancelAbortsSleepPromptly) {
  Loop l;
  Ending end;
  auto task = a::spawn(l.io, []() -> awaitable<void> { co_await a::sleep_for(30s); }(), end.callback());
  l.after(10ms, [&] { task.cancel(); });
  const auto t0 = std::chrono::steady_clock::now();
  l.run();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);  // far below the sleep, within run()'s bound
  EXPECT_TRUE(task.done());
  EXPECT_TRUE(a::is_cancellation(end.error));
}

TEST(AsyncTask, ShieldLetsCleanUpAwaitThroughRepeatedCancels) {
  Loop l;
  Ending end;
  std::vector<std::string> steps;
  // Declared before the spawn because the body refers to it. The assignment is complete by the
  // time the body runs, since a body does not start until the loop does.
  a::Task task;
  task = a::spawn(l.io, co([&]() -> awaitable<void> {
    std::exception_ptr failure;
    try {
      co_await a::sleep_for(10s);
    } catch (...) {
      // Saved for later because co_await is not allowed inside a catch handler. The clean-up has
      // to follow the handler and then rethrow.
      failure = std::current_exception();
    }
    steps.push_back(a::is_cancellation(failure) ? "cancelled" : "other");
    // From here on, awaits ignore both the cancellation already received and the one requested on
    // the next line. Without the shield the following sleep would throw at once and the clean-up
    // would stop there.
    co_await a::shield();
    task.cancel();  // a second cancel during the clean-up
    co_await a::sleep_for(20ms);
    steps.push_back("cleanup awaited");
    co_await a::offload([] { return 1; });
    steps.push_back("cleanup offloaded");
    // Restores the original outcome, so the task is still reported as cancelled after its
    // clean-up.
    if (failure) std::rethrow_exception(failure);
  }), end.callback());
  l.after(10ms, [&] { task.cancel(); });
  l.run();
  EXPECT_EQ(steps, (std::vector<std::string>{"cancelled", "cleanup awaited", "cleanup offloaded"}));
  EXPECT_EQ(end.calls, 1);
  EXPECT_TRUE(a::is_cancellation(end.error));
}

TEST(AsyncTask, ShieldedOperationRunsToItsEndAndTheCancelIsKept) {
  Loop l;
  Ending end;
  std::vector<std::string> steps;
  a::Task task;
  task = a::spawn(l.io, co([&]() -> awaitable<void> {
    // Both cancels are aimed at the outer task from within the operation it awaits. The two 10ms
    // sleeps still complete and v becomes 9; the request takes effect only at the outer
    // coroutine's next await.
    int v = co_await a::shielded(co([&]() -> awaitable<int> {
      // The caller is cancelled twice while this runs.
      task.cancel();
      co_await a::sleep_for(10ms);
      task.cancel();
      co_await a::sleep_for(10ms);
      steps.push_back("inner done");
      co_return 9;
    }));
    steps.push_back("got " + std::to_string(v));
    co_await a::sleep_for(1ms);  // the kept cancellation surfaces here
    steps.push_back("not reached");
  }), end.callback());
  l.run();
  EXPECT_EQ(steps, (std::vector<std::string>{"inner done", "got 9"}));
  EXPECT_TRUE(a::is_cancellation(end.error));

  // A shielded operation's own exception reaches the caller.
  Loop l2;
  std::string caught;
  a::spawn(l2.io, co([&]() -> awaitable<void> {
    try {
      co_await a::shielded([]() -> awaitable<void> {
        co_await a::sleep_for(1ms);
        throw std::runtime_error("dọn dẹp lỗi");
      }());
    } catch (const std::runtime_error& e) {
      // Nothing was cancelled here, so the exception must arrive with its own type and message.
      caught = e.what();
    }
  }));
  l2.run();
  EXPECT_EQ(caught, "dọn dẹp lỗi");
}

// ---------------------------------------------------------------------------------------
// AsyncMutex

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrderAndACancelledWaiterLeavesTheQueue) {
  Loop l;
  a::AsyncMutex m;
  std::vector<int> order;
  std::vector<a::Task> waiters;
  Ending cancelled_end;

  // Bodies start in spawn order, so the holder locks first and 1..5 queue behind it.
  a::spawn(l.io, co([&]() -> awaitable<void> {
    auto g = co_await m.lock();
    order.push_back(0);
    while (m.waiting() < 5) co_await a::sleep_for(1ms);
    // Index 2 is the task spawned with i == 3. The vector is already full, because it is filled
    // before the loop runs any of these bodies.
    waiters[2].cancel();  // waiter 3, still queued
    co_await a::sleep_for(1ms);
    // Five were queued and one was cancelled, leaving four. The 1ms sleep gave the cancelled
    // waiter time to leave.
    EXPECT_EQ(m.waiting(), 4u);
  }));
  for (int i = 1; i <= 5; ++i) {
    // i is captured by value: the bodies run after the for loop has ended, when a reference to i
    // would dangle.
    waiters.push_back(a::spawn(l.io, co([&, i]() -> awaitable<void> {
      auto g = co_await m.lock();
      order.push_back(i);
      co_await a::sleep_for(1ms);  // hold it across an await
    }), i == 3 ? cancelled_end.callback() : a::Task::DoneCallback{}));
  }
  l.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 4, 5}));
  EXPECT_TRUE(a::is_cancellation(cancelled_end.error));
  EXPECT_FALSE(m.locked());
  EXPECT_EQ(m.waiting(), 0u);
  // The guard in the returned optional is a temporary, so the lock is released again at the end of
  // this statement.
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, LockHandedToAWaiterCancelledBeforeItResumesIsNotLost) {
  Loop l;
  a::AsyncMutex m;
  std::vector<int> order;
  a::Task first;
  // Taken outside any coroutine, so the test decides exactly when the lock is handed on.
  auto holder = m.try_lock();
  ASSERT_TRUE(holder);
  EXPECT_FALSE(m.try_lock());  // already held

  first = a::spawn(l.io, co([&]() -> awaitable<void> {
    auto g = co_await m.lock();
    order.push_back(1);
    co_await a::sleep_for(1ms);  // cancelled: throws, the guard releases on unwinding
    order.push_back(99);
  }));
  a::spawn(l.io, co([&]() -> awaitable<void> {
    // Lets `first` join the queue ahead of this coroutine. Both are waiting well before the 10ms
    // handler unlocks.
    co_await a::sleep_for(2ms);
    auto g = co_await m.lock();
    order.push_back(2);
  }));
  l.after(10ms, [&] {
    holder->unlock();  // hands the lock to `first`...
    first.cancel();    // ...which is cancelled before it could resume
  });
  l.run();
  // `first` still gets the lock and records 1, then its sleep throws and unwinding releases the
  // guard. That passes the lock to the second coroutine, which records 2. If the handover were
  // lost, the second would wait forever and the result would be {1}.
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(m.locked());
}

TEST(AsyncMutex, GuardMovesAndEarlyUnlock) {
  Loop l;
  a::AsyncMutex m;
  bool second = false;
  a::spawn(l.io, co([&]() -> awaitable<void> {
    auto g = co_await m.lock();
    // Ownership moves with the guard, leaving g empty. After the early unlock `moved` is empty
    // too, so at scope end only `again` has a lock to release.
    a::AsyncMutex::Guard moved = std::move(g);
    EXPECT_FALSE(g.owns_lock());
    EXPECT_TRUE(moved.owns_lock());
    moved.unlock();
    EXPECT_FALSE(m.locked());
    auto again = co_await m.lock();  // would hang if the move had double-owned it
    second = true;
  }));
  l.run();
  EXPECT_TRUE(second);
  EXPECT_FALSE(m.locked());
}

// ---------------------------------------------------------------------------------------
// AsyncEvent

TEST(AsyncEvent, SetWakesAllWaitersClearSuspendsAgainCancelLeavesOthers) {
  Loop l;
  a::AsyncEvent ev;
  std::vector<std::string> woke;
  Ending cancelled_end;
  // Used without co() because this closure is a named local that outlives every run below. The
  // name is taken by value, so each coroutine frame keeps its own copy.
  auto waiter = [&](std::string name) -> awaitable<void> {
    co_await ev.wait();
    woke.push_back(name);
  };
  a::spawn(l.io, waiter("a"));
  auto b = a::spawn(l.io, waiter("b"), cancelled_end.callback());
  a::spawn(l.io, waiter("c"));
  // Spawned last, so it starts once a, b and c are all waiting.
  a::spawn(l.io, co([&]() -> awaitable<void> {
    b.cancel();
    // Gives b time to end. The checks after it show that cancelling b woke neither a nor c and did
    // not set the event.
    co_await a::sleep_for(2ms);
    EXPECT_TRUE(b.done());
    EXPECT_TRUE(woke.empty());
    EXPECT_FALSE(ev.is_set());
    ev.set();
  }));
  l.run();
  // The waiters wake in the order in which they began to wait, and the cancelled b is absent.
  EXPECT_EQ(woke, (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(a::is_cancellation(cancelled_end.error));

  // Already set: returns at once.
  EXPECT_TRUE(ev.is_set());
  a::spawn(l.io, waiter("d"));
  l.run();
  // The event stayed set after waking a and c, so d passes through with no further set().
  EXPECT_EQ(woke.back(), "d");

  // Cleared: suspends until the next set.
  ev.clear();
  a::spawn(l.io, waiter("e"));
  l.after(10ms, [&] {
    // After 10ms the last name is still "d", which shows that e is suspended on the cleared event.
    EXPECT_EQ(woke.back(), "d");
    ev.set();
  });
  l.run();
  EXPECT_EQ(woke.back(), "e");
}

// ---------------------------------------------------------------------------------------
// Time limits

TEST(AsyncTimeout, WithinTheLimitReturnsTheValueOrTheOperationsOwnError) {
  Loop l;
  std::unique_ptr<int> value;
  std::string error;
  a::spawn(l.io, co([&]() -> awaitable<void> {
    // The result is move-only, so the time limit must hand it through without copying.
    value = co_await a::with_timeout(
        []() -> awaitable<std::unique_ptr<int>> {
          co_await a::sleep_for(5ms);
          co_return std::make_unique<int>(11);
        }(),
        2s);
    try {
      co_await a::with_timeout(
          []() -> awaitable<void> {
            co_await a::sleep_for(1ms);
            throw std::runtime_error("riêng");
          }(),
          2s);
    } catch (const a::TimeoutError&) {
      // This handler has to stand before the next one: TimeoutError derives from
      // std::runtime_error, and the more general handler would otherwise take it and hide the
      // difference.
      error = "timeout";
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  }));
  l.run();
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 11);
  EXPECT_EQ(error, "riêng");
}

TEST(AsyncTimeout, PastTheLimitCancelsTheOperationAwaitsItsEndAndThrows) {
  Loop l;
  std::vector<std::string> steps;
  a::spawn(l.io, co([&]() -> awaitable<void> {
    try {
      co_await a::with_timeout(
          co([&]() -> awaitable<int> {
            try {
              co_await a::sleep_for(10s);
            } catch (...) {
              // Recorded before "timeout" in the expected list, which shows that the operation is
              // cancelled and has fully unwound before TimeoutError reaches the caller.
              steps.push_back("inner cancelled");
              throw;
            }
            co_return 1;
          }),
          20ms);
      steps.push_back("no timeout");
    } catch (const a::TimeoutError& e) {
      steps.push_back("timeout");
    }
    // An offloaded call is abandoned promptly too.
    try {
      // The callable cannot be interrupted and sleeps for 150ms, while the limit is 10ms. The
      // awaiter gets its timeout and the callable finishes by itself; it captures nothing, so it
      // may outlast this coroutine.
      co_await a::with_timeout(a::offload([] {
                                 std::this_thread::sleep_for(150ms);
                                 return 2;
                               }),
                               10ms);
    } catch (const a::TimeoutError&) {
      steps.push_back("offload timeout");
    }
  }));
  l.run();
  EXPECT_EQ(steps, (std::vector<std::string>{"inner cancelled", "timeout", "offload timeout"}));
  // Code that catches std::runtime_error therefore handles a timeout as well.
  static_assert(std::is_base_of_v<std::runtime_error, a::TimeoutError>);
}

TEST(AsyncTimeout, CancellingTheCallerCancelsTheOperation) {
  Loop l;
  Ending end;
  std::vector<std::string> steps;
  auto task = a::spawn(l.io, co([&]() -> awaitable<void> {
    co_await a::with_timeout(
        co([&]() -> awaitable<void> {
          try {
            co_await a::sleep_for(10s);
          } catch (...) {
            steps.push_back("inner cancelled");
            throw;
          }
        }),
        5s);
    steps.push_back("not reached");
  }), end.callback());
  l.after(10ms, [&] { task.cancel(); });
  l.run();
  EXPECT_EQ(steps, (std::vector<std::string>{"inner cancelled"}));
  // The cancel at 10ms comes long before the 5s limit, so the caller must end as cancelled and not
  // with a TimeoutError.
  EXPECT_TRUE(a::is_cancellation(end.error));
}

TEST(AsyncTime, ScaleShortensNamedWaits) {
  constexpr auto POLL_INTERVAL = std::chrono::seconds(4);
  EXPECT_EQ(a::scaled(POLL_INTERVAL), std::chrono::steady_clock::duration(4s));
  a::set_time_scale(0.01);
  // 4s * 0.01 = 40ms.
  EXPECT_EQ(a::scaled(POLL_INTERVAL), std::chrono::steady_clock::duration(40ms));
  // This also puts the scale back to 1.0, so the tests that follow run with real durations.
  a::set_time_scale(0);  // nonsense is ignored: back to real durations
  EXPECT_EQ(a::time_scale(), 1.0);
  EXPECT_EQ(a::scaled(POLL_INTERVAL), std::chrono::steady_clock::duration(4s));
}

// ---------------------------------------------------------------------------------------
// Edges: exceptions that end a loop handler, a pool job, a detached coroutine or a thread

namespace {

// The default logger replaced by one that keeps every line, for as long as it lives.
struct LogCapture {
  // Must be declared before the sink, which is built on *text and writes into it. Reverse
  // destruction order also lets go of the sink first.
  std::shared_ptr<std::ostringstream> text = std::make_shared<std::ostringstream>();
  // Initialised before the constructor body replaces the default logger, so it holds the one that
  // the destructor puts back.
  std::shared_ptr<spdlog::logger> before = spdlog::default_logger();
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*text);
  LogCapture() {
    auto l = std::make_shared<spdlog::logger>("capture", sink);
    // Level and message only. A time or thread id in the lines would make exact comparison
    // impossible.
    l->set_pattern("%l %v");
    spdlog::set_default_logger(l);
  }
  ~LogCapture() { spdlog::set_default_logger(before); }
  std::vector<std::string> lines() const {
    sink->flush();
    std::vector<std::string> out;
    std::istringstream in(text->str());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Waits (bounded) until `n` lines are there.
  std::vector<std::string> wait_lines(std::size_t n) const {
    // Up to 500 pauses of 2ms, about one second. On expiry the lines found so far are returned, so
    // the caller must check how many there are.
    for (int i = 0; i < 500 && lines().size() < n; ++i) std::this_thread::sleep_for(2ms);
    return lines();
  }
};

// Slips past any handler for std::exception, so the tests using it pass only if the code under
// test has a catch-all path too.
struct NotAStdException {};

}  // namespace

TEST(AsyncEdges, AHandlerThatThrowsOnTheLoopIsOneLineAndTheLoopGoesOn) {
  LogCapture log;
  ASSERT_TRUE(a::start_loop_thread());
  asio::post(a::loop(), [] { throw std::runtime_error("hỏng giữa chừng"); });
  // Queued behind the throwing handler, so an answer means that handler has already run and the
  // loop survived it.
  auto after = a::post_to_loop([] { return 7; });
  ASSERT_EQ(after.wait_for(5s), std::future_status::ready) << "the loop ended with the handler's exception";
  EXPECT_EQ(after.get(), 7);

  asio::post(a::loop(), [] { throw NotAStdException{}; });
  auto again = a::post_to_loop([] { return 8; });
  ASSERT_EQ(again.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(again.get(), 8);
  // Stopping the loop thread before reading the log means every handler has finished, and it frees
  // the loop for the next test.
  EXPECT_TRUE(a::stop_loop_thread(2000ms));

  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "error a handler of the event loop ended by an exception: hỏng giữa chừng",
                             "error a handler of the event loop ended by an exception: an exception that is not a "
                             "std::exception"}));
}

TEST(AsyncEdges, TheProgramsOwnLoopRunGoesOnAfterAHandlerThrows) {
  LogCapture log;
  std::thread runner([] { a::run_loop(); });
  // This may be posted before runner has entered run_loop(). The handler then waits in the loop's
  // queue until it is served.
  asio::post(a::loop(), [] { throw NotAStdException{}; });
  auto after = a::post_to_loop([] { return 3; });
  ASSERT_EQ(after.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(after.get(), 3);
  a::stop_loop();
  runner.join();
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(AsyncEdges, APoolJobThatThrowsIsOneLineAndThePoolGoesOn) {
  LogCapture log;
  // A single thread takes the jobs in order, so the third job's value shows that both throwing
  // jobs have ended without taking the thread with them.
  asio::thread_pool pool(1);
  a::post_guarded(pool, "a test job", [] { throw NotAStdException{}; });
  a::post_guarded(pool, "a test job", [] { throw std::length_error("quá dài"); });
  std::promise<int> later;
  a::post_guarded(pool, "a test job", [&later] { later.set_value(5); });
  auto f = later.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), 5);
  pool.join();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "error a test job ended by an exception: an exception that is not a std::exception",
                             "error a test job ended by an exception: quá dài"}));
}

TEST(AsyncEdges, ADetachedCoroutineEndedByAnExceptionIsOneLineAndTheLoopGoesOn) {
  LogCapture log;
  Loop l;
  int ran = 0;
  // Ended by an exception: reported under its name.
  a::spawn_detached(l.io.get_executor(), co([&]() -> awaitable<void> {
    co_await a::sleep_for(1ms);
    ++ran;
    throw std::runtime_error("lỗi trong coroutine");
  }), "the test's coroutine");
  a::spawn_detached(l.io.get_executor(), co([&]() -> awaitable<int> {
    ++ran;
    throw NotAStdException{};
    // Never reached, but needed: without a co_return or co_await in its body the lambda would be
    // an ordinary function, and the exception would leave the call itself and not a coroutine.
    co_return 1;
  }), "the test's second coroutine");
  // Ended normally, with a value, or by a cancellation: nothing to say.
  a::spawn_detached(l.io.get_executor(), co([&]() -> awaitable<void> {
    ++ran;
    co_return;
  }), "quiet");
  a::spawn_detached(l.io.get_executor(), co([&]() -> awaitable<std::string> {
    ++ran;
    co_return std::string("x");
  }), "quiet");
  a::spawn_detached(l.io.get_executor(), co([&]() -> awaitable<void> {
    ++ran;
    // Ends the coroutine with a cancellation, which is treated as an ordinary ending and leaves no
    // line in the log.
    a::throw_cancelled();
    co_return;
  }), "quiet");
  l.run();
  EXPECT_EQ(ran, 5);
  // The loop still takes work.
  bool later = false;
  asio::post(l.io, [&] { later = true; });
  l.run();
  EXPECT_TRUE(later);
  auto lines = log.lines();
  std::sort(lines.begin(), lines.end());  // the coroutines end in any order
  // Five coroutines ran but exactly two lines are expected, so the value, the plain end and the
  // cancellation were all silent.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "error the test's coroutine ended by an exception: lỗi trong coroutine",
                       "error the test's second coroutine ended by an exception: an exception that is not a "
                       "std::exception"}));
}

TEST(AsyncEdges, AnOffloadedCallableThatThrowsANonStdExceptionReachesTheAwaiter) {
  Loop l;
  asio::thread_pool pool(1);
  bool caught = false;
  auto task = a::spawn(l.io, co([&]() -> awaitable<void> {
    try {
      auto op = a::offload(pool, []() -> int { throw NotAStdException{}; });
      co_await std::move(op);
    } catch (const NotAStdException&) {
      // Reached only if the exception crosses from the pool thread with its original type, not
      // wrapped or translated into a standard one.
      caught = true;
    }
  }));
  l.run_until([&] { return task.done(); });
  EXPECT_TRUE(caught);
  pool.join();
}

// ---------------------------------------------------------------------------------------
// Background threads

TEST(AsyncBackground, StopAndJoinStopsEveryThreadReportsWhatOneThrowsAndRefusesNewOnes) {
  LogCapture log;
  a::Background group;
  std::atomic<int> stopped{0};
  std::promise<void> all_started;
  std::atomic<int> started{0};
  for (int i = 0; i < 3; ++i)
    group.start("a waiting thread", [&](std::stop_token stop) {
      // The atomic increments yield 1, 2 and 3, so exactly one thread sets the promise. A second
      // set_value() would throw.
      if (++started == 3) all_started.set_value();
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      // The predicate is always false, so nothing but a stop request can end this wait.
      cv.wait(lk, stop, [] { return false; });
      ++stopped;
    });
  all_started.get_future().wait();
  group.start("a failing thread", [](std::stop_token) { throw NotAStdException{}; });
  EXPECT_EQ(log.wait_lines(1).size(), 1u);
  // The failing thread has ended and no longer counts; the three waiting ones remain.
  EXPECT_EQ(group.running(), 3u);

  // A pool taken in is stopped and joined too: its running job finishes first.
  asio::thread_pool pool(1);
  group.adopt(pool);
  std::atomic<bool> job_done{false};
  std::promise<void> job_started;
  asio::post(pool, [&] {
    job_started.set_value();
    std::this_thread::sleep_for(100ms);
    job_done = true;
  });
  // The job has to be running before the stop, because a stopped Asio pool drops jobs that are
  // still queued but lets a running one finish.
  job_started.get_future().wait();

  EXPECT_TRUE(group.stop_and_join(5000ms));
  EXPECT_EQ(stopped, 3);
  EXPECT_EQ(group.running(), 0u);
  EXPECT_TRUE(job_done);
  // After stop_and_join() the group refuses new threads until reopen() is called.
  EXPECT_THROW(group.start("too late", [](std::stop_token) {}), a::Background::Refused);
  group.reopen();
  std::promise<void> ran;
  group.start("after reopening", [&](std::stop_token) { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "error a failing thread ended by an exception: an exception that is not a std::exception"}));
}

TEST(AsyncBackground, AThreadThatDoesNotEndWithinTheWaitIsReportedAsStillRunning) {
  std::promise<void> release;
  auto released = release.get_future().share();
  {
    a::Background group;
    // The thread ignores its stop token and waits for the promise alone, so no stop request can
    // end it.
    group.start("a deaf thread", [released](std::stop_token) { released.wait(); });
    EXPECT_FALSE(group.stop_and_join(50ms));
    EXPECT_EQ(group.running(), 1u);
    // Must happen before the scope closes: the group joins the thread when it is destroyed, and
    // without the release that join would never return.
    release.set_value();
  }  // the group's end joins it
}
