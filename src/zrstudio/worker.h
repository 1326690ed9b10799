// The task runner: the one Runner object of the process and its dispatch loop.
//
// Only what the HTTP core needs today lives here (start, shut-down, the dispatching flag and the
// count of running executions); the scheduler pass, task executions and account operations join
// this class later.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zrstudio::worker {

// Pause between two turns of the dispatch loop.
inline constexpr std::chrono::milliseconds DISPATCH_PERIOD{1000};

class Runner {
 public:
  Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // On the loop, once: starts the dispatch loop as a task of its own and returns at once.
  void start();
  // On the loop, once at exit: marks the runner as shutting down and cancels the running
  // executions (they are not marked stopped). Muse clients are closed here once they exist.
  boost::asio::awaitable<void> shutdown();

  // True while the dispatch loop deals queued tasks out; read and written whole from any thread.
  std::atomic<bool> dispatching{false};
  std::atomic<bool> shutting_down{false};

  // Running executions by task id: a cancel function for each. Changed only on the loop, under
  // `mutex`; active_count() is safe from any thread.
  std::size_t active_count() const { return active_n_.load(); }
  void add_active(const std::string& task_id, std::function<void()> cancel);
  void remove_active(const std::string& task_id);

  // One scheduler pass; replaced by the real dealing pass. Runs on the loop, must not wait.
  std::function<void()> dispatch_pass;
  // Pause between two turns (tests shorten it).
  std::chrono::milliseconds period = DISPATCH_PERIOD;
  // Number of passes run so far (diagnostics and tests).
  std::atomic<std::size_t> passes{0};
  bool started() const { return started_.load(); }

  mutable std::mutex mutex;

 private:
  boost::asio::awaitable<void> _loop();
  std::map<std::string, std::function<void()>> active_;
  std::atomic<std::size_t> active_n_{0};
  std::atomic<bool> started_{false};
};

// The single runner of the process.
Runner& runner();

}  // namespace zrstudio::worker
