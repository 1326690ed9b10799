#include "zrstudio/base/async.h"

#include <boost/asio/executor_work_guard.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zrstudio::async {

namespace {

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

struct LoopControl {
  std::mutex m;
  std::optional<WorkGuard> guard;
  std::optional<std::thread> thread;
  std::shared_future<void> thread_ended;
  bool in_run_loop = false;  // a caller's thread is inside run_loop()
};

LoopControl& control() {
  static auto* c = new LoopControl;  // never destroyed, like the loop itself
  return *c;
}

std::atomic<double> g_time_scale{1.0};

}  // namespace

asio::io_context& loop() {
  // Deliberately leaked: a loop thread that outlives main() must not find it destroyed.
  static auto* ctx = new asio::io_context(1);
  return *ctx;
}

asio::thread_pool& default_pool() {
  static auto* pool = [] {
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    return new asio::thread_pool(std::min(32u, hw + 4));
  }();
  return *pool;
}

void run_loop() {
  auto& io = loop();
  {
    std::lock_guard lock(control().m);
    // The loop's state is owned by one thread: a second thread running it would run handlers
    // side by side and race on everything the loop owns.
    const auto& c = control();
    const bool left_behind =
        c.thread_ended.valid() && c.thread_ended.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    if (c.thread || c.in_run_loop || left_behind)
      throw std::logic_error("the event loop already runs on another thread");
    if (io.stopped()) io.restart();
    if (!control().guard) control().guard.emplace(io.get_executor());
    control().in_run_loop = true;
  }
  struct Leave {
    ~Leave() {
      std::lock_guard lock(control().m);
      control().in_run_loop = false;
    }
  } leave;
  io.run();
}

void stop_loop() {
  std::lock_guard lock(control().m);
  control().guard.reset();
  loop().stop();
}

bool start_loop_thread() {
  auto& c = control();
  std::lock_guard lock(c.m);
  if (c.thread || c.in_run_loop) return false;
  // A loop thread left behind by a timed-out stop may still be inside run().
  if (c.thread_ended.valid() &&
      c.thread_ended.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    return false;
  auto& io = loop();
  if (io.stopped()) io.restart();
  if (!c.guard) c.guard.emplace(io.get_executor());
  auto ended = std::make_shared<std::promise<void>>();
  c.thread_ended = ended->get_future().share();
  c.thread.emplace([ended] {
    try {
      loop().run();
    } catch (const std::exception& e) {
      spdlog::error("event loop ended by an exception: {}", e.what());
    }
    ended->set_value();
  });
  return true;
}

bool stop_loop_thread(std::chrono::milliseconds max_wait) {
  stop_loop();
  std::optional<std::thread> t;
  std::shared_future<void> ended;
  {
    std::lock_guard lock(control().m);
    if (!control().thread) return true;
    t = std::move(control().thread);
    control().thread.reset();
    ended = control().thread_ended;
  }
  if (t->get_id() == std::this_thread::get_id()) {
    // Asked from the loop thread itself: it ends once this handler returns.
    t->detach();
    return false;
  }
  const bool finished = max_wait == std::chrono::milliseconds::max()
                            ? (ended.wait(), true)
                            : ended.wait_for(max_wait) == std::future_status::ready;
  if (finished)
    t->join();
  else
    t->detach();
  return finished;
}

bool on_loop() { return loop().get_executor().running_in_this_thread(); }

bool is_cancellation(const std::exception& e) {
  auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se && se->code() == asio::error::operation_aborted;
}

bool is_cancellation(std::exception_ptr e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return is_cancellation(x);
  } catch (...) {
    return false;
  }
}

void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

// --------------------------------------------------------------------------------------

namespace detail {

bool wake_first(WaiterQueue& queue) {
  if (queue.empty()) return false;
  auto w = queue.front();
  queue.pop_front();
  w->queue = nullptr;
  w->clear_slot();
  w->complete({});
  return true;
}

void wake_all(WaiterQueue& queue, boost::system::error_code ec) {
  WaiterQueue all;
  all.swap(queue);
  for (auto& w : all) {
    w->queue = nullptr;
    w->clear_slot();
    w->complete(ec);
  }
}

}  // namespace detail

AsyncEvent::~AsyncEvent() { detail::wake_all(waiters_, asio::error::operation_aborted); }

void AsyncEvent::set() {
  set_ = true;
  detail::wake_all(waiters_, {});
}

void AsyncEvent::clear() { set_ = false; }

awaitable<void> AsyncEvent::wait() { co_await async_wait(asio::use_awaitable); }

AsyncMutex::~AsyncMutex() { detail::wake_all(waiters_, asio::error::operation_aborted); }

awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await detail::queue_wait(
      waiters_,
      [this] {
        if (locked_ || !waiters_.empty()) return false;
        locked_ = true;
        return true;
      },
      asio::use_awaitable);
  // Taken at the start of the wait, or handed over by unlock(): the lock is ours.
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (locked_ || !waiters_.empty()) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  // The first waiter inherits the lock without it ever being free, so nobody can
  // overtake the queue between the release and the waiter's resumption.
  if (!detail::wake_first(waiters_)) locked_ = false;
}

// --------------------------------------------------------------------------------------

struct Task::State {
  explicit State(asio::io_context::executor_type e) : ex(std::move(e)) {}
  asio::io_context::executor_type ex;
  asio::cancellation_signal signal;
  std::atomic<bool> done{false};
  std::atomic<bool> cancel_requested{false};
  std::exception_ptr error;
  DoneCallback on_done;
  AsyncEvent finished;
};

namespace {

// Like a task of an event loop, a spawned coroutine never starts inside spawn(): the
// caller first files the handle (e.g. in the runner's maps), then the body runs. A
// cancel() before the start ends the task without running the body at all.
awaitable<void> start_on_next_turn(awaitable<void> body) {
  co_await asio::post(asio::use_awaitable);
  co_await std::move(body);
}

}  // namespace

Task spawn(awaitable<void> body, Task::DoneCallback on_done) {
  return spawn(loop(), std::move(body), std::move(on_done));
}

Task spawn(asio::io_context& ctx, awaitable<void> body, Task::DoneCallback on_done) {
  Task t;
  auto st = std::make_shared<Task::State>(ctx.get_executor());
  st->on_done = std::move(on_done);
  t.state_ = st;
  asio::co_spawn(ctx, start_on_next_turn(std::move(body)),
                 asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr e) {
                   st->error = e;
                   st->done = true;
                   if (auto cb = std::move(st->on_done)) {
                     try {
                       cb(e);
                     } catch (const std::exception& x) {
                       spdlog::error("completion callback of a task failed: {}", x.what());
                     } catch (...) {
                       spdlog::error("completion callback of a task failed");
                     }
                   }
                   st->finished.set();
                 }));
  return t;
}

void Task::cancel() const {
  if (!state_) return;
  auto st = state_;
  st->cancel_requested = true;
  auto emit = [st] {
    // After the end the signal's handlers belong to a finished coroutine: leave them.
    if (st->done) return;
    st->signal.emit(asio::cancellation_type::terminal);
  };
  if (st->ex.running_in_this_thread())
    emit();
  else
    asio::post(st->ex, emit);
}

bool Task::done() const { return !state_ || state_->done.load(); }

bool Task::cancel_requested() const { return state_ && state_->cancel_requested.load(); }

std::exception_ptr Task::error() const { return state_ ? state_->error : nullptr; }

awaitable<void> Task::join() const {
  if (!state_) co_return;
  auto st = state_;
  co_await st->finished.wait();
}

// --------------------------------------------------------------------------------------

void set_time_scale(double factor) { g_time_scale = factor > 0 ? factor : 1.0; }

double time_scale() { return g_time_scale.load(); }

awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace zrstudio::async
