// The route group /api/am: registration in its fixed order, and the conversation routes.
#include "zrstudio/allmedia/routes.h"

#include <algorithm>
#include <utility>

#include "zrstudio/allmedia/bridge.h"
#include "zrstudio/allmedia/media.h"
#include "zrstudio/base/async.h"
#include "zrstudio/base/text.h"
#include "zrstudio/db.h"
#include "zrstudio/engine/muse.h"
#include "zrstudio/runner/worker.h"

namespace zrstudio::allmedia {

using api::HttpRefusal;
using api::ojson;

namespace {

// A thread rename keeps at most this many characters.
constexpr std::size_t TITLE_MAX = 120;

// True only for a JSON boolean true: 1, "true", a missing key or a value that is not an object all
// give false.
bool is_true(const Json& v, const char* key) {
  if (!v.is_object()) return false;
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// For example 0 becomes 20, 1000 becomes 500 and 200 stays as it is.
std::int64_t clamp_limit(std::int64_t limit) { return std::clamp<std::int64_t>(limit, 20, 500); }

std::string thread_address(const std::string& session_id) {
  const std::string base = "https://" + engine::muse::muse_host();
  if (session_id.empty()) return base + "/";
  // Only unreserved characters stay as they are, so an id can never reach another path.
  static const char* hex = "0123456789ABCDEF";
  std::string enc;
  // Read as unsigned because bytes of UTF-8 text may be negative as plain char, which `isalnum`
  // does not accept and which would give a wrong index into `hex`.
  for (unsigned char c : session_id) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      enc += static_cast<char>(c);
    } else {
      enc += '%';
      // High half first, then low: '/' is 0x2F, giving 2 and 15, so "a/b" becomes "a%2Fb".
      enc += hex[c >> 4];
      enc += hex[c & 15];
    }
  }
  if (enc == "." || enc == "..") enc = enc == "." ? "%2E" : "%2E%2E";
  return base + "/thread/" + enc;
}

// Names are matched exactly, and an unknown one falls through to the empty string, which
// `session_op` turns into a 400. A new operation needs its branch here.
std::string session_expr(const SessionOp& o) {
  const std::string sid = _q(o.session_id);
  // Stripped before it is cut, so surrounding blanks do not use up the character limit.
  if (o.op == "rename")
    return "window.__zr.renameSession(" + sid + ", " + _q(text::first_chars(text::strip(o.title), TITLE_MAX)) + ")";
  if (o.op == "delete") return "window.__zr.deleteSession(" + sid + ")";
  if (o.op == "pin") return "window.__zr.pinSession(" + sid + ", true)";
  if (o.op == "unpin") return "window.__zr.pinSession(" + sid + ", false)";
  if (o.op == "seen") return "window.__zr.markSeen(" + sid + ")";
  if (o.op == "cancel") return "window.__zr.cancel(" + sid + ")";
  return "";
}

ojson accounts() {
  ojson list = ojson::array();
  for (auto& row : db::q("SELECT id, name, status, enabled FROM accounts ORDER BY seq")) list.push_back(std::move(row));
  return ojson{{"accounts", std::move(list)}};
}

awaitable<Reply> sessions(std::string account_id) {
  Json list = co_await _js(account_id, "window.__zr.sessionsFull()", 60);
  co_return Reply(ojson{{"sessions", std::move(list)}});
}

// Joins two page calls: the messages come from one, the thread's status from the list of threads.
// The status stays empty when the thread is not in that list or has no text status.
awaitable<Reply> history(std::string account_id, std::string session_id, std::int64_t limit) {
  ClientHandle c = co_await _client(account_id);
  const std::string expr =
      "window.__zr.history(" + _q(session_id) + ", " + std::to_string(clamp_limit(limit)) + ")";
  Json h = co_await _js(account_id, expr, 60);
  Json list = co_await _js(account_id, "window.__zr.sessions()", 30);
  std::string status;
  if (list.is_array())
    for (const auto& s : list)
      if (s.is_object() && s.contains("id") && s["id"].is_string() && s["id"].get<std::string>() == session_id) {
        if (s.contains("status") && s["status"].is_string()) status = s["status"].get<std::string>();
        break;
      }
  if (status == "running") {
    // Sends are recorded per account, not per thread; with none recorded, no approval is denied.
    // The iterator is used up before the wait below, so a change to the map during it does no
    // harm.
    auto it = _last_send.find(account_id);
    if (it != _last_send.end() && it->second != 0) {
      // A conversation just written into must not stall on a prompt nobody answers.
      auto deny = c->deny_approvals(it->second - 5000);
      (void)co_await std::move(deny);
    }
  }
  // Needed before the assignment: indexing a null by key would silently turn it into an object
  // holding only the status, and an array would throw a less clear error.
  if (!h.is_object()) throw std::runtime_error("the page helper's history is not an object");
  h["status"] = status;
  co_return Reply(h);
}

// Both refusals come before the page is called, so a refused request changes nothing. The empty
// title needs its own check, because `session_expr` would still build a rename from it.
awaitable<Reply> session_op(SessionOp o) {
  const std::string expr = session_expr(o);
  if (expr.empty()) throw HttpRefusal(400, "Thao tác không hợp lệ");
  if (o.op == "rename" && text::strip(o.title).empty()) throw HttpRefusal(400, "Chưa nhập tên mới");
  (void)co_await _js(o.account_id, expr, 40);
  co_return Reply(ok());
}

awaitable<Reply> delete_turn(TurnIn t) {
  Json r = co_await _js(t.account_id, "window.__zr.deleteTurn(" + _q(t.message_id) + ")", 40);
  if (!is_true(r, "ok")) throw HttpRefusal(400, "Muse không xoá được lượt chat này");
  // `r` is known to be an object once `is_true` has passed; a missing member is answered as an
  // empty list.
  Json deleted = r.contains("deleted") ? r["deleted"] : Json::array();
  co_return Reply(ok(Json{{"deleted", std::move(deleted)}}));
}

awaitable<Reply> open_chrome(OpenIn o) {
  const std::string url = thread_address(o.session_id);
  std::string failure;
  try {
    auto op = worker::runner().open_thread(o.account_id, url);
    co_await std::move(op);
  } catch (const std::exception& e) {
    // A cancelled request must go on unwinding as a cancellation; without this line it would be
    // turned into a 400 reply.
    if (async::is_cancellation(e)) throw;
    failure = e.what();
    throw HttpRefusal(400, "Không mở được Chrome: " + failure);
  }
  co_return Reply(ok());
}

// For each posted record, the reader given to `body_with` and the type asked of `body_as` must
// match, since the reader is what stores that type in the request.
void register_routes(api::App& app) {
  init();
  using api::ParamType;
  using api::Request;
  auto g = app.group("/api/am");
  g.get("/accounts", [](Request&) { return accounts(); });
  g.get("/sessions", [](Request& r) { return sessions(r.q_text("account_id")); }).query("account_id", ParamType::Text);
  // An omitted limit reads as 200, which `clamp_limit` leaves unchanged.
  g.get("/history", [](Request& r) { return history(r.q_text("account_id"), r.q_text("session_id"), r.q_int("limit")); })
      .query("account_id", ParamType::Text)
      .query("session_id", ParamType::Text)
      .query("limit", ParamType::Int, 200);
  // The record is moved into the handler's by-value parameter, so the coroutine owns its data and
  // does not depend on the request after it first suspends.
  g.post("/session", [](Request& r) { return session_op(std::move(r.body_as<SessionOp>())); }).body_with(read_session_op);
  g.post("/delete_turn", [](Request& r) { return delete_turn(std::move(r.body_as<TurnIn>())); }).body_with(read_turn);
  g.post("/open_chrome", [](Request& r) { return open_chrome(std::move(r.body_as<OpenIn>())); }).body_with(read_open);
  g.post("/send", [](Request& r) { return send(std::move(r.body_as<SendIn>())); }).body_with(read_send);
  register_media_routes(app);
}

}  // namespace zrstudio::allmedia
