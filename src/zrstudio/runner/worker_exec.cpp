// The task runner's executions: one task on one account, with its retry policy and outcome.
#include "zrstudio/runner/worker_internal.h"

namespace zrstudio::worker {

// ---------------------------------------------------------------------------------------
// Task execution

void Runner::_fail(const Row& t, const std::string& name, const std::string& msg) {
  const std::string id = text_of(t, "id");
  std::int64_t attempts = (t["attempts"].is_number() ? t["attempts"].get<std::int64_t>() : 0) + 1;
  std::int64_t retries = whole("max_retries");
  if (attempts <= retries) {
    db::update("tasks", id,
               {{"status", "queued"}, {"attempts", attempts}, {"progress", 0}, {"session_id", nullptr},
                {"message", "Thử lại lần " + std::to_string(attempts) + ": " + text::first_chars(msg, 200)}});
    db::log("[" + name + "] Tác vụ #" + seq_of(t) + " lỗi, thử lại (" + std::to_string(attempts) + "/" +
            std::to_string(retries) + "): " + msg);
  } else {
    db::update("tasks", id,
               {{"status", "error"}, {"attempts", attempts}, {"progress", 0}, {"message", text::first_chars(msg, 500)}});
    db::log("[" + name + "] ❌ Tác vụ #" + seq_of(t) + " lỗi: " + msg);
  }
}

boost::asio::awaitable<void> Runner::_run(std::string task_id, Row acc) {
  auto row = db::one("SELECT * FROM tasks WHERE id=?", {task_id});
  if (!row) co_return;
  Row t = db::task_row(*row);
  const std::string name = text_of(acc, "name");
  ClientPtr c = client(text_of(acc, "id"));

  enum class End { none, cancelled, signed_out, failed };
  End end = End::none;
  std::exception_ptr cancel_ep;
  std::string msg;
  try {
    co_await _execute(task_id, acc, t);
  } catch (const std::exception& e) {
    if (async::is_cancellation(e)) {
      end = End::cancelled;
      cancel_ep = std::current_exception();
    } else if (dynamic_cast<const muse::NotLoggedIn*>(&e)) {
      end = End::signed_out;
      msg = e.what();
    } else {
      end = End::failed;
      msg = e.what();
      if (!plain_failure(e)) msg = type_name(e) + ": " + msg;
      else if (msg.empty()) msg = type_name(e);
    }
  }

  if (end == End::cancelled) {
    if (shutting_down.load()) std::rethrow_exception(cancel_ep);
    // From here on a second stop cannot cut the clean-up short: the row always leaves "running".
    co_await async::shield();
    std::string sid;
    try {
      auto cur = db::one("SELECT session_id FROM tasks WHERE id=?", {task_id});
      if (!cur) std::rethrow_exception(cancel_ep);
      sid = text_of(*cur, "session_id");
    } catch (const std::exception& e) {
      if (async::is_cancellation(e)) throw;
      spdlog::warn("reading a stopped task failed: {}", e.what());
    }
    if (!sid.empty()) co_await _cancel_at_muse(text_of(acc, "id"), sid);
    auto record = _store_outcome(task_id, [&] {
      db::update("tasks", task_id, {{"status", "stopped"}, {"progress", 0}, {"message", "Đã dừng"}, {"session_id", nullptr}});
    });
    co_await std::move(record);
    std::rethrow_exception(cancel_ep);
  }
  if (end == End::signed_out) {
    auto record = _store_outcome(task_id, [&] {
    db::update("accounts", text_of(acc, "id"), {{"status", "logged_out"}, {"status_msg", msg}, {"checked_at", now()}});
    // A prompt already sent lives in a conversation of this account: the task waits for it.
    auto cur = db::one("SELECT session_id FROM tasks WHERE id=?", {task_id});
    bool bound = !text_of(t, "cont_session").empty() || (cur && !text_of(*cur, "session_id").empty());
    if (bound)
      db::update("tasks", task_id, {{"status", "queued"}, {"progress", 0}, {"message", "Chờ " + name + " đăng nhập lại"}});
    else
      db::update("tasks", task_id,
                 {{"status", "queued"}, {"progress", 0}, {"message", "Chờ tài khoản khác"}, {"account_id", nullptr}});
    db::log("[" + name + "] ⚠ " + msg + ". Tác vụ #" + seq_of(t) + " trả về hàng chờ.");
    });
    co_await std::move(record);
  }
  if (end == End::failed) {
    auto record = _store_outcome(task_id, [&] { _fail(t, name, msg); });
    co_await std::move(record);
  }
}

boost::asio::awaitable<void> Runner::_store_outcome(std::string task_id, std::function<void()> write) {
  // A busy store must not leave the row "running" until the next start: try again a few times
  // after a pause, then fall back to the plain error row.
  for (int attempt = 1;; ++attempt) {
    std::string failure;
    try {
      write();
      co_return;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    spdlog::warn("recording the outcome of task {} failed (attempt {}): {}", task_id, attempt, failure);
    if (attempt >= OUTCOME_ATTEMPTS) {
      _leave_running(task_id, failure, "error");
      co_return;
    }
    co_await async::sleep_for(async::scaled(OUTCOME_RETRY_PAUSE));
  }
}

void Runner::_leave_running(const std::string& task_id, const std::string& why, const std::string& status) {
  try {
    db::x("UPDATE tasks SET status=?, progress=0, message=? WHERE id=? AND status='running'",
          {status, text::first_chars(why, 500), task_id});
  } catch (const std::exception& e) {
    spdlog::error("task {} stays marked running: {}", task_id, e.what());
  }
}

boost::asio::awaitable<void> Runner::_cancel_at_muse(std::string account_id, std::string session_id) {
  try {
    ClientPtr c = client(account_id);
    co_await c->cancel(session_id);
  } catch (const std::exception& e) {
    if (async::is_cancellation(e)) throw;
    spdlog::warn("cancel request for a stopped task failed: {}", e.what());
  }
}

boost::asio::awaitable<void> Runner::_execute(std::string task_id, Row acc, Row t) {
  const std::string name = text_of(acc, "name");
  const std::string aid = text_of(acc, "id");
  const std::string kind = text_of(t, "kind");
  const std::string kind_vi = kind == "image" ? "ảnh" : "video";
  const std::string seq = seq_of(t);
  ClientPtr c = client(aid);

  co_await c->ensure_ready(proxy_of(acc));
  if (text_of(acc, "status") != "ok")
    db::update("accounts", aid, {{"status", "ok"}, {"status_msg", ""}, {"checked_at", now()}});

  std::string sid = text_of(t, "session_id");
  const std::string cont = text_of(t, "cont_session");
  std::vector<std::string> skip = keys_of(text_of(t, "cont_skip"));

  if (!sid.empty()) {
    db::update("tasks", task_id, {{"progress", 30}, {"message", "Theo dõi tiếp " + kind_vi + " đang tạo dở"}});
    db::log("[" + name + "] Theo dõi tiếp tác vụ #" + seq + " (chat " + sid.substr(0, 8) + ")");
  } else {
    if (!cont.empty()) {
      skip = co_await c->media_paths(cont);
      db::update("tasks", task_id, {{"cont_skip", list_text(skip)}});
    }
    std::optional<std::string> into;
    if (!cont.empty()) into = cont;
    // A quit waits for this send to be answered and recorded: cut off here, the prompt would be
    // sent again at the next start.
    auto sending = _begin_send(task_id);
    sid = co_await c->submit(kind, text_of(t, "prompt"), text_of(t, "ratio"), refs_of(t), into);
    db::update("tasks", task_id,
               {{"session_id", sid}, {"last_session", sid}, {"last_account", aid}, {"progress", 20},
                {"message", "Muse đang tạo " + kind_vi}});
    db::log("[" + name + "] Tác vụ #" + seq + ": đã gửi, chat " + sid.substr(0, 8));
    sending.end();
  }

  const double timeout = numbers::parse_real(db::get_setting(kind == "image" ? "image_timeout" : "video_timeout"));
  int nudges = 0;
  double created = t["created_at"].is_number() ? t["created_at"].get<double>() : now();
  const long long since_ms = static_cast<long long>(created * 1000);
  auto on_progress = [task_id](int p) { db::update("tasks", task_id, {{"progress", p}}); };
  std::vector<Json> items;
  for (;;) {
    bool nudge = false;
    try {
      items = co_await c->wait_result(sid, kind == "image" ? "image" : "video", timeout, on_progress, skip,
                                      !cont.empty() || nudges > 0, since_ms);
    } catch (const muse::NoMediaReply& e) {
      if (nudges >= NUDGES || e.hopeless) throw;
      nudge = true;
    }
    if (!nudge) break;
    ++nudges;
    skip = co_await c->media_paths(sid);
    db::update("tasks", task_id, {{"cont_skip", list_text(skip)}});
    auto nudging = _begin_send(task_id);
    co_await c->say(sid, kind == "image" ? "Được, hãy tạo ảnh đi." : "Được, hãy làm video đi.");
    nudging.end();
    const std::string count = " (lần " + std::to_string(nudges) + "/" + std::to_string(NUDGES) + ")";
    db::update("tasks", task_id, {{"progress", 20}, {"message", "Muse hỏi lại — đã trả lời \"Được, hãy làm\"" + count}});
    db::log("[" + name + "] Tác vụ #" + seq + ": Muse chưa làm " + kind_vi +
            " mà hỏi lại → đã trả lời \"Được, hãy làm\"" + count);
  }

  db::update("tasks", task_id, {{"progress", 92}, {"message", "Đang tải file về"}});
  std::vector<std::string> saved;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string data = co_await c->download(text_of(items[i], "path"));
    // Decoding, re-encoding and the synced writes leave the loop. Shielded: a stop that comes
    // meanwhile lets the file be finished and takes effect at the next step, as before.
    auto save = async::shielded(async::offload(
        [this, t, i, data = std::move(data), mime = text_of(items[i], "mime")] {
          return _save(t, static_cast<std::int64_t>(i), data, mime);
        }));
    saved.push_back(co_await std::move(save));
  }
  db::update("tasks", task_id, {{"status", "done"}, {"progress", 100}, {"message", "Hoàn tất"}, {"outputs", list_text(saved)}});

  // The task is done: what follows is bookkeeping, and its failure must not turn the task into a
  // failure (that would send the prompt again).
  try {
    std::string joined;
    for (std::size_t i = 0; i < saved.size(); ++i) joined += (i ? ", " : "") + saved[i];
    db::log("[" + name + "] ✅ Tác vụ #" + seq + " xong " + kind_vi + ": " + joined);
    record_stats(kind, static_cast<std::int64_t>(saved.size()));
    auto q = db::one("SELECT quota_checked_at FROM accounts WHERE id=?", {aid});
    double last = (q && (*q)["quota_checked_at"].is_number()) ? (*q)["quota_checked_at"].get<double>() : 0;
    if (now() - last > QUOTA_STALE_SECONDS) spawn_op(aid, [this, aid] { return check_quota(aid, true); });
  } catch (const std::exception& e) {
    spdlog::warn("bookkeeping after task {} was done failed: {}", task_id, e.what());
  }
}

}  // namespace zrstudio::worker
