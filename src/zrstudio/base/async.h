// The program's one event loop and the small tools every coroutine on it uses:
// leaving the loop for blocking work, handing work to the loop from other threads,
// cancellable coroutine handles, a FIFO async mutex, an async event and time limits.
//
// Rules that hold for everything below:
// - The loop is one boost::asio::io_context run by exactly one thread. State owned by the
//   loop is touched only on it; other threads hand work over with run_on_loop/post_to_loop.
// - Cancellation is asio's: a cancelled coroutine's next co_await throws
//   boost::system::system_error with boost::asio::error::operation_aborted
//   (is_cancellation() recognises it). Once cancelled, a coroutine stays cancelled:
//   every later co_await throws too, until it calls `co_await shield()`.
// - The helpers take the executor of the awaiting coroutine, so they also work on a
//   private io_context (tests), as long as that context is run by one thread.
//
// Compilers and the coroutine rule. The project builds with clang 16 (scripts/build.sh). It left
// g++ 12, Debian 12's default compiler, because g++ 12 miscompiles coroutines in ways that corrupt
// memory silently, both checked on this machine under AddressSanitizer:
// - an aggregate temporary passed to a coroutine inside a co_await expression is destroyed twice:
//   a braced `Options{}` argument, and just as well a parameter's `Options opt = {}` default that
//   the call leaves out. The first account check with the VPN on aborted the program with
//   "free(): invalid pointer" this way;
// - a lambda written inside a co_await expression that captures an object with a destructor by
//   value has those captures destroyed twice.
// clang 16 compiles both correctly. The code still keeps to the forms that are right under both
// compilers, so that neither a return to g++ nor a compiler update can bring the faults back
// unseen:
//
// 1. Build the awaitable in its own statement, then await it, whenever its call has anything
//    but plain names and numbers for arguments:
//
//        auto op = async::offload([path] { return read(path); });
//        auto data = co_await std::move(op);
//
//    not `co_await async::offload([path] { return read(path); });`.
// 2. Inside a co_await operand: no braced temporaries (`T{...}`, a bare `{}` argument) and no
//    lambda that captures by value. Name the value first. Captures by reference, of `this`, and
//    capture-less lambdas are not affected.
// 3. A coroutine parameter never defaults to a braced `= {}`: give the coroutine no default there
//    and add a plain (non-coroutine) overload that names the value and calls it, or use a default
//    that is not braced (`nullptr` for a std::function, `std::nullopt`).
// 4. A coroutine's parameters are its own copies: take them by value whenever the caller may not
//    outlive the coroutine (anything spawned, cancellable or handed to the pool); a reference
//    parameter only when every caller awaits it at once and the referent lives in the caller.
//
// The unit test "coroutine_forms" (scripts/check_coroutine_forms.mjs) finds rules 2 and 3 broken
// anywhere in src/. Every function here takes its callable by value (or owns it), so the
// two-statement form is always safe with them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zrstudio::async {

namespace asio = boost::asio;
template <class T = void>
using awaitable = asio::awaitable<T>;

// ---------------------------------------------------------------------------------------
// The loop

// The program's one io_context (process-wide, never destroyed, so a loop thread that is
// still running when the process exits cannot touch a dead object).
asio::io_context& loop();

// Runs the loop on the calling thread until stop_loop() (the server-only run uses this).
// A work guard keeps run() from returning while the loop is idle. Restarts a loop that
// was stopped before, so a test fixture can run it again. Throws std::logic_error when the
// loop already runs on another thread (start_loop_thread() or another run_loop()).
void run_loop();

// Asks the loop to stop: drops the work guard and stops run(). Pending handlers are
// abandoned. Callable from any thread, also from the loop itself.
void stop_loop();

// Starts a background thread that runs the loop as run_loop() does. Returns false (and
// does nothing) when a loop thread started here is still running, including one that
// stop_loop_thread() left behind, or while run_loop() runs on another thread.
bool start_loop_thread();

// stop_loop(), then waits at most `max_wait` for the loop thread to end. Returns true when
// it ended (it is joined); false when it is still running after the wait (it is detached
// and left to end with the process). No-op returning true when no loop thread runs.
bool stop_loop_thread(std::chrono::milliseconds max_wait = std::chrono::milliseconds::max());

// True when called on the thread that is running loop() right now.
bool on_loop();

// The pool for blocking work (file packing, libcurl calls, ffmpeg runs, big reads).
// Process-wide and never destroyed; the shut-down stops and joins its threads (background()).
asio::thread_pool& default_pool();

// The pool of calls to outside hosts that the user did not start work on (the update check, usage
// counts; the guides list has a small pool of its own): a host that answers slowly holds at most
// these few threads, never the default pool that downloads, packing and the page-helper calls
// need. Same life as default_pool().
inline constexpr unsigned OUTSIDE_THREADS = 3;
asio::thread_pool& outside_pool();

// ---------------------------------------------------------------------------------------
// Cancellation

// True for the exception a cancelled await throws (system_error with operation_aborted).
bool is_cancellation(const std::exception& e);
bool is_cancellation(std::exception_ptr e);

// Throws the same exception a cancelled await throws.
[[noreturn]] void throw_cancelled();

namespace detail {
// Blocks every further cancellation of the coroutine that resets its state with it.
struct BlockAllCancellation {
  asio::cancellation_type_t operator()(asio::cancellation_type_t) const noexcept {
    return asio::cancellation_type::none;
  }
};
}  // namespace detail

// `co_await shield();` — from here on the calling coroutine ignores cancellation: its
// earlier cancellation no longer makes awaits throw, and later cancel() calls do nothing.
// Use it for clean-up that must still await after a cancellation was caught:
//
//     std::exception_ptr failure;
//     try { co_await work(); } catch (...) { failure = std::current_exception(); }
//     co_await async::shield();
//     co_await undo();                    // runs to its end even if cancel() comes again
//     if (failure) std::rethrow_exception(failure);
//
// It is not a coroutine itself (a coroutine call would throw at the co_await once the
// caller is cancelled); it returns asio's own state-reset request.
inline auto shield() { return asio::this_coro::reset_cancellation_state(detail::BlockAllCancellation{}); }

// `co_await shielded(op)` runs `op` in a coroutine of its own that cancellation of the
// caller cannot reach, and returns its result or rethrows its exception. A cancel() that
// arrives while `op` runs is kept: the caller's next await after this one throws.
// If the caller is already cancelled when it reaches this co_await, the co_await throws
// before `op` starts (asio checks every await); after catching a cancellation use
// `co_await shield()` first.
template <class T>
awaitable<T> shielded(awaitable<T> op);

// ---------------------------------------------------------------------------------------
// Leaving the loop

// Runs `fn()` on `pool` and resumes the awaiting coroutine on its own executor with the
// result, or rethrows what `fn` threw. Void and move-only results work.
// Cancelling the awaiting coroutine resumes it at once with the cancellation; `fn` still
// runs to its end on the pool and its result is dropped. `fn` is kept alive until then
// and released on the pool right after it ran, before the coroutine sees the result.
// It must not refer to the coroutine's locals by reference if the coroutine can be
// cancelled: capture by value what it needs (and mind the compiler note above).
template <class F>
awaitable<std::invoke_result_t<F&>> offload(asio::thread_pool& pool, F fn);

// offload onto default_pool().
template <class F>
awaitable<std::invoke_result_t<std::decay_t<F>&>> offload(F&& fn);

// ---------------------------------------------------------------------------------------
// Entering the loop from other threads

namespace detail {
template <class X>
struct is_awaitable : std::false_type {};
template <class T, class E>
struct is_awaitable<asio::awaitable<T, E>> : std::true_type {
  using value_type = T;
};
template <class R, bool = is_awaitable<R>::value>
struct unwrap_awaitable {
  using type = R;
};
template <class R>
struct unwrap_awaitable<R, true> {
  using type = typename is_awaitable<R>::value_type;
};
template <class F>
struct loop_result {
  using type = typename unwrap_awaitable<std::invoke_result_t<std::decay_t<F>&>>::type;
};
}  // namespace detail

// Hands `fn` to the loop and returns a future of its result. `fn` may be a plain callable
// (run as a loop handler) or return awaitable<T> (spawned on the loop; the future is
// ready when that coroutine ends). Exceptions reach the future. Safe from any thread;
// on the loop thread itself never wait on the future (the loop would wait on itself).
template <class F>
std::future<typename detail::loop_result<F>::type> post_to_loop(F&& fn);

// post_to_loop(fn).get(): runs `fn` on the loop, waits, returns its result or rethrows.
// Called on the loop thread it throws std::logic_error instead of deadlocking.
// The loop must be running (or about to run), else this waits forever.
template <class F>
typename detail::loop_result<F>::type run_on_loop(F&& fn);

// ---------------------------------------------------------------------------------------
// Cancellable coroutine handle

// A spawned coroutine that can be cancelled (task executions, account operations).
// Copies share the same coroutine. A default-constructed Task has no coroutine:
// done() is true and cancel() does nothing.
class Task {
 public:
  // Runs once on the loop however the coroutine ends: nullptr on a normal end,
  // else the exception that ended it (is_cancellation() tells a cancellation apart).
  using DoneCallback = std::function<void(std::exception_ptr)>;

  Task() = default;

  // Makes the coroutine's next await throw the cancellation (terminal cancellation of
  // everything it is awaiting: timers, sockets, offload, AsyncMutex/AsyncEvent waits).
  // Callable from any thread: immediate on the loop thread, posted to the loop otherwise.
  // Repeated calls and calls after the end are harmless.
  void cancel() const;

  // True once the coroutine has ended (readable from any thread).
  bool done() const;

  // True once cancel() was called.
  bool cancel_requested() const;

  // The exception that ended the coroutine (nullptr if none or not yet ended). Loop only.
  std::exception_ptr error() const;

  // `co_await task.join()` waits on the loop until the coroutine has ended and its
  // DoneCallback has run. It does not rethrow the coroutine's exception (see error()).
  awaitable<void> join() const;

  explicit operator bool() const { return state_ != nullptr; }

  struct State;

 private:
  friend Task spawn(asio::io_context&, awaitable<void>, DoneCallback);
  std::shared_ptr<State> state_;
};

// Starts `body` on the loop (or on `ctx`) and returns its handle. The body never runs
// inside spawn(), even when spawn() is called on the loop: it starts on a later turn of
// the loop. Cancelled before it starts, the body does not run at all (the DoneCallback
// still runs, with the cancellation).
Task spawn(awaitable<void> body, Task::DoneCallback on_done = {});
Task spawn(asio::io_context& ctx, awaitable<void> body, Task::DoneCallback on_done = {});

// ---------------------------------------------------------------------------------------
// Async event and mutex (used on their loop thread only; other threads post to the loop)

namespace detail {
// One suspended waiter of an AsyncEvent or AsyncMutex.
struct Waiter {
  virtual ~Waiter() = default;
  virtual void complete(boost::system::error_code ec) = 0;  // posts the resumption
  virtual void clear_slot() = 0;  // detaches from the waiter's cancellation slot
  std::list<std::shared_ptr<Waiter>>* queue = nullptr;  // null once no longer queued
  std::list<std::shared_ptr<Waiter>>::iterator pos;
};
using WaiterQueue = std::list<std::shared_ptr<Waiter>>;

// Starts a wait: when `ready()` (called at the start of the wait) is true it completes
// at once; else the waiter joins `queue` until woken or cancelled.
template <class Ready, class Token>
auto queue_wait(WaiterQueue& queue, Ready ready, Token&& token);

// Resumes the first waiter with success (it leaves the queue). False if none.
bool wake_first(WaiterQueue& queue);
// Resumes every waiter with `ec`.
void wake_all(WaiterQueue& queue, boost::system::error_code ec);
}  // namespace detail

// A flag coroutines can wait for. set() wakes every waiter; waiting on a set event
// returns at once; clear() makes later waits suspend again.
class AsyncEvent {
 public:
  AsyncEvent() = default;
  AsyncEvent(const AsyncEvent&) = delete;
  AsyncEvent& operator=(const AsyncEvent&) = delete;
  // Waiters still suspended are resumed with the cancellation.
  ~AsyncEvent();

  void set();
  void clear();
  bool is_set() const { return set_; }

  // Suspends until set(); a cancelled wait throws the cancellation.
  awaitable<void> wait();

  // The same wait as an asio operation with completion signature void(error_code),
  // for any completion token.
  template <class Token>
  auto async_wait(Token&& token) {
    return detail::queue_wait(waiters_, [this] { return set_; }, std::forward<Token>(token));
  }

 private:
  bool set_ = false;
  detail::WaiterQueue waiters_;
};

// A mutex for coroutines. Waiters get it in arrival order; a cancelled waiter leaves the
// queue without taking the lock and without losing it for the others.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    // Releases early; the destructor then does nothing.
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns_lock() const { return m_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  // `auto guard = co_await m.lock();` — the lock is held until the guard goes.
  awaitable<Guard> lock();

  // Takes the lock only if it is free and nobody waits.
  std::optional<Guard> try_lock();

  bool locked() const { return locked_; }
  std::size_t waiting() const { return waiters_.size(); }

 private:
  void unlock();
  bool locked_ = false;
  detail::WaiterQueue waiters_;
};

// ---------------------------------------------------------------------------------------
// Time

// Thrown by with_timeout when the limit passes.
class TimeoutError : public std::runtime_error {
 public:
  TimeoutError() : std::runtime_error("operation timed out") {}
  using std::runtime_error::runtime_error;
};

// Every fixed wait of the program is a named constant passed through scaled(), so tests
// can shorten all of them at once with set_time_scale(). The factor is 1 unless a test
// sets it; nothing outside the program (no environment variable) can change it.
void set_time_scale(double factor);
double time_scale();

template <class Rep, class Period>
std::chrono::steady_clock::duration scaled(std::chrono::duration<Rep, Period> d) {
  using D = std::chrono::steady_clock::duration;
  return std::chrono::duration_cast<D>(
      std::chrono::duration<double, typename D::period>(std::chrono::duration_cast<D>(d).count() *
                                                        time_scale()));
}

// Suspends for `d` (not scaled: pass scaled(CONSTANT) where the wait is one of the program's fixed waits).
// Cancellable.
awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// Runs `op` with a time limit. When `d` passes first, `op` is cancelled, its end is
// awaited (so nothing it refers to is freed under it), and TimeoutError is thrown —
// unless `op` still produced its value, which is then returned. Cancelling the caller
// cancels `op` the same way and throws the cancellation.
template <class T>
awaitable<T> with_timeout(awaitable<T> op, std::chrono::steady_clock::duration d);

// ---------------------------------------------------------------------------------------
// Edges: what ends a thread, a pool job, a loop handler or a detached coroutine
//
// Nothing thrown may leave such an edge: out of a thread or a pool job it calls std::terminate,
// out of a loop handler it ends the loop, out of a detached coroutine it is dropped unseen.
// Each edge catches everything and reports it in one log line; the thread, the pool and the
// loop go on.

// Writes one error line "<where> ended by an exception: <what>" (the exception's text, or
// "an exception that is not a std::exception"). Never throws; when the logger cannot take the
// line (no memory left, no logger) a fixed line goes to standard error instead.
void report_escape(const char* where, std::exception_ptr e) noexcept;

// Runs fn(); anything it throws is reported under `where` and goes no further.
template <class F>
void run_guarded(const char* where, F&& fn) noexcept {
  try {
    fn();
  } catch (...) {
    report_escape(where, std::current_exception());
  }
}

// Hands `fn` to `ex` (a thread pool, a loop) as a job whose exceptions are reported under
// `where` instead of reaching the pool's thread or the loop. `where` must outlive the job (a
// string literal).
template <class Executor, class F>
void post_guarded(Executor&& ex, const char* where, F fn) {
  asio::post(std::forward<Executor>(ex), [where, fn = std::move(fn)]() mutable { run_guarded(where, fn); });
}

namespace detail {
// The end of a detached coroutine: nothing for a normal end or a cancellation, else one line.
void report_detached_end(const char* what, std::exception_ptr e) noexcept;
}  // namespace detail

// Starts `body` on `ex` (the loop by default) with nobody awaiting it; a value it returns is
// dropped. Its end is silent when it returns or is cancelled; any other exception that ends it is
// reported under `what` (a string literal). Use this instead of co_spawn(..., asio::detached),
// which drops that exception.
template <class T>
void spawn_detached(const asio::any_io_executor& ex, awaitable<T> body, const char* what) {
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ex, std::move(body), [what](std::exception_ptr e) { detail::report_detached_end(what, e); });
  } else {
    asio::co_spawn(ex, std::move(body), [what](std::exception_ptr e, T) { detail::report_detached_end(what, e); });
  }
}
template <class T>
void spawn_detached(awaitable<T> body, const char* what) {
  spawn_detached(asio::any_io_executor(loop().get_executor()), std::move(body), what);
}

// ---------------------------------------------------------------------------------------
// Background threads and the shut-down
//
// Every thread that the program starts for background work (a join, a download, a start-up
// writer) is started through a Background group, which owns it: stop_and_join() asks each one to
// stop (its std::stop_token fires) and waits for it to end, so that none of them is still at
// work while exit destroys what it uses. The group also takes in the program's thread pools:
// stop_and_join() stops them (queued jobs are dropped, running ones finish) and joins their
// threads. A body's exceptions are reported (report_escape) and end only that body.

class Background {
 public:
  // Thrown by start() once stop_and_join() has begun: nothing new starts during a shut-down.
  struct Refused : std::runtime_error {
    Refused() : std::runtime_error("the program is shutting down") {}
  };

  Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  // Asks every thread still running to stop and joins it, however long that takes; the program's
  // group then parks a loop thread of start_loop_thread() in a handler that never returns, so that
  // no handler runs while the statics go. Pools are left alone here (a test process may exit
  // while a pool job still blocks).
  ~Background();

  // Runs body(stop) on a thread of its own. `name` (a string literal) names it in the log.
  // Throws Refused after stop_and_join() has begun, std::system_error when no thread can be made.
  void start(const char* name, std::function<void(std::stop_token)> body);

  // Takes in a pool (never destroyed before this group) that stop_and_join() stops and joins.
  void adopt(asio::thread_pool& pool);

  // Refuses new threads, asks every running one to stop, waits for them, then stops and joins
  // the adopted pools, all within `wait`. True when everything ended (all joined); false when
  // something still runs after the wait (left as it is: the caller ends the process at once).
  bool stop_and_join(std::chrono::milliseconds wait);

  // Threads started here that have not ended yet.
  std::size_t running() const;

  // Tests only: a stopped group starts threads again (its pools stay stopped).
  void reopen();

 private:
  friend Background& background();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The program's own group: join jobs, the update download, the start-up log writer; it has
// default_pool() and the other pools of the program. The entry point runs its stop_and_join()
// before main returns. Made on first use and destroyed with the other statics.
Background& background();

// =======================================================================================
// Implementation of the templates above.

namespace detail {

template <class Handler>
struct WaiterFor final : Waiter {
  explicit WaiterFor(Handler h) : handler(std::move(h)) {}
  void complete(boost::system::error_code ec) override {
    auto ex = asio::get_associated_executor(handler, loop().get_executor());
    // Posted, never run inline: the waker may be inside the waiter's own coroutine.
    asio::post(ex, asio::append(std::move(handler), ec));
  }
  void clear_slot() override {
    if (slot.is_connected()) slot.clear();
  }
  Handler handler;
  asio::cancellation_slot slot;
};

struct WaiterCancel {
  std::shared_ptr<Waiter> w;
  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none || !w->queue) return;
    w->queue->erase(w->pos);
    w->queue = nullptr;
    w->complete(asio::error::operation_aborted);
  }
};

template <class Ready, class Token>
auto queue_wait(WaiterQueue& queue, Ready ready, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [&queue, ready](auto handler) mutable {
        using H = std::decay_t<decltype(handler)>;
        auto w = std::make_shared<WaiterFor<H>>(std::move(handler));
        if (ready()) {
          w->complete({});
          return;
        }
        queue.push_back(w);
        w->queue = &queue;
        w->pos = std::prev(queue.end());
        auto slot = asio::get_associated_cancellation_slot(w->handler);
        if (slot.is_connected()) {
          w->slot = slot;
          slot.template emplace<WaiterCancel>(WaiterCancel{w});
        }
      },
      token);
}

// An awaitable's end, seen from another coroutine: its value or exception, and an event.
template <class T>
struct ChildResult {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::optional<Value> value;
  std::exception_ptr error;
  AsyncEvent finished;
  asio::cancellation_signal signal;  // reaches the child when it was spawned bound to it
  bool timed_out = false;

  T take() {
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
  }
};

template <class T>
awaitable<void> run_child(awaitable<T> op, std::shared_ptr<ChildResult<T>> st) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      st->value.emplace();
    } else {
      st->value.emplace(co_await std::move(op));
    }
  } catch (...) {
    st->error = std::current_exception();
  }
  st->finished.set();
}

// A wait that the caller's cancellation cannot abort.
inline auto unshielded_token() {
  return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
}

template <class R>
using offload_value_t = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

template <class F, class Handler>
struct OffloadState : std::enable_shared_from_this<OffloadState<F, Handler>> {
  using R = std::invoke_result_t<F&>;
  using V = offload_value_t<R>;

  OffloadState(F f, Handler h)
      : fn(std::in_place, std::move(f)),
        handler(std::move(h)),
        work(asio::prefer(
            asio::any_io_executor(asio::get_associated_executor(handler, loop().get_executor())),
            asio::execution::outstanding_work.tracked)) {}

  // On the pool.
  void run() {
    std::exception_ptr ep;
    std::optional<V> v;
    try {
      if constexpr (std::is_void_v<R>) {
        (*fn)();
        v.emplace();
      } else {
        v.emplace((*fn)());
      }
    } catch (...) {
      ep = std::current_exception();
    }
    // Released here, before the awaiting coroutine can resume: what the callable
    // captured is gone by the time the result is seen.
    fn.reset();
    auto self = this->shared_from_this();
    asio::post(work, [self, ep, v = std::move(v)]() mutable { self->finish(ep, std::move(v)); });
  }

  // Back on the awaiting coroutine's executor.
  void finish(std::exception_ptr ep, std::optional<V> v) {
    if (claimed) return;  // cancelled meanwhile: the result is dropped here
    claimed = true;
    if (slot.is_connected()) slot.clear();
    std::move(handler)(ep, std::move(v));
  }

  std::optional<F> fn;
  Handler handler;
  asio::any_io_executor work;
  asio::cancellation_slot slot;
  bool claimed = false;  // the handler has been (or is being) resumed
};

template <class State>
struct OffloadCancel {
  std::shared_ptr<State> st;
  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none || st->claimed) return;
    st->claimed = true;
    auto ex = st->work;
    asio::post(ex, [st = st]() mutable {
      std::move(st->handler)(
          std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
          std::optional<typename State::V>{});
    });
  }
};

struct OffloadInit {
  asio::thread_pool* pool;
  template <class Handler, class F>
  void operator()(Handler&& h, F&& fn) const {
    using St = OffloadState<std::decay_t<F>, std::decay_t<Handler>>;
    auto st = std::make_shared<St>(std::forward<F>(fn), std::forward<Handler>(h));
    auto slot = asio::get_associated_cancellation_slot(st->handler);
    if (slot.is_connected()) {
      st->slot = slot;
      slot.template emplace<OffloadCancel<St>>(OffloadCancel<St>{st});
    }
    post_guarded(*pool, "a job handed to a thread pool", [st] { st->run(); });
  }
};

template <class T, class F>
awaitable<void> fulfil_from_loop(F fn, std::shared_ptr<std::promise<T>> p) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await fn();
      p->set_value();
    } else {
      p->set_value(co_await fn());
    }
  } catch (...) {
    p->set_exception(std::current_exception());
  }
}

}  // namespace detail

template <class F>
awaitable<std::invoke_result_t<F&>> offload(asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  using V = detail::offload_value_t<R>;
  // Built in its own statement: see the note on lambdas in co_await at the top.
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&,
                                 void(std::exception_ptr, std::optional<V>)>(
      detail::OffloadInit{&pool}, asio::use_awaitable, std::move(fn));
  auto v = co_await std::move(op);
  if constexpr (!std::is_void_v<R>) co_return std::move(*v);
}

template <class F>
awaitable<std::invoke_result_t<std::decay_t<F>&>> offload(F&& fn) {
  return offload(default_pool(), std::decay_t<F>(std::forward<F>(fn)));
}

template <class F>
std::future<typename detail::loop_result<F>::type> post_to_loop(F&& fn) {
  using T = typename detail::loop_result<F>::type;
  using R = std::invoke_result_t<std::decay_t<F>&>;
  auto p = std::make_shared<std::promise<T>>();
  auto fut = p->get_future();
  if constexpr (detail::is_awaitable<R>::value) {
    asio::post(loop(), [p, fn = std::decay_t<F>(std::forward<F>(fn))]() mutable {
      asio::co_spawn(loop(), detail::fulfil_from_loop<T>(std::move(fn), p), asio::detached);
    });
  } else {
    asio::post(loop(), [p, fn = std::decay_t<F>(std::forward<F>(fn))]() mutable {
      try {
        if constexpr (std::is_void_v<T>) {
          fn();
          p->set_value();
        } else {
          p->set_value(fn());
        }
      } catch (...) {
        p->set_exception(std::current_exception());
      }
    });
  }
  return fut;
}

template <class F>
typename detail::loop_result<F>::type run_on_loop(F&& fn) {
  if (on_loop())
    throw std::logic_error("run_on_loop called on the loop thread; co_await the work instead");
  return post_to_loop(std::forward<F>(fn)).get();
}

template <class T>
awaitable<T> shielded(awaitable<T> op) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<detail::ChildResult<T>>();
  asio::co_spawn(ex, detail::run_child(std::move(op), st), asio::detached);
  // `op` may already have run up to its first wait, and a cancel() may have come in
  // meanwhile: waiting for its end must not throw on that either.
  const bool throw_before = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await st->finished.async_wait(detail::unshielded_token());
  co_await asio::this_coro::throw_if_cancelled(throw_before);
  co_return st->take();
}

template <class T>
awaitable<T> with_timeout(awaitable<T> op, std::chrono::steady_clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<detail::ChildResult<T>>();
  // The completion handler keeps the signal alive for as long as the child runs.
  asio::co_spawn(ex, detail::run_child(std::move(op), st),
                 asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr) {}));
  asio::steady_timer timer(ex, d);
  timer.async_wait([st](boost::system::error_code ec) {
    if (ec || st->finished.is_set()) return;
    st->timed_out = true;
    st->signal.emit(asio::cancellation_type::terminal);
  });

  std::exception_ptr caller_cancelled;
  try {
    co_await st->finished.wait();
  } catch (...) {
    caller_cancelled = std::current_exception();
  }
  timer.cancel();
  if (caller_cancelled) {
    if (!st->finished.is_set()) st->signal.emit(asio::cancellation_type::terminal);
    // The child may refer to the caller's objects: wait for its end before unwinding.
    const bool throw_before = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await st->finished.async_wait(detail::unshielded_token());
    co_await asio::this_coro::throw_if_cancelled(throw_before);
    std::rethrow_exception(caller_cancelled);
  }
  if (st->timed_out && (st->error || !st->value)) throw TimeoutError();
  co_return st->take();
}

}  // namespace zrstudio::async
