// The task runner: the one Runner object, its dispatch loop, its clients, copies of its state for
// other threads and run control. The scheduler pass is in worker_dealing.cpp, task executions in
// worker_exec.cpp, per-account operations in worker_accounts.cpp.
#include "zrstudio/runner/worker_internal.h"

namespace zrstudio::worker {

// ---------------------------------------------------------------------------------------
// The object and its loop

Runner::Runner() {
  sends_idle_.set();
  wind_down_done_.clear();
}

Runner::~Runner() {
  if (loop_task_) loop_task_.cancel();
}

double Runner::now() const {
  if (clock) return clock();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void Runner::start() {
  // A process that serves again after a stop (tests do) starts without the quit of the last run.
  if (wound_down_) {
    wound_down_ = false;
    wind_down_done_.clear();
    sends_finished_at_quit_ = 0;
    shutting_down.store(false);
    std::lock_guard lk(mutex);
    for (auto& [id, c] : clients_)
      if (auto* m = c ? c->muse() : nullptr) m->sends_closed = false;
  }
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) return;
  loop_task_ = async::spawn(_loop());
}

boost::asio::awaitable<void> Runner::end_dispatch_loop() {
  if (!loop_task_) co_return;
  loop_task_.cancel();
  // The loop reads this object until it has ended: wait for that, not just for the request.
  co_await loop_task_.join();
}

boost::asio::awaitable<void> Runner::_loop() {
  for (;;) {
    if (dispatching.load() && !launches_held()) {
      std::string failure;
      bool failed = false;
      try {
        if (dispatch_pass) dispatch_pass();
        else _dispatch();
        passes.fetch_add(1);
        last_loop_error_.clear();
      } catch (const std::exception& e) {
        if (async::is_cancellation(e)) throw;
        failure = e.what();
        failed = true;
      }
      // A cause that lasts would otherwise write the same line every second.
      if (failed && failure != last_loop_error_) {
        last_loop_error_ = failure;
        safe_log("[HỆ THỐNG] Lỗi bộ điều phối: " + failure);
      }
    }
    // Outside the error handling: a cancellation during the pause ends the loop.
    co_await async::sleep_for(async::scaled(period));
  }
}

ClientPtr Runner::client(const std::string& account_id) {
  ClientPtr c;
  {
    std::lock_guard lk(mutex);
    auto it = clients_.find(account_id);
    if (it != clients_.end()) c = it->second;
  }
  if (!c) {
    {
      // A deleted account never gets a client again: that would start its browser anew.
      std::lock_guard lk(mutex);
      if (retired_.count(account_id)) throw std::runtime_error("Tài khoản này đã bị xoá");
    }
    // Nor does an id the store does not have: each would be kept for good.
    if (!account_known(account_id)) throw std::runtime_error("Không có tài khoản này");
    auto log = [](const std::string& line) { safe_log(line); };
    c = client_factory ? client_factory(account_id, log) : make_muse_client(account_id, log);
    std::lock_guard lk(mutex);
    clients_[account_id] = c;
    client_order_.push_back(account_id);
  }
  c->set_vpn(db::get_setting("touch_vpn") == "1", db::get_setting("vpn_location"));
  return c;
}

boost::asio::awaitable<void> Runner::close_account(std::string account_id) {
  ClientPtr c;
  {
    std::lock_guard lk(mutex);
    auto it = clients_.find(account_id);
    if (it == clients_.end()) co_return;
    c = it->second;
    clients_.erase(it);
    std::erase(client_order_, account_id);
  }
  co_await c->shutdown();
}

boost::asio::awaitable<void> Runner::retire_account(std::string account_id) {
  std::vector<async::Task> stopping;
  {
    std::lock_guard lk(mutex);
    retired_.insert(account_id);
    if (auto it = ops_.find(account_id); it != ops_.end())
      for (auto& [k, t] : it->second) stopping.push_back(t);
    if (auto it = login_tasks_.find(account_id); it != login_tasks_.end()) stopping.push_back(it->second);
  }
  for (auto& t : stopping) t.cancel();
  // While the browser is shut no operation or client is made for the account. Only once it is
  // shut is the account retired for good: when shutting fails, the account stays usable.
  std::exception_ptr failed;
  try {
    for (auto& t : stopping) co_await t.join();
    co_await close_account(account_id);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    {
      std::lock_guard lk(mutex);
      retired_.erase(account_id);
    }
    std::rethrow_exception(failed);
  }
}

Runner::Sending::Sending(Runner& r, std::string task_id) : runner_(&r), task_id_(std::move(task_id)) {
  runner_->sending_.insert(task_id_);
  runner_->sends_idle_.clear();
}

Runner::Sending::~Sending() { release(); }

void Runner::Sending::release() {
  if (ended_) return;
  ended_ = true;
  runner_->sending_.erase(task_id_);
  if (runner_->sending_.empty()) runner_->sends_idle_.set();
}

void Runner::Sending::end() {
  if (ended_) return;
  release();
  if (runner_->shutting_down.load()) {
    ++runner_->sends_finished_at_quit_;
    async::throw_cancelled();
  }
}

Runner::Sending Runner::_begin_send(const std::string& task_id) {
  if (shutting_down.load()) async::throw_cancelled();
  return Sending(*this, task_id);
}

boost::asio::awaitable<void> Runner::wind_down() {
  if (wound_down_) {
    co_await wind_down_done_.wait();
    co_return;
  }
  wound_down_ = true;
  shutting_down.store(true);
  // However this ends, the shut-down that waits for it goes on.
  struct Done {
    async::AsyncEvent& ev;
    ~Done() { ev.set(); }
  } done{wind_down_done_};
  // Executions that have not handed a message to Muse stop now; the sends under way are left to
  // finish. Each stays "running" in the store and is taken up again at the next start.
  std::vector<Active> targets;
  std::size_t busy = 0;
  {
    std::lock_guard lk(mutex);
    busy = active_.size();
    for (auto& [id, a] : active_)
      if (!sending_.count(id)) targets.push_back(a);
    // A send still waiting for its turn behind another one on the same account goes no further.
    for (auto& [id, c] : clients_)
      if (auto* m = c ? c->muse() : nullptr) m->sends_closed = true;
  }
  const std::size_t in_flight = sending_.size();
  for (auto& a : targets) {
    try {
      a.cancel();
    } catch (const std::exception& e) {
      spdlog::warn("cancelling an execution at exit failed: {}", e.what());
    }
  }
  bool waited_out = false;
  if (in_flight > 0) {
    try {
      auto idle = async::with_timeout(sends_idle_.wait(), SEND_DRAIN_WAIT);
      co_await std::move(idle);
    } catch (const async::TimeoutError&) {
      waited_out = true;
    }
  }
  const std::size_t unfinished = waited_out ? sending_.size() : 0;
  const std::size_t finished = sends_finished_at_quit_;
  try {
    auto r = db::one("SELECT COUNT(*) n FROM tasks WHERE status IN ('queued','running') AND origin='muse'");
    const std::int64_t waiting = r ? (*r)["n"].get<std::int64_t>() : 0;
    if (busy > 0 || waiting > 0) {
      std::string line =
          "[HỆ THỐNG] Đóng app: đã gửi xong " + std::to_string(finished) + " prompt đang gửi dở";
      if (unfinished > 0)
        line += ", " + std::to_string(unfinished) + " prompt chưa được Muse trả lời sau " +
                std::to_string(SEND_DRAIN_WAIT.count() / 1000) + " giây";
      line += "; " + std::to_string(waiting) + " tác vụ còn chờ, sẽ chạy tiếp khi mở lại app.";
      db::log(line);
    }
  } catch (const std::exception& e) {
    spdlog::warn("the quit line could not be written: {}", e.what());
  }
}

boost::asio::awaitable<void> Runner::shutdown() {
  co_await wind_down();
  std::vector<Active> targets;
  std::vector<ClientPtr> cs;
  {
    std::lock_guard lk(mutex);
    for (auto& [id, a] : active_) targets.push_back(a);
    for (auto& id : client_order_) cs.push_back(clients_[id]);
  }
  for (auto& a : targets) {
    try {
      a.cancel();
    } catch (const std::exception& e) {
      spdlog::warn("cancelling an execution at exit failed: {}", e.what());
    }
  }
  for (auto& c : cs) {
    try {
      co_await c->close();
    } catch (const std::exception& e) {
      spdlog::warn("closing a Muse client at exit failed: {}", e.what());
    }
  }
}

void Runner::push_vpn(const std::string*, const bool*) {
  bool on = db::get_setting("touch_vpn") == "1";
  std::string loc = db::get_setting("vpn_location");
  std::vector<ClientPtr> cs;
  {
    std::lock_guard lk(mutex);
    for (auto& [id, c] : clients_) cs.push_back(c);
  }
  for (auto& c : cs) {
    c->set_vpn(on, loc);
    c->clear_vpn_port();
  }
}

// ---------------------------------------------------------------------------------------
// Copies for other threads

bool Runner::is_active(const std::string& task_id) const {
  std::lock_guard lk(mutex);
  return active_.count(task_id) > 0;
}

std::map<std::string, std::pair<std::string, std::string>> Runner::active_meta_copy() const {
  std::lock_guard lk(mutex);
  return active_meta_;
}

std::size_t Runner::ops_running(const std::string& account_id) const {
  std::lock_guard lk(mutex);
  auto it = ops_.find(account_id);
  if (it == ops_.end()) return 0;
  std::size_t n = 0;
  for (auto& [k, t] : it->second) n += !t.done();
  return n;
}

bool Runner::login_pending(const std::string& account_id) const {
  std::lock_guard lk(mutex);
  auto it = login_tasks_.find(account_id);
  return it != login_tasks_.end() && !it->second.done();
}

std::vector<std::string> Runner::client_ids() const {
  std::lock_guard lk(mutex);
  return client_order_;
}

void Runner::add_active(const std::string& task_id, std::function<void()> cancel) {
  std::lock_guard lk(mutex);
  active_[task_id] = Active{async::Task{}, std::move(cancel)};
  active_n_.store(active_.size());
}

void Runner::remove_active(const std::string& task_id) {
  std::lock_guard lk(mutex);
  active_.erase(task_id);
  active_meta_.erase(task_id);
  active_n_.store(active_.size());
}

// ---------------------------------------------------------------------------------------
// Run control

std::int64_t Runner::run(const std::optional<std::vector<std::string>>& task_ids,
                         const std::optional<std::string>& project_id, const std::vector<std::string>& statuses,
                         const std::optional<std::string>& kind) {
  std::int64_t n = 0;
  if (task_ids && !task_ids->empty()) {
    db::Args args(task_ids->begin(), task_ids->end());
    n = db::x("UPDATE tasks SET status='queued', progress=0, message='Chờ chạy', attempts=0 WHERE id IN (" +
                  in_marks(task_ids->size()) + ") AND status NOT IN ('running','queued') AND origin='muse'",
              args);
  } else if (project_id && !statuses.empty()) {
    db::Args args{*project_id};
    for (const auto& s : statuses) args.push_back(s);
    std::string sql = "UPDATE tasks SET status='queued', progress=0, message='Chờ chạy', attempts=0 WHERE project_id=? AND status IN (" +
                      in_marks(statuses.size()) + ") AND origin='muse'";
    if (kind) {
      sql += " AND kind=?";
      args.push_back(*kind);
    }
    n = db::x(sql, args);
  }
  dispatching.store(true);
  return n;
}

std::pair<std::int64_t, std::int64_t> Runner::halt() {
  dispatching.store(false);
  auto r = db::one("SELECT COUNT(*) n FROM tasks WHERE status='queued'");
  std::int64_t n = r ? (*r)["n"].get<std::int64_t>() : 0;
  db::x("UPDATE tasks SET status='stopped', message='Đã dừng — chưa gửi' WHERE status='queued'");
  std::int64_t running = static_cast<std::int64_t>(active_count());
  db::log("[HỆ THỐNG] Đã dừng: " + std::to_string(n) + " prompt chưa gửi sẽ không chạy, " + std::to_string(running) +
          " tác vụ đang chạy sẽ chạy nốt.");
  return {n, running};
}

void Runner::pause() {
  dispatching.store(false);
  db::log("[HỆ THỐNG] Tạm dừng: không giao tác vụ mới, tác vụ đang chạy vẫn chạy nốt.");
}

std::int64_t Runner::stop(const std::optional<std::vector<std::string>>& task_ids) {
  std::vector<Active> targets;
  if (!task_ids) {
    dispatching.store(false);
    db::x("UPDATE tasks SET status='idle', message='' WHERE status='queued'");
    std::lock_guard lk(mutex);
    for (auto& [id, a] : active_) targets.push_back(a);
  } else {
    if (!task_ids->empty()) {
      db::Args args(task_ids->begin(), task_ids->end());
      db::x("UPDATE tasks SET status='stopped', message='Đã dừng' WHERE status='queued' AND id IN (" +
                in_marks(task_ids->size()) + ")",
            args);
    }
    std::lock_guard lk(mutex);
    for (const auto& id : *task_ids) {
      auto it = active_.find(id);
      if (it != active_.end()) targets.push_back(it->second);
    }
  }
  // Task::cancel hands itself to the loop when called from another thread.
  for (auto& a : targets) a.cancel();
  return static_cast<std::int64_t>(targets.size());
}

Runner& runner() {
  // Never destroyed: the loop thread may still run when the process ends, and the clients it
  // holds must not go away under it.
  static Runner* r = new Runner();
  return *r;
}

}  // namespace zrstudio::worker
