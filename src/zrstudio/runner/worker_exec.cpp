// The task runner's executions: one task on one account, with its retry policy and outcome.
#include "zrstudio/runner/worker_internal.h"

namespace zrstudio::worker {

namespace fs = std::filesystem;

namespace {

// When the wait for the task's results began (0 when the row does not say).
double wait_since_of(const Row& t) {
  if (!t.contains("wait_since")) return 0;
  const auto& v = t["wait_since"];
  return v.is_number() ? v.get<double>() : 0;
}

// The result files a generation saved so far, by Muse's key of each. A record that cannot be
// read counts as none: the files are then fetched again.
std::map<std::string, std::string> saved_files_of(const std::string& stored) {
  std::map<std::string, std::string> out;
  if (text::strip(stored).empty()) return out;
  try {
    const Json j = json_text::parse(stored);
    if (!j.is_array()) return out;
    for (const auto& e : j)
      if (e.is_object() && e.contains("key") && e["key"].is_string() && e.contains("path") && e["path"].is_string())
        out[e["key"].get<std::string>()] = e["path"].get<std::string>();
  } catch (const std::exception& e) {
    spdlog::warn("unreadable record of saved result files: {}", e.what());
  }
  return out;
}

// A recorded result is kept only while it is still there under the current output root.
bool saved_file_present(const fs::path& root, const std::string& rel) {
  std::error_code ec;
  return !rel.empty() && fs::is_regular_file(root / rel, ec);
}

}  // namespace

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
  // Seconds of the time limit spent before this execution: a followed task counts from its send.
  double elapsed = 0;
  // Result files this generation already saved before a restart: Muse's key -> saved path.
  std::map<std::string, std::string> kept;
  const bool resumed = !sid.empty();

  if (!sid.empty()) {
    const double since = wait_since_of(t);
    db::Fields following = {{"progress", 30}, {"message", "Theo dõi tiếp " + kind_vi + " đang tạo dở"}};
    // A row from before the send time was kept: its clock starts now, and later restarts keep it.
    if (since > 0) elapsed = std::max(0.0, now() - since);
    else following.emplace_back("wait_since", now());
    db::update("tasks", task_id, following);
    db::log("[" + name + "] Theo dõi tiếp tác vụ #" + seq + " (chat " + sid.substr(0, 8) + ")");
    kept = saved_files_of(text_of(t, "saved_files"));
  } else {
    if (!cont.empty()) {
      skip = co_await c->media_paths(cont);
      db::update("tasks", task_id, {{"cont_skip", list_text(skip)}});
    }
    std::optional<std::string> into;
    if (!cont.empty()) into = cont;
    const double sent_at = now();
    sid = co_await c->submit(kind, text_of(t, "prompt"), text_of(t, "ratio"), refs_of(t), into);
    db::update("tasks", task_id,
               {{"session_id", sid}, {"last_session", sid}, {"last_account", aid}, {"progress", 20},
                {"message", "Muse đang tạo " + kind_vi}, {"wait_since", sent_at}, {"saved_files", nullptr}});
    db::log("[" + name + "] Tác vụ #" + seq + ": đã gửi, chat " + sid.substr(0, 8));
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
                                      !cont.empty() || nudges > 0, since_ms, elapsed);
    } catch (const muse::NoMediaReply& e) {
      if (nudges >= NUDGES || e.hopeless) throw;
      nudge = true;
    }
    if (!nudge) break;
    ++nudges;
    skip = co_await c->media_paths(sid);
    db::update("tasks", task_id, {{"cont_skip", list_text(skip)}});
    // The answer asks Muse to start over: the next wait has its whole time limit again.
    const double answered_at = now();
    elapsed = 0;
    co_await c->say(sid, kind == "image" ? "Được, hãy tạo ảnh đi." : "Được, hãy làm video đi.");
    const std::string count = " (lần " + std::to_string(nudges) + "/" + std::to_string(NUDGES) + ")";
    db::update("tasks", task_id, {{"progress", 20}, {"message", "Muse hỏi lại — đã trả lời \"Được, hãy làm\"" + count},
                                  {"wait_since", answered_at}});
    db::log("[" + name + "] Tác vụ #" + seq + ": Muse chưa làm " + kind_vi +
            " mà hỏi lại → đã trả lời \"Được, hãy làm\"" + count);
  }

  db::update("tasks", task_id, {{"progress", 92}, {"message", "Đang tải file về"}});
  std::vector<std::string> saved;
  // What has landed, recorded on the row after each file: a restart between two files keeps
  // those and fetches only the rest, each under the name it would have had (its place in the
  // result), so nothing is left on disk that no task names.
  Json landed = Json::array();
  const fs::path root(output_root());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string key = muse::media_key(items[i]);
    if (auto k = kept.find(key); k != kept.end() && saved_file_present(root, k->second)) {
      saved.push_back(k->second);
      landed.push_back(Json{{"key", key}, {"path", k->second}});
      continue;
    }
    std::string data = co_await c->download(text_of(items[i], "path"));
    // Decoding, re-encoding and the synced writes leave the loop. Shielded: a stop that comes
    // meanwhile lets the file be finished and recorded, and takes effect at the next step.
    auto save = async::shielded(async::offload(
        [this, t, i, task_id, key, landed, resumed, data = std::move(data), mime = text_of(items[i], "mime")] {
          std::string rel = _save(t, static_cast<std::int64_t>(i), data, mime, resumed);
          Json now_landed = landed;
          now_landed.push_back(Json{{"key", key}, {"path", rel}});
          db::update("tasks", task_id, {{"saved_files", json_text::spaced(now_landed, true)}});
          return rel;
        }));
    saved.push_back(co_await std::move(save));
    landed.push_back(Json{{"key", key}, {"path", saved.back()}});
  }
  db::update("tasks", task_id, {{"status", "done"}, {"progress", 100}, {"message", "Hoàn tất"}, {"outputs", list_text(saved)},
                                {"saved_files", nullptr}});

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
