#include "zrstudio/api/account_routes.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "zrstudio/api/app.h"
#include "zrstudio/api/proxy_routes.h"
#include "zrstudio/api/records.h"
#include "zrstudio/base/async.h"
#include "zrstudio/base/numbers.h"
#include "zrstudio/db.h"
#include "zrstudio/engine/vpn.h"
#include "zrstudio/runner/worker.h"

namespace zrstudio::api {

namespace {

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

int64_t clamp(int64_t v, int64_t lo, int64_t hi) { return std::max(lo, std::min(hi, v)); }

int64_t setting_int(const char* key) {
  // Empty (or unreadable) text counts as 0: the list must always answer.
  return numbers::try_parse_int(db::get_setting(key)).value_or(0);
}

// The operations and sign-in waits these routes started, per account, so that deleting an
// account can stop exactly its own work before its browser is shut down. Loop only.
struct AccountWork {
  std::map<std::string, std::vector<async::Task>> ops;
  // The latest sign-in wait of each account; replaced, never removed.
  std::map<std::string, async::Task> logins;
};
AccountWork& work() {
  static AccountWork w;
  return w;
}

void file_op(const std::string& aid, async::Task t) {
  auto& list = work().ops[aid];
  std::erase_if(list, [](const async::Task& x) { return x.done(); });
  if (!t.done()) list.push_back(std::move(t));
}

using OpFn = boost::asio::awaitable<void> (*)(const std::string&);

boost::asio::awaitable<void> op_check(const std::string& aid) { return worker::runner().check_account(aid); }
boost::asio::awaitable<void> op_quota(const std::string& aid) { return worker::runner().check_quota(aid, false); }
boost::asio::awaitable<void> op_refresh(const std::string& aid) { return worker::runner().refresh_session(aid); }

void start_op(const std::string& aid, OpFn fn) {
  file_op(aid, worker::runner().spawn_op(aid, [aid, fn] { return fn(aid); }));
}

// ---- Records ---------------------------------------------------------------------------------

Reply accounts_list(Request&) {
  auto rows = db::q("SELECT * FROM accounts ORDER BY seq");
  const double now = now_seconds();
  // The runner keeps these tables on the loop and hands out copies taken under its lock.
  auto& r = worker::runner();
  auto active = r.active_meta_copy();
  ojson list = ojson::array();
  for (auto& row : rows) {
    const std::string id = row["id"].get<std::string>();
    const bool out = worker::quota_exhausted(row, now);
    const bool topup = worker::on_topup(row, now);
    int64_t running = 0;
    for (const auto& [tid, meta] : active)
      if (meta.first == id) ++running;
    row["quota_out"] = out;
    row["on_topup"] = topup;
    row["slow_video"] = out ? worker::video_when_out() : false;
    row["busy_ops"] = static_cast<int64_t>(r.ops_running(id));
    row["running"] = running;
    list.push_back(std::move(row));
  }
  ojson locations = ojson::array();
  for (auto loc : engine::vpn::LOCATIONS) locations.push_back(std::string(loc));
  ojson out = ojson::object();
  out["accounts"] = std::move(list);
  out["mode"] = db::get_setting("account_mode");
  out["max_parallel_accounts"] = setting_int("max_parallel_accounts");
  out["max_total_threads"] = setting_int("max_total_threads");
  out["use_topup"] = db::get_setting("use_topup") != "0";
  out["video_when_out"] = worker::video_when_out();
  out["touch_vpn"] = db::get_setting("touch_vpn") == "1";
  out["vpn_location"] = db::get_setting("vpn_location");
  out["vpn_locations"] = std::move(locations);
  return out;
}

Reply account_add(Request&) {
  std::string id = db::new_id();
  // The largest seq and the insert under one hold of the store's lock: two adds at once never
  // share a seq.
  auto hold = db::lock();
  auto m = db::one("SELECT MAX(seq) m FROM accounts");
  int64_t seq = (m && (*m)["m"].is_number_integer()) ? (*m)["m"].get<int64_t>() + 1 : 1;
  db::x("INSERT INTO accounts(id, seq, name, created_at) VALUES(?,?,?,?)",
        {id, seq, "Tài khoản " + std::to_string(seq), now_seconds()});
  hold.unlock();
  return ok({{"id", id}});
}

Reply account_edit(Request& req) {
  const auto& in = req.body_as<AccountIn>();
  db::Fields f;
  if (in.name) f.emplace_back("name", *in.name);
  if (in.email) f.emplace_back("email", *in.email);
  if (in.enabled) f.emplace_back("enabled", *in.enabled ? 1 : 0);
  if (in.image_threads) f.emplace_back("image_threads", clamp(*in.image_threads, 0, 10));
  if (in.video_threads) f.emplace_back("video_threads", clamp(*in.video_threads, 0, 10));
  if (in.proxy_id) f.emplace_back("proxy_id", in.proxy_id->empty() ? db::Value(nullptr) : db::Value(*in.proxy_id));
  db::update("accounts", req.param("aid"), f);
  return ok();
}

boost::asio::awaitable<Reply> account_delete(Request& req) {
  const std::string aid = req.param("aid");
  // Its own operations and sign-in wait stop first, so none of them reopens the browser that
  // is shut down next, or writes to the row after it is gone.
  std::vector<async::Task> stopping;
  if (auto it = work().ops.find(aid); it != work().ops.end()) {
    stopping = std::move(it->second);
    work().ops.erase(it);
  }
  if (auto it = work().logins.find(aid); it != work().logins.end()) stopping.push_back(it->second);
  for (auto& t : stopping) t.cancel();
  for (auto& t : stopping) co_await t.join();

  // The runner's own operations (a quiet quota reading after a task) stop too, before the
  // browser is shut, and none is started for the account again. A browser that cannot be shut
  // leaves the account as it was, usable, and nothing is deleted.
  std::optional<std::string> failure;
  try {
    co_await worker::runner().retire_account(aid);
  } catch (const std::exception& e) {
    if (async::is_cancellation(e)) throw;
    failure = e.what();
  }
  if (failure) throw std::runtime_error("Không tắt được trình duyệt của tài khoản nên chưa xoá: " + *failure);
  db::x("UPDATE tasks SET status='error', message=? WHERE account_id=? AND cont_session IS NOT NULL "
        "AND status IN ('queued','idle','stopped')",
        {CONT_ACCOUNT_GONE, aid});
  // A send that may have reached the deleted account's Muse can no longer be looked for there.
  db::x("UPDATE tasks SET status='queued', account_id=CASE WHEN cont_session IS NULL THEN NULL ELSE account_id END, "
        "session_id=NULL, send_at=NULL, send_account=NULL WHERE account_id=? AND status='queued'",
        {aid});
  db::x("DELETE FROM accounts WHERE id=?", {aid});
  co_return Reply(ok());
}

Reply accounts_limits(Request& req) {
  const auto& in = req.body_as<LimitsIn>();
  if (in.max_parallel_accounts)
    db::set_setting("max_parallel_accounts", static_cast<long long>(clamp(*in.max_parallel_accounts, 0, 200)));
  if (in.max_total_threads)
    db::set_setting("max_total_threads", static_cast<long long>(clamp(*in.max_total_threads, 0, 200)));
  return ok();
}

Reply account_mode(Request& req) {
  const auto& in = req.body_as<ModeIn>();
  db::set_setting("account_mode", in.mode == "sequential" ? "sequential" : "rotate");
  return ok();
}

// ---- Operations ------------------------------------------------------------------------------

boost::asio::awaitable<Reply> account_login(Request& req) {
  const std::string aid = req.param("aid");
  auto& logins = work().logins;
  if (auto it = logins.find(aid); it != logins.end() && !it->second.done()) {
    co_await worker::runner().show_browser(aid, true);
    co_return Reply(ok({{"msg", "Cửa sổ đăng nhập đang mở"}}));
  }
  // Looked up and filed without any wait in between: two requests never start two waits.
  logins[aid] = async::spawn(worker::runner().login(aid));
  co_return Reply(ok());
}

boost::asio::awaitable<Reply> account_check(Request& req) {
  start_op(req.param("aid"), op_check);
  co_return Reply(ok());
}

boost::asio::awaitable<Reply> account_quota(Request& req) {
  start_op(req.param("aid"), op_quota);
  co_return Reply(ok());
}

boost::asio::awaitable<Reply> account_refresh(Request& req) {
  start_op(req.param("aid"), op_refresh);
  co_return Reply(ok());
}

boost::asio::awaitable<Reply> account_test_proxy(Request& req) {
  const std::string aid = req.param("aid");
  auto acc = db::one("SELECT proxy_id, name FROM accounts WHERE id=?", {aid});
  if (!acc || !(*acc)["proxy_id"].is_string() || (*acc)["proxy_id"].get<std::string>().empty())
    throw HttpRefusal(400, "Tài khoản này chưa gán proxy");
  const std::string pid = (*acc)["proxy_id"].get<std::string>();
  auto proxy = db::one("SELECT * FROM proxies WHERE id=?", {pid});
  if (!proxy) throw HttpRefusal(400, "Tài khoản này chưa gán proxy");
  ojson row = db::proxy_row(*proxy);
  auto check = async::offload(proxy_check_pool(), [row] { return _check_proxy(row); });
  ProxyCheckResult r = co_await std::move(check);
  store_check(pid, r);
  co_return Reply(ok({{"status", r.status},
                      {"ping", r.ping_ms ? ojson(*r.ping_ms) : ojson(nullptr)},
                      {"ip", r.ip},
                      {"country", r.country}}));
}

boost::asio::awaitable<Reply> accounts_bulk(Request& req) {
  const auto& in = req.body_as<BulkIn>();
  OpFn fn = nullptr;
  if (in.action == "quota") fn = op_quota;
  else if (in.action == "check") fn = op_check;
  else if (in.action == "refresh") fn = op_refresh;
  if (!fn) throw HttpRefusal(400, "Hành động không hợp lệ");
  auto ids = db::q("SELECT id FROM accounts WHERE enabled=1 ORDER BY seq");
  for (const auto& r : ids) start_op(r["id"].get<std::string>(), fn);
  co_return Reply(ok({{"n", static_cast<int64_t>(ids.size())}}));
}

Reply accounts_stop(Request&) {
  // The sign-in waits are cancelled on the loop, then the runner cancels the operations and
  // resets the accounts still "checking".
  int64_t n = async::run_on_loop([] {
    int64_t k = 0;
    for (auto& [aid, t] : work().logins) {
      if (t.done()) continue;
      t.cancel();
      ++k;
    }
    return k;
  });
  n += worker::runner().stop_ops();
  return ok({{"n", n}});
}

boost::asio::awaitable<Reply> account_browser(Request& req) {
  co_await worker::runner().show_browser(req.param("aid"), req.q_bool("show"));
  co_return Reply(ok());
}

}  // namespace

void register_account_routes(App& app) {
  app.get("/api/accounts", accounts_list);
  app.post("/api/accounts", account_add);
  app.patch("/api/accounts/{aid}", account_edit).body<AccountIn>();
  app.del("/api/accounts/{aid}", account_delete);
  app.post("/api/accounts/{aid}/login", account_login);
  app.post("/api/accounts/{aid}/check", account_check);
  app.post("/api/accounts/{aid}/quota", account_quota);
  app.post("/api/accounts/{aid}/refresh", account_refresh);
  app.post("/api/accounts/{aid}/test-proxy", account_test_proxy);
  app.post("/api/accounts/bulk", accounts_bulk).body<BulkIn>();
  app.post("/api/accounts/stop", accounts_stop);
  app.post("/api/accounts/limits", accounts_limits).body<LimitsIn>();
  app.post("/api/accounts/{aid}/browser", account_browser).query("show", ParamType::Bool, true);
  app.post("/api/accounts/mode", account_mode).body<ModeIn>();
}

}  // namespace zrstudio::api
