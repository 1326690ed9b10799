#include "zrstudio/worker.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <string>
#include <vector>

#include "zrstudio/base/async.h"
#include "zrstudio/db.h"

namespace zrstudio::worker {

Runner::Runner() = default;

void Runner::start() {
  // Spawned on the running loop; its first turn comes once the caller has given the loop back.
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) return;
  boost::asio::co_spawn(async::loop(), _loop(), boost::asio::detached);
}

boost::asio::awaitable<void> Runner::_loop() {
  for (;;) {
    if (dispatching.load()) {
      try {
        if (dispatch_pass) dispatch_pass();
        passes.fetch_add(1);
      } catch (const std::exception& e) {
        db::log(std::string("[HỆ THỐNG] Lỗi bộ điều phối: ") + e.what());
      }
    }
    // Outside the error handling: a cancellation during the pause ends the loop.
    co_await async::sleep_for(async::scaled(period));
  }
}

void Runner::add_active(const std::string& task_id, std::function<void()> cancel) {
  std::lock_guard lk(mutex);
  active_[task_id] = std::move(cancel);
  active_n_.store(active_.size());
}

void Runner::remove_active(const std::string& task_id) {
  std::lock_guard lk(mutex);
  active_.erase(task_id);
  active_n_.store(active_.size());
}

boost::asio::awaitable<void> Runner::shutdown() {
  shutting_down.store(true);
  // Executions cancelled now are not marked stopped: the next start queues them again.
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lk(mutex);
    for (auto& [id, c] : active_) cancels.push_back(c);
  }
  for (auto& c : cancels) {
    try {
      if (c) c();
    } catch (const std::exception& e) {
      spdlog::warn("cancelling an execution at exit failed: {}", e.what());
    }
  }
  // The Muse clients close their page connections here once the runner keeps them.
  co_return;
}

Runner& runner() {
  static Runner r;
  return r;
}

}  // namespace zrstudio::worker
