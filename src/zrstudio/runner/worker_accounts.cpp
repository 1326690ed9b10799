// The task runner's per-account operations: checks, quota, page reload, the sign-in wait, the
// browser window, and which account owns a conversation.
#include "zrstudio/runner/worker_internal.h"

namespace zrstudio::worker {

// ---------------------------------------------------------------------------------------
// Account operations

async::Task Runner::spawn_op(const std::string& account_id, std::function<boost::asio::awaitable<void>()> coro) {
  {
    // A retired account gets an empty task here and its coroutine is never started, so callers
    // have to be ready for a task that stands for nothing.
    std::lock_guard lk(mutex);
    if (retired_.count(account_id)) return async::Task{};
  }
  // The key is unique among the operations of this runner, so a finishing operation erases just
  // its own entry even when the account has several.
  const std::uint64_t key = ++next_op_;
  // The operation's callable lives in the coroutine frame, so a coroutine lambda's captures stay
  // valid for as long as it runs.
  auto hold = [](std::function<boost::asio::awaitable<void>()> f) -> boost::asio::awaitable<void> { co_await f(); };
  // The mutex is free during the spawn because the completion handler locks it too, and a
  // std::mutex cannot be locked twice by one thread. The handler looks the account up again, as
  // its entry may be gone by then.
  async::Task task = async::spawn(hold(std::move(coro)), [this, account_id, key](std::exception_ptr) {
    std::lock_guard lk(mutex);
    auto it = ops_.find(account_id);
    if (it != ops_.end()) it->second.erase(key);
  });
  std::lock_guard lk(mutex);
  // An operation that has already ended is not filed: its completion handler may have run by now,
  // and nothing would take the entry out again.
  if (!task.done()) ops_[account_id][key] = task;
  else ops_[account_id];
  return task;
}

// Requests cancellation of the unfinished operations and sign-in waits and returns how many were
// asked to stop. It does not wait for them to end.
std::int64_t Runner::_stop_ops_on_loop() {
  std::vector<async::Task> targets;
  {
    std::lock_guard lk(mutex);
    for (auto& [aid, set] : ops_)
      for (auto& [k, t] : set)
        if (!t.done()) targets.push_back(t);
    // start_login files its waits in a map of their own, so the walk over `ops_` does not reach
    // them.
    for (auto& [aid, t] : login_tasks_)
      if (!t.done()) targets.push_back(t);
  }
  // Cancelling happens on copied handles after the lock is released, since a task that ends may
  // run the completion handler of spawn_op, which takes the mutex and changes `ops_`.
  for (auto& t : targets) t.cancel();
  return static_cast<std::int64_t>(targets.size());
}

std::int64_t Runner::stop_ops() {
  // A caller already on the loop runs the work directly; handing it to the loop and waiting for
  // the count would make the loop wait for itself.
  std::int64_t n = async::on_loop() ? _stop_ops_on_loop() : async::run_on_loop([this] { return _stop_ops_on_loop(); });
  // A cancelled check rethrows without writing its row, which would stay at "checking"; this puts
  // such rows back to "unknown".
  db::x("UPDATE accounts SET status='unknown', status_msg='Đã dừng kiểm tra' WHERE status='checking'");
  return n;
}

// Shows "checking" while the client gets ready, then settles the row as "ok", "logged_out" or
// "error". An account without a row is passed over silently.
boost::asio::awaitable<void> Runner::check_account(std::string account_id) {
  auto row = db::one("SELECT * FROM accounts WHERE id=?", {account_id});
  if (!row) co_return;
  const std::string tag = "[" + text_of(*row, "name") + "] ";
  db::update("accounts", account_id, {{"status", "checking"}, {"status_msg", "Đang kiểm tra"}});
  ClientPtr c = client(account_id);
  try {
    co_await c->ensure_ready(proxy_of(*row));
  } catch (const muse::NotLoggedIn& e) {
    db::update("accounts", account_id, {{"status", "logged_out"}, {"status_msg", e.what()}, {"checked_at", now()}});
    db::log(tag + "Chưa đăng nhập Muse.");
    co_return;
  } catch (const std::exception& e) {
    // Cancellation arrives as an ordinary exception and has to travel on; swallowed here, a
    // stopped check would be recorded as an account error.
    if (async::is_cancellation(e)) throw;
    db::update("accounts", account_id,
               {{"status", "error"}, {"status_msg", text::first_chars(e.what(), 300)}, {"checked_at", now()}});
    db::log(tag + "Lỗi kiểm tra: " + e.what());
    co_return;
  }
  db::update("accounts", account_id, {{"status", "ok"}, {"status_msg", "Đã đăng nhập"}, {"checked_at", now()}});
  db::log(tag + "Đã đăng nhập Muse.");
}

namespace {
// An absent key, or a reply that is not an object, reads as null, so a partial quota reply can
// still be stored.
Json field(const Json& q, const char* k) { return q.is_object() && q.contains(k) ? q[k] : Json(); }
// Null and the empty string both become ""; any other value keeps its JSON type.
Json text_or_empty(const Json& v) {
  if (v.is_null() || (v.is_string() && v.get<std::string>().empty())) return "";
  return v;
}
}  // namespace

// Unlike check_account, this never shows "checking", and a general failure leaves the stored quota
// and status untouched. `quiet` silences the result and general failures, but a lost sign-in is
// logged regardless.
boost::asio::awaitable<void> Runner::check_quota(std::string account_id, bool quiet) {
  auto row = db::one("SELECT * FROM accounts WHERE id=?", {account_id});
  if (!row) co_return;
  const std::string tag = "[" + text_of(*row, "name") + "] ";
  ClientPtr c = client(account_id);
  Json q;
  try {
    co_await c->ensure_ready(proxy_of(*row));
    q = co_await c->quota();
    Json topup_pct;
    Json total = field(q, "topupTotal");
    if (total.is_number() && total.get<double>() != 0) {
      // A non-zero total without a balance key counts as a failed reading, so nothing is stored. A
      // balance that is present but not a number counts as 0, which gives 100 % used.
      if (!q.contains("topupBalance")) throw std::runtime_error("'topupBalance'");
      Json bal = q["topupBalance"];
      double T = total.get<double>();
      double B = bal.is_number() ? bal.get<double>() : 0;
      // The balance is clamped to 0..T before the used share is taken: T=200 and B=50 give U=150,
      // thus 75 %, while B=250 gives 0 %. Halves round to the even number: T=8 and B=7 give 12.5,
      // stored as 12.
      double U = T - std::max(0.0, std::min(B, T));
      topup_pct = numbers::round_half_even_int(U * 100 / T);
    }
    Json label = text_or_empty(field(q, "subtitle"));
    if (label == "") label = text_or_empty(field(q, "label"));
    // One clock reading serves both time columns. A quota that could be read also proves the
    // sign-in, so the status becomes "ok" in the same update.
    const double t = now();
    db::update("accounts", account_id,
               {{"quota_pct", field(q, "pct")}, {"quota_reset", field(q, "resetsAt")},
                {"quota_status", text_or_empty(field(q, "status"))}, {"quota_tier", text_or_empty(field(q, "tier"))},
                {"quota_label", label}, {"topup_pct", topup_pct},
                {"topup_label", text_or_empty(field(q, "topupLabel"))}, {"quota_checked_at", t},
                {"status", "ok"}, {"status_msg", "Đã đăng nhập"}, {"checked_at", t}});
  } catch (const muse::NotLoggedIn& e) {
    db::update("accounts", account_id, {{"status", "logged_out"}, {"status_msg", e.what()}, {"checked_at", now()}});
    db::log(tag + "Chưa đăng nhập, không đọc được hạn mức.");
    co_return;
  } catch (const std::exception& e) {
    if (async::is_cancellation(e)) throw;
    if (!quiet) db::log(tag + "Lỗi đọc hạn mức: " + e.what());
    co_return;
  }
  // The log line prints the subtitle as it came, without the fallback to `label` that the stored
  // row gets.
  if (!quiet)
    db::log(tag + "Hạn mức: " + numbers::py_str(field(q, "tier")) + " · đã dùng " + numbers::py_str(field(q, "pct")) +
            "% · " + numbers::py_str(field(q, "subtitle")) + " · token bổ sung: " +
            numbers::py_str(field(q, "topupLabel")));
}

boost::asio::awaitable<void> Runner::refresh_session(std::string account_id) {
  auto row = db::one("SELECT * FROM accounts WHERE id=?", {account_id});
  if (!row) co_return;
  const std::string tag = "[" + text_of(*row, "name") + "] ";
  db::update("accounts", account_id, {{"status", "checking"}, {"status_msg", "Đang làm mới phiên"}});
  ClientPtr c = client(account_id);
  try {
    // The page is opened first because the reload acts on it; a failure in either step ends in the
    // same handlers.
    co_await c->open(proxy_of(*row), false);
    co_await c->refresh_session();
  } catch (const muse::NotLoggedIn& e) {
    db::update("accounts", account_id, {{"status", "logged_out"}, {"status_msg", e.what()}, {"checked_at", now()}});
    db::log(tag + "Phiên đã hết, cần đăng nhập lại.");
    co_return;
  } catch (const std::exception& e) {
    if (async::is_cancellation(e)) throw;
    db::update("accounts", account_id,
               {{"status", "error"}, {"status_msg", text::first_chars(e.what(), 300)}, {"checked_at", now()}});
    db::log(tag + "Lỗi làm mới phiên: " + e.what());
    co_return;
  }
  db::update("accounts", account_id, {{"status", "ok"}, {"status_msg", "Phiên tốt (vừa làm mới)"}, {"checked_at", now()}});
  db::log(tag + "Đã làm mới phiên Muse.");
}

// ---------------------------------------------------------------------------------------
// Sign-in wait and browser windows

boost::asio::awaitable<void> Runner::login(std::string account_id) {
  auto row = db::one("SELECT * FROM accounts WHERE id=?", {account_id});
  if (!row) co_return;  // the routes only ask for listed accounts
  const std::string tag = "[" + text_of(*row, "name") + "] ";
  ClientPtr c = client(account_id);
  db::update("accounts", account_id, {{"status", "checking"}, {"status_msg", "Đang chờ bạn đăng nhập trong Chrome"}});
  db::log(tag + "Mở Chrome để đăng nhập Muse…");
  std::string failure;
  bool failed = false;
  try {
    co_await c->open(proxy_of(*row), true);
    // The wait is timed from when the browser has opened, on the steady clock, so a change of the
    // system time neither shortens nor extends it.
    const auto t0 = std::chrono::steady_clock::now();
    const auto limit = async::scaled(LOGIN_LIMIT);
    while (std::chrono::steady_clock::now() - t0 < limit) {
      Json st = co_await c->state();
      // Both flags must be true. A missing flag or a reply that is not an object means "not yet",
      // and polling goes on.
      bool in = st.is_object() && st.value("connected", false) == true && st.value("hasChat", false) == true;
      if (in) {
        // Hiding comes before the row turns "ok", so if it throws, the wait ends as an error.
        co_await c->set_visible(false);
        db::update("accounts", account_id, {{"status", "ok"}, {"status_msg", "Đã đăng nhập"}, {"checked_at", now()}});
        db::log(tag + "✅ Đăng nhập Muse thành công, đã ẩn Chrome.");
        co_return;
      }
      // Unscaled, 900 s with a 3 s pause allows at most 300 polls, fewer as each state query takes
      // time too.
      co_await async::sleep_for(async::scaled(LOGIN_POLL));
    }
    // Reached only when the time runs out; the browser window is not hidden on this path.
    db::update("accounts", account_id, {{"status", "logged_out"}, {"status_msg", "Hết 15 phút chờ đăng nhập"}});
  } catch (const std::exception& e) {
    if (async::is_cancellation(e)) throw;
    // The text is copied because `e.what()` is valid only while the exception lives, and it is
    // used after the handler.
    failure = e.what();
    failed = true;
  }
  if (failed) {
    db::update("accounts", account_id, {{"status", "error"}, {"status_msg", text::first_chars(failure, 300)}});
    db::log(tag + "Lỗi mở Chrome đăng nhập: " + failure);
  }
}

// The check and the filing take the lock separately; being on the loop, with no suspension between
// them, is what keeps two waits from starting for one account. A finished wait stays in the map
// until the next one replaces it.
bool Runner::start_login(const std::string& account_id) {
  {
    std::lock_guard lk(mutex);
    auto it = login_tasks_.find(account_id);
    if (it != login_tasks_.end() && !it->second.done()) return false;
  }
  async::Task t = async::spawn(login(account_id));
  std::lock_guard lk(mutex);
  login_tasks_[account_id] = t;
  return true;
}

boost::asio::awaitable<void> Runner::show_browser(std::string account_id, bool visible) {
  {
    // An unknown or deleted account has no browser to show: nothing to do.
    std::lock_guard lk(mutex);
    if (retired_.count(account_id)) co_return;
  }
  // This comes before client(), which would otherwise make a client for an unknown id.
  if (!account_known(account_id)) co_return;
  ClientPtr c = client(account_id);
  // Without a session there is no window to change, and none is launched for it.
  if (!c->has_session()) co_return;
  co_await c->set_visible(visible);
}

boost::asio::awaitable<void> Runner::open_thread(std::string account_id, std::string url) {
  auto row = db::one("SELECT * FROM accounts WHERE id=?", {account_id});
  // The other operations return quietly when the row is gone; here the caller gets an error to
  // report.
  if (!row) throw std::runtime_error("Tài khoản tạo hội thoại này đã bị xoá");
  ClientPtr c = client(account_id);
  // The browser is found in order of cost: one that is running and reachable, then one on a saved
  // port that can be adopted, and only then a new start. The view opens in whichever was obtained.
  if (c->browser_port() && c->browser_reachable(std::nullopt)) {
    // the running browser is used as it is
  } else if (auto saved = c->adoptable_port()) {
    // Adopted only when the browser on the saved port is this account's own.
    c->adopt(*saved, proxy_of(*row));
  } else {
    co_await c->browser_start(proxy_of(*row), false);
  }
  co_await c->open_view(url);
}

// ---------------------------------------------------------------------------------------
// Conversation ownership

boost::asio::awaitable<std::set<std::string>> Runner::account_sessions(Row acc) {
  // Failures are not caught here; owners_of handles them for each account.
  ClientPtr c = client(text_of(acc, "id"));
  co_await c->ensure_ready(proxy_of(acc));
  Json list = co_await c->sessions();
  std::set<std::string> ids;
  // An id that is not a string is taken as its JSON text, so 42 becomes "42" and can match a text
  // id. A reply that is not an array gives an empty set, the same as an account without
  // conversations.
  if (list.is_array())
    for (const auto& s : list)
      if (s.is_object() && s.contains("id")) ids.insert(s["id"].is_string() ? s["id"].get<std::string>() : s["id"].dump());
  co_return ids;
}

boost::asio::awaitable<std::map<std::string, Row>> Runner::owners_of(std::vector<std::string> session_ids,
                                                                      std::string account_id) {
  std::string sql = "SELECT * FROM accounts WHERE enabled=1 AND status NOT IN ('logged_out')";
  db::Args args;
  if (!account_id.empty()) {
    sql += " AND id=?";
    args.push_back(account_id);
  }
  sql += " ORDER BY seq";
  auto accs = db::q(sql, args);
  std::map<std::string, Row> found;
  // The set drops duplicates, so the early stop compares distinct ids: {"a","a","b"} needs two
  // owners, not three. With no ids, 0 >= 0 ends the loop before an account is contacted.
  std::set<std::string> wanted(session_ids.begin(), session_ids.end());
  for (const auto& acc : accs) {
    if (found.size() >= wanted.size()) break;
    std::set<std::string> listed;
    std::string failure;
    bool failed = false;
    try {
      listed = co_await account_sessions(acc);
    } catch (const std::exception& e) {
      if (async::is_cancellation(e)) throw;
      failure = e.what();
      failed = true;
    }
    // One unreachable account does not end the search. An id absent from the result may therefore
    // belong to an account that could not be asked.
    if (failed) {
      db::log("[" + text_of(acc, "name") + "] Không kiểm tra được hội thoại: " + failure);
      continue;
    }
    // When several accounts list the same conversation, the one with the lowest `seq` keeps it.
    for (const auto& id : wanted)
      if (listed.count(id) && !found.count(id)) found[id] = acc;
    if (found.size() >= wanted.size()) break;
  }
  co_return found;
}

}  // namespace zrstudio::worker
