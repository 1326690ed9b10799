/*
 * Adds tasks that send a further prompt into an existing Muse conversation, and opens such a
 * conversation for the user. The conversation comes either from a stored task or from pasted
 * links; for links, conv_list extracts the ids and the runner is asked which account owns each.
 * Handlers do all their checks first and then call _add_cont_task, which writes the row and may
 * start it. A conversation id always travels with the account that holds it, since it works only
 * there.
 */
#include "zrstudio/api/continue_routes.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "zrstudio/api/planning.h"
#include "zrstudio/runner/task_seq.h"
#include "zrstudio/base/async.h"
#include "zrstudio/base/text.h"
#include "zrstudio/db.h"
#include "zrstudio/engine/muse.h"
#include "zrstudio/runner/worker.h"

namespace zrstudio::api {

namespace {

// Wall-clock seconds since the Unix epoch, with a fraction, as stored in created_at and
// updated_at.
double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool is_kind(const std::string& k) { return std::find(KINDS.begin(), KINDS.end(), k) != KINDS.end(); }

// A column's text, empty for NULL or a missing column.
std::string col(const db::Row& r, const char* name) {
  auto it = r.find(name);
  if (it == r.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  // A number becomes its JSON text, so a seq of 12 reads as "12" in log lines.
  return it->dump();
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string bad_link_detail() {
  return "Link hội thoại không hợp lệ (cần dạng " + engine::muse::muse_host() + "/thread/…)";
}

std::string no_owner_detail(bool chosen) {
  return std::string("Không link nào thuộc ") + (chosen ? "tài khoản đã chọn" : "tài khoản nào trong app") +
         ". Link chỉ chạy với đúng tài khoản chứa hội thoại đó — hãy kiểm tra lại link và tài khoản.";
}

// Distinct conversation ids of the links in order of first appearance; links without one are
// counted in `bad`, blank links are skipped.
std::vector<std::string> conv_list(const std::vector<std::string>& links, std::int64_t& bad) {
  // Links to A, B and A again, a blank one and one without an id give [A, B] and raise bad by 1.
  // The count is added to, so callers start it at 0.
  std::vector<std::string> out;
  for (const auto& l : links) {
    if (text::strip(l).empty()) continue;
    auto id = thread_id_of(l);
    if (!id) {
      ++bad;
      continue;
    }
    if (std::find(out.begin(), out.end(), *id) == out.end()) out.push_back(*id);
  }
  return out;
}

Reply task_continue(Request& req) {
  const std::string tid = req.param("tid");
  const auto& in = req.body_as<ContinueIn>();
  auto t = db::one("SELECT * FROM tasks WHERE id=?", {tid});
  if (!t) throw HttpRefusal(404, "Không có tác vụ");
  // A task that is itself a continuation holds its conversation in cont_session; session_id counts
  // only when that is empty.
  std::string sess = col(*t, "cont_session");
  if (sess.empty()) sess = col(*t, "session_id");
  const std::string account = col(*t, "account_id");
  if (col(*t, "origin") != "muse" || sess.empty() || account.empty())
    throw HttpRefusal(400, "Tác vụ này chưa có hội thoại trên Muse để tiếp tục");
  if (!db::one("SELECT id FROM accounts WHERE id=?", {account}))
    throw HttpRefusal(400, "Tài khoản tạo hội thoại này đã bị xoá");
  const std::string prompt = text::strip(in.prompt);
  if (prompt.empty()) throw HttpRefusal(400, "Chưa có prompt nào");
  // A missing or unknown kind falls back to that of the task being continued.
  const std::string kind = in.kind && is_kind(*in.kind) ? *in.kind : col(*t, "kind");
  check_ref_size({SizeItem{"#1", prompt, _path_refs(in.refs)}});
  std::optional<std::int64_t> parent;
  // Without an integer seq, parent stays empty and the new row gets NULL in parent_seq.
  if ((*t)["seq"].is_number_integer()) parent = (*t)["seq"].get<std::int64_t>();
  // Project, ratio and account come from the old task; the request supplies only the prompt,
  // references, run flag and perhaps the kind.
  auto [id, seq] = _add_cont_task(col(*t, "project_id"), kind, prompt, col(*t, "ratio"), in.refs, account, sess,
                                  parent, in.run);
  db::log("Đã thêm tác vụ #" + std::to_string(seq) + " tiếp tục hội thoại của #" + col(*t, "seq"));
  return ok({{"id", id}, {"seq", seq}});
}

boost::asio::awaitable<Reply> task_open_chat(Request& req) {
  const std::string tid = req.param("tid");
  auto t = db::one("SELECT * FROM tasks WHERE id=?", {tid});
  if (!t) throw HttpRefusal(404, "Không có tác vụ");
  const std::string cont = col(*t, "cont_session"), cur = col(*t, "session_id"), last = col(*t, "last_session");
  // The order is cont_session, then session_id, then last_session; the owner below must be chosen
  // by the same order.
  const std::string conv = !cont.empty() ? cont : !cur.empty() ? cur : last;
  if (col(*t, "origin") != "muse" || conv.empty())
    throw HttpRefusal(400, "Tác vụ này chưa gửi tới Muse nên chưa có hội thoại");
  std::string owner;
  if (!cont.empty() || !cur.empty()) owner = col(*t, "account_id");
  else {
    // last_session is paired with last_account, which may differ from the task's present
    // account_id; the latter serves only when no last_account is stored.
    owner = col(*t, "last_account");
    if (owner.empty()) owner = col(*t, "account_id");
  }
  if (owner.empty()) throw HttpRefusal(400, "Không rõ tài khoản đã tạo hội thoại này");
  std::string failure;
  bool failed = false;
  try {
    co_await worker::runner().open_thread(owner, thread_prefix() + conv);
  } catch (const std::exception& e) {
    // A cancelled wait must go on as a cancellation, not be answered as a 400 like other failures.
    if (async::is_cancellation(e)) throw;
    failure = e.what();
    failed = true;
  }
  if (failed) throw HttpRefusal(400, "Không mở được hội thoại: " + failure);
  co_return ok();
}

boost::asio::awaitable<Reply> links_check(Request& req) {
  // Copied into the coroutine's frame, so account_id is still there after the wait for the runner.
  const LinksIn in = req.body_as<LinksIn>();
  std::int64_t bad = 0;
  const auto convs = conv_list(in.urls, bad);
  if (convs.empty()) throw HttpRefusal(400, bad_link_detail());
  if (!in.account_id.empty() && !db::one("SELECT id FROM accounts WHERE id=?", {in.account_id}))
    throw HttpRefusal(404, "Không có tài khoản này");
  auto owners = co_await worker::runner().owners_of(convs, in.account_id);
  // Refused only when no conversation has an owner; if some do, the others are reported in
  // missing.
  if (owners.empty()) throw HttpRefusal(400, no_owner_detail(!in.account_id.empty()));
  ojson list = ojson::array(), missing = ojson::array();
  for (const auto& id : convs) {
    auto it = owners.find(id);
    if (it == owners.end()) {
      // The first eight characters are the id's first group, enough for the user to recognise the
      // link. Such an id counts as missing, while bad counts links that hold no id at all.
      missing.push_back(id.substr(0, 8));
      continue;
    }
    ojson e = ojson::object();
    e["session"] = id;
    e["account_id"] = col(it->second, "id");
    e["account"] = col(it->second, "name");
    list.push_back(std::move(e));
  }
  co_return ok({{"convs", list}, {"missing", missing}, {"bad", bad}});
}

boost::asio::awaitable<Reply> continue_link(Request& req) {
  const ContinueLinkIn in = req.body_as<ContinueLinkIn>();
  std::vector<std::string> links;
  for (const auto& u : in.urls)
    if (!text::strip(u).empty()) links.push_back(u);
  // The single url field is added after the urls list; if both name the same conversation,
  // conv_list keeps it once.
  if (!in.url.empty() && !text::strip(in.url).empty()) links.push_back(in.url);
  std::int64_t bad = 0;
  const auto convs = conv_list(links, bad);
  if (convs.empty()) throw HttpRefusal(400, bad_link_detail());
  const std::string prompt = text::strip(in.prompt);
  if (prompt.empty()) throw HttpRefusal(400, "Chưa có prompt nào");
  if (!db::one("SELECT id FROM projects WHERE id=?", {in.project_id})) throw HttpRefusal(404, "Không có dự án");
  if (!in.account_id.empty() && !db::one("SELECT id FROM accounts WHERE id=?", {in.account_id}))
    throw HttpRefusal(404, "Không có tài khoản này");
  auto owners = co_await worker::runner().owners_of(convs, in.account_id);
  ojson missing = ojson::array();
  for (const auto& id : convs)
    if (!owners.count(id)) missing.push_back(id.substr(0, 8));
  if (owners.empty()) throw HttpRefusal(400, no_owner_detail(!in.account_id.empty()));
  // There is no earlier task to take a kind from here, so an unknown one becomes "video".
  const std::string kind = is_kind(in.kind) ? in.kind : "video";
  // Every conversation gets the same prompt and references, so one check before the first insert
  // covers all the tasks.
  check_ref_size({SizeItem{"#1", prompt, _path_refs(in.refs)}});
  ojson added = ojson::array();
  // Walks convs rather than owners, so the new tasks are numbered in the order of the links.
  for (const auto& id : convs) {
    auto it = owners.find(id);
    if (it == owners.end()) continue;
    // A pasted link names no task in the app, so parent_seq is stored as NULL.
    auto [tid, seq] = _add_cont_task(in.project_id, kind, prompt, in.ratio, in.refs, col(it->second, "id"), id,
                                     std::nullopt, in.run);
    (void)tid;
    added.push_back(seq);
    db::log("Đã thêm tác vụ #" + std::to_string(seq) + " tiếp tục hội thoại " + id.substr(0, 8) + " (link) trên " +
            col(it->second, "name"));
  }
  // The set lists an account once however many of its conversations were continued, and sorts the
  // names.
  std::set<std::string> names;
  for (const auto& [id, acc] : owners) names.insert(col(acc, "name"));
  ojson accounts = ojson::array();
  for (const auto& n : names) accounts.push_back(n);  // byte order of UTF-8 is code-point order
  const auto n = static_cast<std::int64_t>(added.size());
  co_return ok({{"added", added}, {"n", n}, {"missing", missing}, {"bad", bad}, {"accounts", accounts}});
}

}  // namespace

std::string thread_prefix() { return "https://" + engine::muse::muse_host() + "/thread/"; }

std::optional<std::string> thread_id_of(const std::string& link) {
  // The groups add up to 32 digits; with the four dashes between them that makes the 36 characters
  // of LEN.
  static constexpr int GROUPS[] = {8, 4, 4, 4, 12};
  const std::string s = text::ascii_lower(link);
  constexpr std::size_t LEN = 36;
  // Tries a 36-character window at each position; the bound keeps every s[p] inside the string,
  // and a shorter link never enters the loop. Text around the id is ignored, so a bare id works
  // too, and with ten hex digits before the first dash the match starts at the third. Lower-casing
  // first lets is_hex test a to f only and makes equal ids compare equal in conv_list.
  for (std::size_t i = 0; i + LEN <= s.size(); ++i) {
    std::size_t p = i;
    bool good = true;
    for (int g = 0; g < 5 && good; ++g) {
      if (g > 0) {
        if (s[p] != '-') good = false;
        ++p;
      }
      for (int k = 0; k < GROUPS[g] && good; ++k, ++p)
        if (!is_hex(s[p])) good = false;
    }
    if (good) return s.substr(i, LEN);
  }
  return std::nullopt;
}

std::pair<std::string, std::int64_t> _add_cont_task(const std::string& project_id, const std::string& kind,
                                                    const std::string& prompt, const std::string& ratio,
                                                    const std::vector<std::string>& ref_paths,
                                                    const std::string& account_id, const std::string& sess,
                                                    std::optional<std::int64_t> parent_seq, bool run_now) {
  const double now = now_seconds();
  const std::string id = db::new_id();
  const std::string refs = refs_text(_path_refs(ref_paths));
  const db::Value parent = parent_seq ? db::Value(*parent_seq) : db::Value(nullptr);
  // The insert runs inside the callback that receives the number, so choosing the seq and using it
  // stay one step. Do not move it out.
  const std::int64_t seq = worker::with_next_seq(project_id, [&](std::int64_t start) {
    // sess goes into cont_session, which is where task_continue and task_open_chat look first when
    // this task is continued or opened in turn.
    db::x("INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, refs, status, message, account_id, "
          "cont_session, parent_seq, created_at, updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
          {id, project_id, start, kind, prompt, ratio, refs, run_now ? "queued" : "idle", run_now ? "Chờ chạy" : "",
           account_id, sess, parent, now, now});
  });
  // The runner gets only the id, so the row must be written before this call. It is already
  // "queued", the status that start-up looks for to resume work after a restart.
  if (run_now) worker::runner().run(std::vector<std::string>{id});
  return {id, seq};
}

// task_open_chat needs nothing but the tid from the path, so its route declares no body.
void register_continue_routes(App& a) {
  a.post("/api/tasks/{tid}/continue", task_continue).body<ContinueIn>();
  a.post("/api/tasks/{tid}/open-chat", task_open_chat);
  a.post("/api/links/check", links_check).body<LinksIn>();
  a.post("/api/continue-link", continue_link).body<ContinueLinkIn>();
}

}  // namespace zrstudio::api
