// The task runner's executions: one task on one account, with its retry policy and outcome.
#include "zrstudio/runner/worker_internal.h"

#include <algorithm>
#include <optional>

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
// Sends that may have reached Muse unrecorded, and pages lost while Muse works

namespace {

// Muse's clock may run behind ours: a conversation updated this long before a send began may
// still be the one that send opened.
constexpr double SEND_CLOCK_SLACK_MS = 120000;
// Events read of a conversation whose first message is looked for (as the writer reads them); a
// conversation with this many events or more is not one that a lost send has just opened.
constexpr int SENT_HISTORY_EVENTS = 50;

std::optional<double> number_in(const Json& o, const char* key) {
  if (!o.is_object() || !o.contains(key) || !o[key].is_number()) return std::nullopt;
  return o[key].get<double>();
}

std::string string_in(const Json& o, const char* key) {
  if (!o.is_object() || !o.contains(key) || !o[key].is_string()) return "";
  return o[key].get<std::string>();
}

// Muse keeps a message as it was sent; line ends and blanks around it do not make it another.
std::string same_text(std::string s) {
  std::erase(s, '\r');
  return text::strip(s);
}

const Json& events_of(const Json& h) {
  if (!h.is_object() || !h.contains("events") || !h["events"].is_array())
    throw std::runtime_error("Muse trả về lịch sử hội thoại không hợp lệ");
  return h["events"];
}

// The page or the browser went away (closed, crashed, the connection lost, a page call that got
// no answer): Muse itself said nothing about the conversation.
bool page_lost(const std::exception& e) {
  return dynamic_cast<const CDPError*>(&e) || dynamic_cast<const async::TimeoutError*>(&e);
}

// Muse never took the message: it refused it, or it could not be packed.
bool refused_before_muse(const std::exception& e) {
  return dynamic_cast<const muse::GenerationError*>(&e) || dynamic_cast<const muse::EncodeTimeout*>(&e);
}

std::string failure_text(const std::exception& e) {
  std::string m = e.what();
  return m.empty() ? type_name(e) : m;
}

// Where a send of `text` begun at `since` (seconds) may have gone. A continuation: `cont`, when
// the last message from us there is that text and came after the send began. Otherwise the
// conversations updated since then whose first message is that text, the earliest first. An
// empty list means Muse's list was read and holds no such conversation; a list or history that
// cannot be read throws.
awaitable<std::vector<std::string>> sent_candidates(ClientPtr c, std::string text, double since, std::string cont) {
  const double from_ms = since * 1000 - SEND_CLOCK_SLACK_MS;
  const std::string want = same_text(text);
  std::vector<std::string> out;
  if (!cont.empty()) {
    const Json h = co_await c->history(cont, SENT_HISTORY_EVENTS);
    const Json& events = events_of(h);
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (string_in(*it, "type") != "user") continue;
      if (same_text(string_in(*it, "text")) == want && number_in(*it, "at").value_or(0) >= from_ms) out.push_back(cont);
      break;
    }
    co_return out;
  }
  const Json list = co_await c->sessions();
  if (!list.is_array()) throw std::runtime_error("Muse trả về danh sách hội thoại không hợp lệ");
  std::vector<std::pair<double, std::string>> found;
  for (const auto& entry : list) {
    const std::string id = string_in(entry, "id");
    const auto updated = number_in(entry, "updatedAt");
    if (id.empty() || !updated || *updated < from_ms) continue;
    const Json h = co_await c->history(id, SENT_HISTORY_EVENTS);
    const Json& events = events_of(h);
    if (events.empty() || events.size() >= static_cast<std::size_t>(SENT_HISTORY_EVENTS)) continue;
    const Json& first = events[0];
    if (string_in(first, "type") != "user" || same_text(string_in(first, "text")) != want) continue;
    found.emplace_back(number_in(first, "at").value_or(*updated), id);
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& f : found) out.push_back(std::move(f.second));
  co_return out;
}

// The first candidate that is no other task's conversation, nor one this task followed before
// (a continuation's own conversation is shared by design).
std::optional<std::string> unclaimed(const std::string& task_id, const Row& t, const std::vector<std::string>& cands,
                                     const std::string& cont) {
  for (const auto& id : cands) {
    if (!cont.empty()) return id;
    if (id == text_of(t, "last_session")) continue;
    if (db::one("SELECT 1 FROM tasks WHERE id<>? AND (session_id=? OR last_session=? OR cont_session=?) LIMIT 1",
                {task_id, id, id, id}))
      continue;
    return id;
  }
  return std::nullopt;
}

// Records that the task cannot reach its account's Muse page, and says so once in the activity log.
void note_waiting(const std::string& task_id, const std::string& name, const std::string& seq,
                  const std::string& failure, bool& told) {
  db::update("tasks", task_id, {{"message", "Chờ Muse của " + name + ": " + text::first_chars(failure, 200)}});
  if (told) return;
  told = true;
  db::log("[" + name + "] Tác vụ #" + seq + ": chưa mở được Muse (" + failure +
          ") → chờ tài khoản, không gửi lại prompt");
}

// The account's Muse page made ready, however long that takes: a task whose prompt may be at
// Muse must not fail here, since a failed task is sent again. A lost sign-in still ends the
// execution (the task then waits for the account's sign-in in the queue).
awaitable<void> reach(ClientPtr c, Row acc, std::string task_id, std::string seq) {
  const std::string name = text_of(acc, "name");
  bool told = false;
  for (;;) {
    // A deleted account is not waited for (nor its browser opened again): the task fails as any.
    if (!account_known(text_of(acc, "id"))) throw std::runtime_error("Tài khoản này đã bị xoá");
    std::string failure;
    try {
      auto ready = c->ensure_ready(proxy_of(acc));
      co_await std::move(ready);
      co_return;
    } catch (const std::exception& e) {
      if (async::is_cancellation(e) || dynamic_cast<const muse::NotLoggedIn*>(&e)) throw;
      failure = failure_text(e);
    }
    note_waiting(task_id, name, seq, failure, told);
    co_await async::sleep_for(async::scaled(ACCOUNT_WAIT_PAUSE));
  }
}

}  // namespace

// Looks for the conversation of a send begun at `since` whose answer was never recorded. Found,
// it is recorded as the task's conversation; not found, the send's mark goes and the caller may
// send anew. While the account's page cannot be read the task waits for it.
awaitable<std::optional<std::string>> Runner::_find_send(ClientPtr c, Row acc, std::string task_id, Row t,
                                                         double since) {
  const std::string name = text_of(acc, "name");
  const std::string aid = text_of(acc, "id");
  const std::string seq = seq_of(t);
  const std::string cont = text_of(t, "cont_session");
  const std::string text = muse::build_message(text_of(t, "kind"), text_of(t, "prompt"), text_of(t, "ratio"));
  bool told = false;
  for (;;) {
    co_await reach(c, acc, task_id, seq);
    std::vector<std::string> cands;
    std::string failure;
    try {
      cands = co_await sent_candidates(c, text, since, cont);
    } catch (const std::exception& e) {
      if (async::is_cancellation(e) || dynamic_cast<const muse::NotLoggedIn*>(&e)) throw;
      failure = failure_text(e);
    }
    if (failure.empty()) {
      // Chosen and recorded in one step of the loop: two tasks of one prompt never take the same
      // conversation.
      std::optional<std::string> sid = unclaimed(task_id, t, cands, cont);
      if (sid) {
        db::update("tasks", task_id,
                   {{"session_id", *sid}, {"last_session", *sid}, {"last_account", aid}, {"send_at", nullptr},
                    {"send_account", nullptr}});
        db::log("[" + name + "] Tác vụ #" + seq + ": Muse đã nhận prompt gửi dở (chat " + sid->substr(0, 8) +
                ") → theo dõi tiếp, không gửi lại");
      } else {
        db::update("tasks", task_id, {{"send_at", nullptr}, {"send_account", nullptr}});
        db::log("[" + name + "] Tác vụ #" + seq + ": Muse chưa nhận prompt gửi dở → gửi lại");
      }
      co_return sid;
    }
    note_waiting(task_id, name, seq, failure, told);
    co_await async::sleep_for(async::scaled(ACCOUNT_WAIT_PAUSE));
  }
}

// After the page was lost while Muse works on `sid`: the browser is opened again (waiting for
// the account as long as needed) and the conversation is looked up in Muse's list. False when the
// list no longer holds it: Muse dropped the conversation.
awaitable<bool> Runner::_reopen(ClientPtr c, Row acc, std::string task_id, std::string seq, std::string sid) {
  const std::string name = text_of(acc, "name");
  bool told = false;
  for (;;) {
    co_await async::sleep_for(async::scaled(REFOLLOW_PAUSE));
    co_await reach(c, acc, task_id, seq);
    Json list;
    std::string failure;
    try {
      list = co_await c->sessions();
    } catch (const std::exception& e) {
      if (async::is_cancellation(e) || !page_lost(e)) throw;
      failure = failure_text(e);
    }
    if (failure.empty()) {
      if (!list.is_array()) throw std::runtime_error("Muse trả về danh sách hội thoại không hợp lệ");
      for (const auto& entry : list)
        if (string_in(entry, "id") == sid) co_return true;
      co_return false;
    }
    note_waiting(task_id, name, seq, failure, told);
  }
}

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
    // So does one whose send may have reached Muse: it is looked for at this account.
    auto cur = db::one("SELECT session_id, send_account FROM tasks WHERE id=?", {task_id});
    bool bound = !text_of(t, "cont_session").empty() ||
                 (cur && (!text_of(*cur, "session_id").empty() || !text_of(*cur, "send_account").empty()));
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

  std::string sid = text_of(t, "session_id");
  const std::string cont = text_of(t, "cont_session");
  std::vector<std::string> skip = keys_of(text_of(t, "cont_skip"));
  // Seconds of the time limit spent before this execution: a followed task counts from its send.
  double elapsed = 0;
  // Result files this generation already saved before a restart: Muse's key -> saved path.
  std::map<std::string, std::string> kept;
  const bool resumed = !sid.empty();

  // A send begun before (the program was killed, or the page lost, between Muse taking the
  // message and its conversation being recorded).
  std::optional<double> unsettled;
  if (sid.empty() && t.contains("send_at") && t["send_at"].is_number()) unsettled = t["send_at"].get<double>();

  // A task whose prompt is or may be at Muse waits for its account: failing would send it again.
  if (!sid.empty() || unsettled) co_await reach(c, acc, task_id, seq);
  else co_await c->ensure_ready(proxy_of(acc));
  if (text_of(acc, "status") != "ok")
    db::update("accounts", aid, {{"status", "ok"}, {"status_msg", ""}, {"checked_at", now()}});

  bool found = false;
  if (unsettled) {
    auto op = _find_send(c, acc, task_id, t, *unsettled);
    if (auto at = co_await std::move(op)) {
      sid = *at;
      found = true;
      // Its time limit counts from the send that reached Muse.
      db::update("tasks", task_id,
                 {{"progress", 30}, {"message", "Theo dõi tiếp " + kind_vi + " đang tạo dở"}, {"wait_since", *unsettled}});
      elapsed = std::max(0.0, now() - *unsettled);
    }
  }

  if (found) {
    // recorded by the search
  } else if (!sid.empty()) {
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
    // A quit waits for this send to be answered and recorded: cut off here, the prompt would be
    // sent again at the next start.
    auto sending = _begin_send(task_id);
    // Marked before the message goes out: should the program end before the conversation is
    // recorded, the next start looks for it at Muse instead of sending the prompt again.
    const double began = now();
    db::update("tasks", task_id, {{"send_at", began}, {"send_account", aid}});
    std::exception_ptr unsure;
    try {
      sid = co_await c->submit(kind, text_of(t, "prompt"), text_of(t, "ratio"), refs_of(t), into);
    } catch (const std::exception& e) {
      if (async::is_cancellation(e)) throw;
      if (refused_before_muse(e)) {
        db::update("tasks", task_id, {{"send_at", nullptr}, {"send_account", nullptr}});
        throw;
      }
      unsure = std::current_exception();
    }
    if (unsure) {
      // The page went away during the send: Muse may have taken the message all the same.
      try {
        std::rethrow_exception(unsure);
      } catch (const std::exception& e) {
        db::log("[" + name + "] Tác vụ #" + seq + ": mất trang Muse khi đang gửi (" + failure_text(e) +
                ") → xem Muse đã nhận chưa");
      }
      auto op = _find_send(c, acc, task_id, t, began);
      auto at = co_await std::move(op);
      if (!at) std::rethrow_exception(unsure);
      sid = *at;
      db::update("tasks", task_id,
                 {{"progress", 20}, {"message", "Muse đang tạo " + kind_vi}, {"wait_since", began}, {"saved_files", nullptr}});
    } else {
      db::update("tasks", task_id,
                 {{"session_id", sid}, {"last_session", sid}, {"last_account", aid}, {"progress", 20},
                  {"message", "Muse đang tạo " + kind_vi}, {"wait_since", began}, {"saved_files", nullptr},
                  {"send_at", nullptr}, {"send_account", nullptr}});
      db::log("[" + name + "] Tác vụ #" + seq + ": đã gửi, chat " + sid.substr(0, 8));
    }
    sending.end();
  }

  const double timeout = numbers::parse_real(db::get_setting(kind == "image" ? "image_timeout" : "video_timeout"));
  int nudges = 0;
  double created = t["created_at"].is_number() ? t["created_at"].get<double>() : now();
  const long long since_ms = static_cast<long long>(created * 1000);
  auto on_progress = [task_id](int p) { db::update("tasks", task_id, {{"progress", p}}); };
  std::vector<Json> items;
  bool told_lost = false;
  // The moment the time limit counts from: the send (kept across restarts) or the last answer.
  double clock_from = now() - elapsed;
  for (;;) {
    bool nudge = false, lost = false;
    std::string lost_why;
    elapsed = std::max(0.0, now() - clock_from);
    try {
      items = co_await c->wait_result(sid, kind == "image" ? "image" : "video", timeout, on_progress, skip,
                                      !cont.empty() || nudges > 0, since_ms, elapsed);
    } catch (const muse::NoMediaReply& e) {
      if (nudges >= NUDGES || e.hopeless) throw;
      nudge = true;
    } catch (const std::exception& e) {
      // Only Muse's own word about the conversation ends the attempt; a lost page or browser is
      // opened again and the conversation followed, within the task's time limit.
      if (async::is_cancellation(e) || !page_lost(e) || now() - clock_from > timeout) throw;
      lost = true;
      lost_why = failure_text(e);
    }
    if (lost) {
      if (!told_lost) {
        told_lost = true;
        db::log("[" + name + "] Tác vụ #" + seq + ": mất Chrome khi Muse đang tạo (" + lost_why +
                ") → mở lại, theo dõi tiếp chat " + sid.substr(0, 8));
      }
      db::update("tasks", task_id, {{"message", "Mở lại Chrome, theo dõi tiếp " + kind_vi + " đang tạo dở"}});
      auto op = _reopen(c, acc, task_id, seq, sid);
      if (!co_await std::move(op)) throw muse::GenerationError("Muse không còn cuộc trò chuyện " + sid.substr(0, 8));
      db::update("tasks", task_id, {{"message", "Theo dõi tiếp " + kind_vi + " đang tạo dở"}});
      continue;
    }
    if (!nudge) break;
    ++nudges;
    skip = co_await c->media_paths(sid);
    db::update("tasks", task_id, {{"cont_skip", list_text(skip)}});
    // The answer asks Muse to start over: the next wait has its whole time limit again.
    const double answered_at = now();
    clock_from = answered_at;
    auto nudging = _begin_send(task_id);
    co_await c->say(sid, kind == "image" ? "Được, hãy tạo ảnh đi." : "Được, hãy làm video đi.");
    nudging.end();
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
