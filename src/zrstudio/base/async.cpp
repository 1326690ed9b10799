#include "zrstudio/base/async.h"

#include <boost/asio/executor_work_guard.hpp>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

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
    auto* p = new asio::thread_pool(std::min(32u, hw + 4));
    background().adopt(*p);
    return p;
  }();
  return *pool;
}

asio::thread_pool& outside_pool() {
  static auto* pool = [] {
    auto* p = new asio::thread_pool(OUTSIDE_THREADS);
    background().adopt(*p);
    return p;
  }();
  return *pool;
}

namespace {

// Runs the loop on the calling thread until it is stopped. An exception thrown by a handler is
// reported and the loop goes on with its next handler (asio lets run() be called again as it is).
void run_reporting(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      report_escape("a handler of the event loop", std::current_exception());
    }
  }
}

}  // namespace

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
  run_reporting(io);
}

void stop_loop() {
  std::lock_guard lock(control().m);
  control().guard.reset();
  loop().stop();
}

bool start_loop_thread() {
  // The program's group parks a loop thread left running at exit before the statics made before
  // it go: made here at the latest, it goes before everything made earlier (the store).
  background();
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
    run_reporting(loop());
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
// Edges

namespace {

void write_all(int fd, const char* text) noexcept {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(fd, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void report_escape(const char* where, std::exception_ptr e) noexcept {
  // The text is read in place (the exception lives as long as `e`); no string is made of it.
  const char* what = "an exception that is not a std::exception";
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    what = x.what();
  } catch (...) {
  }
  try {
    spdlog::error("{} ended by an exception: {}", where, what);
    return;
  } catch (...) {
  }
  write_all(2, where);
  write_all(2, " ended by an exception: ");
  write_all(2, what);
  write_all(2, "\n");
}

void detail::report_detached_end(const char* what, std::exception_ptr e) noexcept {
  if (!e) return;
  bool cancelled = false;
  try {
    cancelled = is_cancellation(e);
  } catch (...) {
  }
  if (!cancelled) report_escape(what, e);
}

// --------------------------------------------------------------------------------------
// Background threads

struct Background::Impl {
  struct Entry {
    const char* name = "";
    std::stop_source stop;
    std::thread thread;
    bool ended = false;  // the body has returned (under mu); the thread is about to end
  };
  mutable std::mutex mu;
  std::condition_variable cv;
  std::list<std::shared_ptr<Entry>> entries;
  std::vector<asio::thread_pool*> pools;
  bool closed = false;
  bool program = false;  // the group of background()

  // Joins the threads whose body has returned; mu held.
  void reap_locked() {
    for (auto it = entries.begin(); it != entries.end();) {
      if ((*it)->ended && (*it)->thread.get_id() != std::this_thread::get_id()) {
        if ((*it)->thread.joinable()) (*it)->thread.join();
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
  }
};

Background::Background() : impl_(std::make_unique<Impl>()) {}

namespace {

// At the exit of a process whose loop runs on a thread of start_loop_thread() (a test), that
// thread is parked in a last handler that never returns: no handler runs any more while the
// statics go. Ending the thread instead would come after the libraries' own exit clean-up
// (OpenSSL's drops the key that frees a thread's state at its end).
void park_loop_thread() {
  {
    std::lock_guard lock(control().m);
    if (!control().thread) return;
  }
  auto parked = std::make_shared<std::promise<void>>();
  auto reached = parked->get_future();
  asio::post(loop(), [parked] {
    parked->set_value();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  });
  reached.wait_for(std::chrono::seconds(5));
}

}  // namespace

Background::~Background() {
  std::list<std::shared_ptr<Impl::Entry>> all;
  {
    std::lock_guard lk(impl_->mu);
    impl_->closed = true;
    for (auto& e : impl_->entries) e->stop.request_stop();
    all.swap(impl_->entries);
  }
  for (auto& e : all)
    if (e->thread.joinable() && e->thread.get_id() != std::this_thread::get_id()) e->thread.join();
  if (impl_->program) park_loop_thread();
}

void Background::start(const char* name, std::function<void(std::stop_token)> body) {
  auto e = std::make_shared<Impl::Entry>();
  e->name = name;
  std::lock_guard lk(impl_->mu);
  if (impl_->closed) throw Refused();
  impl_->reap_locked();
  Impl* impl = impl_.get();
  // Made under the lock: the new thread cannot report its end before its entry is filed.
  e->thread = std::thread([impl, e, body = std::move(body)]() mutable {
    run_guarded(e->name, [&] { body(e->stop.get_token()); });
    // What the body captured goes before the end is reported: a join then finds nothing of it left.
    run_guarded(e->name, [&] { body = nullptr; });
    {
      std::lock_guard lk2(impl->mu);
      e->ended = true;
    }
    impl->cv.notify_all();
  });
  impl_->entries.push_back(std::move(e));
}

void Background::adopt(asio::thread_pool& pool) {
  std::lock_guard lk(impl_->mu);
  impl_->pools.push_back(&pool);
}

bool Background::stop_and_join(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock lk(impl_->mu);
  impl_->closed = true;
  for (auto& e : impl_->entries) e->stop.request_stop();
  const bool ended = impl_->cv.wait_until(lk, deadline, [&] {
    for (auto& e : impl_->entries)
      if (!e->ended && e->thread.get_id() != std::this_thread::get_id()) return false;
    return true;
  });
  impl_->reap_locked();
  if (!ended) return false;
  std::vector<asio::thread_pool*> pools = impl_->pools;
  lk.unlock();
  if (pools.empty()) return true;
  // A pool has no join with a limit: a helper joins them and says when it is done.
  for (auto* p : pools) p->stop();
  auto joined = std::make_shared<std::promise<void>>();
  auto done = joined->get_future();
  std::thread helper;
  try {
    helper = std::thread([pools, joined] {
      for (auto* p : pools) p->join();
      joined->set_value();
    });
  } catch (const std::system_error&) {
    for (auto* p : pools) p->join();
    return true;
  }
  if (done.wait_until(deadline) == std::future_status::ready) {
    helper.join();
    return true;
  }
  helper.detach();  // the caller ends the process at once
  return false;
}

std::size_t Background::running() const {
  std::lock_guard lk(impl_->mu);
  std::size_t n = 0;
  for (auto& e : impl_->entries) n += !e->ended;
  return n;
}

void Background::reopen() {
  std::lock_guard lk(impl_->mu);
  impl_->reap_locked();
  impl_->closed = false;
}

Background& background() {
  static Background group;
  static const bool marked = [] {
    // Set once, before anyone else can see the group (C++ makes the first call do it alone).
    group.impl_->program = true;
    return true;
  }();
  (void)marked;
  return group;
}

// --------------------------------------------------------------------------------------

void set_time_scale(double factor) { g_time_scale = factor > 0 ? factor : 1.0; }

double time_scale() { return g_time_scale.load(); }

awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace zrstudio::async
