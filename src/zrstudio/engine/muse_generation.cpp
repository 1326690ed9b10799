// The Muse client of one account: sending a message and polling its thread for results
// (see muse.cpp for what is trusted of the page's answers).
#include "zrstudio/engine/muse.h"
#include "zrstudio/engine/muse_internal.h"

#include "zrstudio/base/json_text.h"
#include "zrstudio/base/text.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace zrstudio::engine::muse {

// ---------------------------------------------------------------------------------------
// Sending

bool MuseClient::_transport_failed(const Json& reply) {
  // An empty or non-object reply, or one whose "ok" is truthy, is not a transport failure. A
  // "send_failed" without error details counts as one; with details, the error's kind must be
  // "transport". A true result makes _send refresh the session and send again.
  if (!reply.is_object() || reply.empty()) return false;
  if (field_true(reply, "ok")) return false;
  const Json& reason = field(reply, "reason");
  if (!(reason.is_string() && reason.get<std::string>() == "send_failed")) return false;
  const Json& err = field(reply, "error");
  if (!truthy(err)) return true;
  return field_str(err, "kind") == "transport";
}

// With the VPN on, a "send_failed" reply becomes advice to switch it off or change its location,
// and the raw reply is left out. Other refusals carry the reply as JSON text.
GenerationError MuseClient::_send_error(const Json& reply, const std::string& what) const {
  if (vpn && reply.is_object() && !reply.empty() && field_str(reply, "reason") == "send_failed") {
    const std::string loc = vpn_location.empty() ? std::string("Best Choice") : vpn_location;
    return GenerationError("Muse không nhận " + what + " khi đang bật Touch VPN (" + loc +
                           ") — tắt VPN hoặc đổi vị trí khác trong Cài đặt rồi chạy lại");
  }
  return GenerationError("Muse không nhận " + what + ": " + json_text::spaced(reply, false));
}

// Sends take turns through send_lock. A transport failure is repeated a single time after a
// session refresh, and the second reply is returned whatever it says, so callers must still check
// "ok".
awaitable<Json> MuseClient::_send(std::string text, std::vector<Attachment> atts,
                                  std::optional<std::string> session_id) {
  // The expression (megabytes with pictures) is made only once this send's turn has come, and
  // handed on whole: a message waiting for the turn holds nothing but its shared attachments.
  Json reply;
  {
    auto guard = co_await send_lock.lock();
    // Sending may have been closed while this coroutine waited for its turn, so the flag is read
    // after the lock is held. The resend below checks again for the same reason.
    if (sends_closed) async::throw_cancelled();
    reply = co_await _js(send_expression(text, atts, session_id), JS_SEND);
  }
  // The first guard's scope has ended here, so the refresh runs without this send holding the
  // lock, and the resend has to queue again.
  if (_transport_failed(reply)) {
    log(std::string("[Muse] Muse không nhận tin (send_failed") + (vpn ? ", đang bật Touch VPN" : "") +
        ") → làm mới phiên rồi gửi lại");
    co_await refresh_session();
    auto guard = co_await send_lock.lock();
    if (sends_closed) async::throw_cancelled();
    reply = co_await _js(send_expression(text, atts, session_id), JS_SEND);
  }
  co_return reply;
}

// Packs the references, sends the message and returns the id of the conversation to poll, which
// wait_result then takes. References that are missing or not regular files are dropped without an
// error, before the text is built.
awaitable<std::string> MuseClient::submit(std::string kind, std::string prompt, std::string ratio,
                                          std::vector<TaskRef> refs,
                                          std::optional<std::string> session_id) {
  std::vector<TaskRef> kept;
  for (auto& r : refs) {
    struct stat st {};
    if (::stat(r.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) kept.push_back(std::move(r));
  }
  const std::string msg = build_message(kind, prompt, ratio, kept);
  std::vector<Attachment> atts;
  std::vector<std::string> notes;
  if (!kept.empty()) {
    // The packing may outlive this coroutine, and the client, when the task is cancelled
    // meanwhile: it owns its own copy of the references and of the packing function.
    auto refs_copy = std::make_shared<const std::vector<TaskRef>>(kept);
    auto pack = _packer();
    auto op = async::offload([pack, refs_copy] { return pack(*refs_copy); });
    auto packed = co_await std::move(op);
    atts = std::move(packed.atts);
    notes = std::move(packed.notes);
  }
  if (!notes.empty()) {
    std::string joined;
    for (const auto& n : notes) joined += (joined.empty() ? "" : "; ") + n;
    log("[Muse] Tham chiếu quá nặng → đã tự thu nhỏ: " + joined);
  }
  Json reply = co_await _send(msg, std::move(atts), session_id);
  const std::string sid = field_str(reply, "sessionId");
  // "ok" has to be the boolean true here; a merely truthy value is refused. A new conversation
  // also needs an id in the reply, since without one there would be nothing to poll.
  const bool accepted = reply.is_object() && !reply.empty() && field(reply, "ok").is_boolean() &&
                        field(reply, "ok").get<bool>() && (!sid.empty() || session_id.has_value());
  if (!accepted) throw _send_error(reply);
  // A reply in an existing conversation may leave the id out; the caller's own id then stands.
  co_return sid.empty() ? *session_id : sid;
}

// Sends plain text into an existing conversation. Unlike submit it needs no id back, only a
// boolean true "ok".
awaitable<void> MuseClient::say(std::string session_id, std::string text) {
  std::vector<Attachment> no_attachments;
  Json reply = co_await _send(std::move(text), std::move(no_attachments), session_id);
  const bool ok = reply.is_object() && !reply.empty() && field(reply, "ok").is_boolean() &&
                  field(reply, "ok").get<bool>();
  if (!ok) throw _send_error(reply, "câu trả lời");
}

// ---------------------------------------------------------------------------------------
// Results

namespace {

// The returned reference points into `result`, which must outlive its use. A missing "media" reads
// as null and so throws like any other non-array.
const Json& media_list(const Json& result) {
  const Json& m = field(result, "media");
  if (!m.is_array()) throw GenerationError("Muse trả về kết quả không hợp lệ");
  return m;
}

}  // namespace

// Gives the keys of the files a conversation already holds, in the form wait_result compares with
// its skip_paths, so that old files can be told from new ones.
awaitable<std::vector<std::string>> MuseClient::media_paths(std::string session_id) {
  Json r = co_await _js("window.__zr.result(" + lit(Json(session_id)) + ")", JS_RESULT);
  std::vector<std::string> keys;
  for (const auto& item : media_list(r)) keys.push_back(media_key(item));
  co_return keys;
}

// Turns down pending approval requests dated since_ms or later and returns how many were denied.
// Failures are logged or count as nothing, so they don't end the wait that calls this;
// cancellation alone is passed on.
awaitable<int> MuseClient::deny_approvals(long long since_ms) {
  Json list;
  try {
    list = co_await _js("window.__zr.approvals()", JS_APPROVALS);
  } catch (const std::exception& e) {
    if (cancelled(e)) throw;
    co_return 0;
  }
  if (!list.is_array()) co_return 0;
  int count = 0;
  for (const auto& p : list) {
    if (!p.is_object()) continue;
    // A request without a numeric "at" is treated as time 0, so it is left alone for any positive
    // since_ms.
    const double at = as_number(field(p, "at"), 0);
    if (at < static_cast<double>(since_ms)) continue;
    const Json& options = field(p, "options");
    // A request that lists its options must offer "deny" to be answered. One with no list, or an
    // empty list, is tried anyway.
    if (options.is_array() && !options.empty()) {
      bool has_deny = false;
      for (const auto& o : options)
        if (o.is_string() && o.get<std::string>() == "deny") has_deny = true;
      if (!has_deny) continue;
    }
    const Json& id = field(p, "id");
    if (id.is_null()) continue;
    std::string label = field_str(p, "label");
    if (label.empty()) label = show(id);
    const std::string expr =
        "window.__zr.decide(" + lit(id) + ", 'deny', " + lit(field(p, "rev")) + ")";
    std::string fail;
    bool ok = true;
    try {
      co_await _js(expr, JS_DECIDE);
    } catch (const std::exception& e) {
      if (cancelled(e)) throw;
      ok = false;
      fail = e.what();
    }
    if (ok) {
      ++count;
      log("[Muse] Tự từ chối yêu cầu \"" + label + "\" (không cần cho việc tạo ảnh/video)");
    } else {
      log("[Muse] ⚠ Không từ chối được yêu cầu phê duyệt \"" + label + "\": " + fail);
    }
  }
  co_return count;
}

// Polls the conversation until it stops running with new files of the wanted kind, and returns
// those. It throws on timeout, on an invalid answer, or with NoMediaReply when the conversation
// stays idle without files.
awaitable<std::vector<Json>> MuseClient::wait_result(std::string session_id, std::string kind,
                                                     double timeout, ProgressFn on_progress,
                                                     std::optional<std::vector<std::string>> skip_paths,
                                                     bool continuing, std::optional<long long> since_ms,
                                                     double elapsed_before) {
  std::set<std::string> skip;
  if (skip_paths) skip.insert(skip_paths->begin(), skip_paths->end());
  // In a continued conversation the first polls may still show the previous turn as finished. Idle
  // therefore isn't taken as done until a run was seen, new files appeared or CONTINUE_GRACE has
  // passed.
  bool seen_running = !continuing;
  // A wait taken up again after a restart counts from its first send, not from now; it still
  // polls once before its time is up, so files that came while nobody watched are taken.
  const bool resumed = elapsed_before > 0;
  bool first = true;
  // Moving the start back adds the earlier time: with elapsed_before at 120, the first pass
  // already sees about 120 seconds elapsed.
  const double t0 = _now() - std::max(0.0, elapsed_before);
  double last_appr = 0;
  std::optional<double> idle_since;
  const std::string sid_lit = lit(Json(session_id));

  for (;;) {
    const double elapsed = _now() - t0;
    const bool may_end = !(resumed && first);
    first = false;
    if (elapsed > timeout && may_end) {
      // cancel turns its own failures into a return value, so the caller gets the timeout error
      // even when the page can't be reached.
      co_await cancel(session_id);
      throw GenerationError("Quá " + int_text(timeout) + " giây chưa có kết quả");
    }
    co_await not_refreshing.wait();
    // The generation is noted before the page calls so that a failure can be matched against a
    // refresh that happened during them.
    const long long gen = refresh_gen;

    Json list, result;
    // A coroutine can't co_await inside a catch handler, so the handler sets this flag and the
    // pause comes after it.
    bool retry = false;
    try {
      list = co_await _js("window.__zr.sessions()", JS_SESSIONS);
      result = co_await _js("window.__zr.result(" + sid_lit + ")", JS_RESULT);
    } catch (const std::exception& e) {
      if (cancelled(e)) throw;
      // A failure is forgiven if a refresh finished or is under way since the poll began; any
      // other is a real error. The clock keeps running through such retries.
      if (refresh_gen != gen || !not_refreshing.is_set()) retry = true;
      else throw;
    }
    if (retry) {
      co_await _sleep(RELOAD_PAUSE);
      continue;
    }

    if (!list.is_array()) throw GenerationError("Muse trả về danh sách hội thoại không hợp lệ");
    const Json* st = nullptr;
    for (const auto& s : list)
      if (s.is_object() && field(s, "id").is_string() && field_str(s, "id") == session_id) {
        st = &s;
        break;
      }
    // A conversation absent from the list is neither running nor done, so polling goes on until it
    // shows up or time runs out.
    const bool running = st && field_str(*st, "status") == "running";

    // One entry per path: the last one carrying it, at the place the path first occurs.
    std::vector<std::string> order;
    std::map<std::string, const Json*> by_path;
    for (const auto& item : media_list(result)) {
      if (!field(item, "path").is_string() || !field(item, "kind").is_string())
        throw GenerationError("Muse trả về kết quả không hợp lệ");
      const std::string p = field_str(item, "path");
      if (!by_path.count(p)) order.push_back(p);
      // These pointers refer into `result`, which stays unchanged for the rest of the pass. For
      // paths a, b, a the order is a, b, with a taken from its last entry.
      by_path[p] = &item;
    }
    std::vector<Json> fresh;
    for (const auto& p : order) {
      const Json& item = *by_path[p];
      // The skip set may hold media keys or plain paths; a match on either marks the file as old.
      if (skip.count(media_key(item)) || skip.count(p)) continue;
      fresh.push_back(item);
    }
    std::vector<Json> wanted;
    for (const auto& f : fresh)
      if (field_str(f, "kind") == kind) wanted.push_back(f);
    // Kinds other than video settle for whatever new files came. A video request doesn't, so an
    // image alone won't end it.
    if (kind != "video" && wanted.empty()) wanted = fresh;

    if (running) {
      seen_running = true;
      // Requests are denied only during a run and at least APPROVAL_SPACING apart, which keeps the
      // extra page calls well below one per poll.
      if (since_ms && *since_ms != 0 && _now() - last_appr >= APPROVAL_SPACING) {
        last_appr = _now();
        co_await deny_approvals(*since_ms);
      }
    }
    const bool done = st && !running && (seen_running || !wanted.empty() || elapsed > CONTINUE_GRACE);
    // Files seen while the conversation is still running are held back until it stops, so a result
    // with several files is returned together.
    if (done && !wanted.empty()) co_return wanted;
    if (done) {
      if (!idle_since) idle_since = _now();
    } else {
      idle_since.reset();
    }
    // Idle must last IDLE_OK without a break, since files may be listed a little after the run
    // ends; a new run resets the clock.
    if (done && _now() - *idle_since >= IDLE_OK) {
      const Json& texts = field(result, "texts");
      std::string joined, last;
      if (texts.is_array()) {
        for (std::size_t i = 0; i < texts.size(); ++i) joined += (i ? " | " : "") + show(texts[i]);
        if (!texts.empty()) last = show(texts.back());
      }
      // The message shows the last 300 characters of all texts joined, while the last text goes
      // along whole as a separate argument.
      std::string reply = text::last_chars(joined, 300);
      if (reply.empty()) reply = "không có nội dung";
      throw NoMediaReply("Muse trả lời nhưng không có file: " + reply, last);
    }
    if (on_progress) {
      const double expect = kind == "image" ? 25.0 : 70.0;
      // Progress starts at 20 and stops at 90, since the end isn't known before files arrive. An
      // image at 12.5 seconds gives 20 + 70 * 12.5 / 25 = 55; at 25 seconds it reaches 90.
      const int pct = std::min(90, 20 + static_cast<int>(std::trunc(70.0 * elapsed / expect)));
      on_progress(pct);
    }
    co_await _sleep(POLL_PAUSE);
  }
}

// A failed cancel is returned as its error text instead of being thrown, so callers can go on with
// their own error. Cancellation of this coroutine still propagates.
awaitable<Json> MuseClient::cancel(std::string session_id) {
  Json out;
  try {
    out = co_await _js("window.__zr.cancel(" + lit(Json(session_id)) + ")", JS_CANCEL);
  } catch (const std::exception& e) {
    if (cancelled(e)) throw;
    out = e.what();
  }
  co_return out;
}

}  // namespace zrstudio::engine::muse
