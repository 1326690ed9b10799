/*
 * Carries one writing request to Muse: it picks an account, sends the text through that account's
 * chat, then polls the page until an answer can be taken as finished. Clock, pauses and the
 * last-send table are all reached through the installed bridge, so an ask runs the same under a
 * virtual clock. A bridge must be set before the first ask. Refused carries outcomes worded for
 * the user, while broken page replies surface as runtime errors.
 */
#include "zrstudio/writer/ask.h"

#include <chrono>
#include <mutex>
#include <stdexcept>

#include "zrstudio/api/app.h"
#include "zrstudio/base/async.h"
#include "zrstudio/base/json_text.h"
#include "zrstudio/base/text.h"
#include "zrstudio/db.h"

namespace zrstudio::writer {

AskTimes ASK;

namespace {

std::mutex bridge_mu;
// Guarded by bridge_mu. Callers get their own shared_ptr, so an ask that is waiting keeps its
// bridge alive even if set_bridge replaces it meanwhile.
std::shared_ptr<ChatBridge> the_bridge;

long long now_ms(ChatBridge& b) { return static_cast<long long>(b.now() * 1000.0); }

}  // namespace

double ChatBridge::now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

boost::asio::awaitable<void> ChatBridge::sleep(double seconds) {
  auto op = async::sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds)));
  co_await std::move(op);
}

void set_bridge(std::shared_ptr<ChatBridge> b) {
  std::lock_guard lk(bridge_mu);
  the_bridge = std::move(b);
}

std::shared_ptr<ChatBridge> bridge() {
  std::lock_guard lk(bridge_mu);
  // A logic_error, not Refused: a missing bridge is a start-up mistake, not something the user can
  // put right.
  if (!the_bridge) throw std::logic_error("the writer has no way to Muse (writer::set_bridge)");
  return the_bridge;
}

std::string _pick_account(const std::string& account_id) {
  // A given id is not looked up here, so a disabled or unknown one passes through to the bridge.
  if (!account_id.empty()) return account_id;
  auto row = db::one("SELECT id FROM accounts WHERE enabled=1 AND status='ok' ORDER BY seq");
  if (!row) row = db::one("SELECT id FROM accounts WHERE enabled=1 ORDER BY seq");
  if (!row) throw Refused(Refusal::Reason::invalid, "Chưa có tài khoản Muse nào — vào tab Tài khoản để thêm và đăng nhập");
  return (*row)["id"].get<std::string>();
}

boost::asio::awaitable<std::pair<std::string, std::string>> _ask(std::string acc, std::string text,
                                                                  std::optional<std::string> title) {
  std::shared_ptr<ChatBridge> b = bridge();
  auto get = b->client(acc);
  std::shared_ptr<Chat> chat = co_await std::move(get);

  // Recorded before the send: the send may first wait for the send lock, and approval prompts
  // are declined from this time on.
  b->set_last_send(acc, now_ms(*b));
  auto send = chat->send(std::move(text));
  const ojson reply = co_await std::move(send);
  // Only a JSON true counts as sent; a number 1 does not. The contains test must come before the
  // lookups, because indexing a const object with an absent key is undefined.
  const bool sent = reply.is_object() && reply.value("ok", ojson(false)) == ojson(true) &&
                    reply.contains("sessionId") && reply["sessionId"].is_string() &&
                    !reply["sessionId"].get_ref<const std::string&>().empty();
  if (!sent) throw Refused(Refusal::Reason::invalid, chat->send_error(reply));
  const std::string sid = reply["sessionId"].get<std::string>();
  // The clock starts after the send returns, so time spent waiting for the send lock does not use
  // up the limit.
  const double t0 = b->now();
  bool seen_run = false;
  std::string answer;
  db::log("[Viết kịch bản] Đã gửi yêu cầu cho Muse (chat " + text::first_chars(sid, 8) + ")");

  while (b->now() - t0 < ASK.limit) {
    auto pause = b->sleep(ASK.poll_pause);
    co_await std::move(pause);
    auto list_call = chat->js("window.__zr.sessions()", ASK.sessions_timeout);
    const ojson list = co_await std::move(list_call);
    // A list that is not a list is a broken page call: read as "not running" it would take an
    // answer that may still be being written.
    if (!list.is_array()) throw std::runtime_error("Muse trả về danh sách hội thoại không hợp lệ");
    // A conversation absent from the list also counts as not running, and its history is then
    // read.
    bool running = false;
    for (const auto& s : list) {
      if (s.is_object() && s.contains("id") && s["id"] == ojson(sid)) {
        running = s.value("status", ojson()) == ojson("running");
        break;
      }
    }
    if (running) {
      seen_run = true;
      // The last send is read again on every turn because the table is shared. With a send at
      // 100000 ms and the default 5000, prompts since 95000 are declined.
      auto deny = chat->deny_approvals(b->last_send(acc) - ASK.deny_back_ms);
      co_await std::move(deny);
      continue;
    }
    auto hist_call = chat->js("window.__zr.history(" + json_text::quote(sid) + ", 50)", ASK.history_timeout);
    const ojson hist = co_await std::move(hist_call);
    // A reply without its event list is a failed page call and ends the ask.
    const auto found = hist.is_object() ? hist.find("events") : hist.end();
    if (found == hist.end() || !found->is_array())
      throw std::runtime_error("Muse trả về lịch sử hội thoại không hợp lệ");
    const ojson& events = *found;
    std::string joined;
    bool first = true;
    for (const auto& e : events) {
      if (!e.is_object() || e.value("type", ojson()) != ojson("text")) continue;
      // The flag, not joined.empty(), decides the separator, so an empty first text still yields a
      // line break before the second.
      if (!first) joined += "\n";
      first = false;
      const ojson& t = e.at("text");
      joined += t.is_string() ? t.get<std::string>() : t.dump();
    }
    answer = std::move(joined);
    // Text read at 5 s from a run never seen is polled again until more than 12 s have passed;
    // once a run was seen, the first non-empty text is taken.
    if (!answer.empty() && (seen_run || b->now() - t0 > ASK.quiet_answer)) break;
  }
  if (answer.empty()) throw Refused(Refusal::Reason::invalid, "Muse chưa trả lời sau 4 phút — thử lại sau");

  if (title && !title->empty()) {
    try {
      auto rename = chat->js("window.__zr.renameSession(" + json_text::quote(sid) + ", " +
                                 json_text::quote(text::first_chars(*title, 120)) + ")",
                             ASK.rename_timeout);
      co_await std::move(rename);
    } catch (const std::exception& e) {
      // Cancellation must pass on, or a stopped ask would carry on and return as if it had
      // completed.
      if (async::is_cancellation(e)) throw;
      // A conversation left with Muse's own name is no reason to lose the answer.
    }
  }
  co_return std::make_pair(sid, answer);
}

}  // namespace zrstudio::writer
