// The writer over the real server and a fresh database, with Muse's chat played by a scripted
// bridge on a virtual clock: the ask's polls and waits (2.5 s, 12 s, 240 s) pass instantly while
// their order and timing are checked exactly.
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <set>
#include <mutex>
#include <thread>

#include "test_routes_harness.h"
#include "zrstudio/base/async.h"
#include "zrstudio/writer/ask.h"
#include "zrstudio/writer/film.h"

using namespace routes_test;
using namespace zrstudio;
using ojson = nlohmann::ordered_json;

namespace {

// One simulated conversation. `sent_at` is in virtual seconds, and `title` stays empty until a
// rename arrives, which is how the tests see whether one was made.
struct Conv {
  std::string id, text, reply, title;
  double sent_at = 0;
};

// Muse's chat as the writer sees it. Every send opens a conversation whose answer is the next
// queued reply; `running` and `answered` say what the page shows at a virtual time.
class FakeMuse : public writer::ChatBridge {
 public:
  // Taken by the bridge and chat calls on the server's side and by tests that look in while a job
  // runs. It is recursive so that a hook called with the lock held may itself call a locking
  // member such as now().
  std::recursive_mutex mu;
  // Virtual time in seconds, moved forward by sleep() alone. A double at this size still holds
  // steps of 2.5 exactly, so the tests can compare times without a tolerance.
  double t = 1.8e9;
  // send() takes the first entry for each new conversation. When the queue is empty the
  // conversation gets an empty reply, which no request can turn into a script.
  std::deque<std::string> replies;
  std::vector<Conv> convs;
  int sessions_calls = 0, history_calls = 0;
  std::vector<double> history_at;  // seconds after the send
  std::vector<long long> deny_since;
  std::vector<std::string> renames;  // raw rename expressions
  // Milliseconds, unlike `t`. An account that has not sent yet reads as 0.
  std::map<std::string, long long> last;
  // By default the page never shows a conversation as running and has its answer at once. The
  // writer then cannot see the answer finish and has to wait for it to stay quiet, as the
  // fifth-poll test shows.
  std::function<bool(const Conv&, double)> running = [](const Conv&, double) { return false; };
  std::function<bool(const Conv&, double)> answered = [](const Conv&, double) { return true; };
  std::function<ojson(const Conv&)> history = nullptr;  // replaces the history reply
  std::function<ojson()> sessions = nullptr;           // replaces the conversation list
  // While set, send() returns this value and opens no conversation, so a refused send leaves
  // `convs` and `replies` untouched.
  std::optional<ojson> send_reply;
  bool rename_throws = false;
  // While set, page calls of this account's chats wait (a job that stays running).
  std::string hold_acc;
  std::set<std::string> hold_accs;  // more accounts held the same way (under mu)
  // Holding needs both this switch and the account's name in one of the fields above. Clearing the
  // switch therefore releases all held accounts together, without emptying the names.
  std::atomic<bool> hold{false};

  // Defined further down, because it creates a FakeChat and that class has to be complete first.
  boost::asio::awaitable<std::shared_ptr<writer::Chat>> client(std::string acc) override;
  long long last_send(const std::string& acc) override {
    std::lock_guard lk(mu);
    return last[acc];
  }
  void set_last_send(const std::string& acc, long long ms) override {
    std::lock_guard lk(mu);
    last[acc] = ms;
  }
  double now() override {
    std::lock_guard lk(mu);
    return t;
  }
  boost::asio::awaitable<void> sleep(double s) override {
    {
      // The lock ends with this inner block, before the coroutine gives way. Held across the
      // pause, it would shut out the test thread, and a mutex has to be unlocked by the thread
      // that locked it.
      std::lock_guard lk(mu);
      t += s;
    }
    // Let other coroutines (the status route, other jobs) run between polls, as real pauses do.
    auto ex = co_await boost::asio::this_coro::executor;
    // Posting puts this coroutine behind the work already queued on the loop. No real time passes
    // apart from that.
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
  }
  // Call it with `mu` held. The pointer goes into the `convs` vector, so it is good only until the
  // next conversation is added.
  Conv* conv(const std::string& id) {
    for (auto& c : convs)
      if (c.id == id) return &c;
    return nullptr;
  }
};

// One account's chat, with all its state kept in FakeMuse. Page calls arrive as JavaScript text,
// and js() recognises them by that text, so a change in how the writer spells a call shows up as a
// test failure. It does not own the FakeMuse, so a test has to let its jobs end before the bridge
// goes away.
class FakeChat : public writer::Chat {
 public:
  FakeChat(FakeMuse* m, std::string acc) : m_(m), acc_(std::move(acc)) {}
  boost::asio::awaitable<ojson> send(std::string text) override {
    std::lock_guard lk(m_->mu);
    if (m_->send_reply) co_return *m_->send_reply;
    Conv c;
    // The number is padded to seven digits: the first conversation is "sess0000001x" and the
    // twelfth "sess0000012x". The first eight characters are "sess0000" for all the conversations
    // made here, which is the short id expected in logs and error texts.
    c.id = "sess" + std::string(7 - std::to_string(m_->convs.size() + 1).size(), '0') +
           std::to_string(m_->convs.size() + 1) + "x";
    c.text = std::move(text);
    c.sent_at = m_->t;
    if (!m_->replies.empty()) {
      c.reply = m_->replies.front();
      m_->replies.pop_front();
    }
    m_->convs.push_back(c);
    co_return ojson{{"ok", true}, {"sessionId", c.id}};
  }
  std::string send_error(const ojson& reply) const override { return "Muse không nhận yêu cầu (" + reply.dump() + ")"; }
  boost::asio::awaitable<ojson> js(std::string expr, double timeout) override {
    // The lock is held for the check alone, so a test can change the holds while a call waits.
    auto held = [this] {
      std::lock_guard lk(m_->mu);
      return m_->hold && (acc_ == m_->hold_acc || m_->hold_accs.count(acc_) > 0);
    };
    while (held()) {
      // A real 2 ms pause and not a virtual one: a held job must not move `t`, and the loop stays
      // free to serve status requests meanwhile.
      boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(2));
      co_await wait.async_wait(boost::asio::use_awaitable);
    }
    // Nothing below suspends, so the lock can be kept until the call returns and one page call
    // sees one consistent state.
    std::lock_guard lk(m_->mu);
    // Reads the call's arguments as a JSON array: history("sess0000001x", 50) becomes
    // ["sess0000001x", 50]. It takes the first "(" and the last ")", so brackets inside a title do
    // no harm. Arguments that are not valid JSON make the parse throw, which exposes bad quoting.
    auto args = [&] {
      auto a = expr.find('('), b = expr.rfind(')');
      return ojson::parse("[" + expr.substr(a + 1, b - a - 1) + "]");
    };
    if (expr == "window.__zr.sessions()") {
      EXPECT_EQ(timeout, 30);
      ++m_->sessions_calls;
      // The call is counted before the replacement is used, so tests with a broken list can still
      // check how many polls were made.
      if (m_->sessions) co_return m_->sessions();
      ojson list = ojson::array();
      for (const auto& c : m_->convs)
        list.push_back({{"id", c.id}, {"status", m_->running(c, m_->t) ? "running" : "idle"}});
      co_return list;
    }
    if (expr.rfind("window.__zr.history(", 0) == 0) {
      EXPECT_EQ(timeout, 40);
      const ojson a = args();
      EXPECT_EQ(a[1], 50);
      ++m_->history_calls;
      Conv* c = m_->conv(a[0]);
      // Recorded as time since the send, which gives lists such as 2.5, 5, 7.5. The conversation
      // has to exist already, as its send time is read without a check.
      m_->history_at.push_back(m_->t - c->sent_at);
      if (m_->history) co_return m_->history(*c);
      // The request itself comes first in the history, as a "user" event. The writer must leave it
      // out, or the answer would begin with its own question. Until `answered` says yes, this is
      // the sole event.
      ojson events = ojson::array({{{"type", "user"}, {"text", c->text}}});
      if (m_->answered(*c, m_->t)) events.push_back({{"type", "text"}, {"text", c->reply}});
      co_return ojson{{"events", events}};
    }
    if (expr.rfind("window.__zr.renameSession(", 0) == 0) {
      EXPECT_EQ(timeout, 20);
      // Recorded before the simulated failure, so a rename that throws still counts as tried.
      m_->renames.push_back(expr);
      if (m_->rename_throws) throw std::runtime_error("page gone");
      const ojson a = args();
      m_->conv(a[0])->title = a[1];
      co_return ojson{{"ok", true}};
    }
    ADD_FAILURE() << "unexpected page call " << expr;
    co_return ojson();
  }
  boost::asio::awaitable<void> deny_approvals(long long since_ms) override {
    std::lock_guard lk(m_->mu);
    m_->deny_since.push_back(since_ms);
    co_return;
  }

 private:
  FakeMuse* m_;
  std::string acc_;
};

// An unknown account is refused here and not when it is picked. The writing route turns this into
// a 404, while a film job, already started by then, ends with the text as its error.
boost::asio::awaitable<std::shared_ptr<writer::Chat>> FakeMuse::client(std::string acc) {
  if (!db::one("SELECT id FROM accounts WHERE id=?", {acc})) throw writer::Refused(zrstudio::Refusal::Reason::missing, "Không có tài khoản này");
  co_return std::make_shared<FakeChat>(this, acc);
}

// The first scene has no number and the second has 2, so a test can see that the missing one is
// filled in as 1.
std::string script_reply(const std::string& title) {
  return "Đây:\n```json\n{\"title\": \"" + title +
         "\", \"hook\": \"h\", \"scenes\": [{\"prompt\": \"cảnh một\"}, {\"scene\": 2, \"prompt\": \"cảnh hai\"}], "
         "\"caption\": \"c\", \"hashtags\": [\"#a\"]}\n```";
}

// Used with fewer scenes than asked for, it gives an outline that is readable but has to be
// refused: 2 scenes where 12 are wanted.
std::string outline_reply(int scenes, const std::string& title = "Con diều") {
  ojson o = {{"title", title}, {"logline", "L"}, {"style", "S"},
             {"characters", ojson::array({{{"name", "Tí"}, {"look", "áo xanh"}}})},
             {"locations", ojson::array({{{"name", "Đồi"}, {"look", "cỏ"}}})}};
  o["scenes"] = ojson::array();
  for (int i = 1; i <= scenes; ++i) o["scenes"].push_back({{"scene", i}, {"summary", "chuyện " + std::to_string(i)}});
  return "```json\n" + o.dump() + "\n```";
}

// A batch answer with prompts for the given scene numbers.
std::string batch_reply(std::vector<ojson> nums, const std::string& prefix = "prompt ") {
  ojson s = ojson::array();
  // The numbers are JSON values so that a test can send one of the wrong kind. The prompt repeats
  // the value as JSON writes it: 7 gives "prompt 7", and the text "3a" gives `prompt "3a"` with
  // its quotes.
  for (const auto& n : nums) s.push_back({{"scene", n}, {"camera", "máy"}, {"prompt", prefix + n.dump()}});
  return "```json\n" + ojson{{"scenes", s}}.dump() + "\n```";
}

// The server and database are shared, while accounts, logs and the simulated Muse start anew for
// each test. Film jobs are not cleared in SetUp, so a test waits for the ones it started;
// otherwise they would run on into the next test.
class WriterRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fresh_db();
    server = new Server([](api::App& a) { writer::register_writer(a); });
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    db::x("DELETE FROM accounts");
    db::x("DELETE FROM logs");
    // A new object resets the clock, the queue and the counters in one step. It has to be handed
    // to the writer again, which would otherwise keep talking to the old one.
    muse = std::make_shared<FakeMuse>();
    writer::set_bridge(muse);
  }
  void account(const std::string& id, int seq, int enabled, const std::string& status) {
    insert_row("accounts", ojson{{"id", id}, {"seq", seq}, {"name", "Acc " + id}, {"enabled", enabled},
                                 {"status", status}, {"created_at", 1.0}});
  }
  // Runs one ask on the loop.
  std::pair<std::string, std::string> ask(const std::string& acc, const std::string& text,
                                          std::optional<std::string> title = std::nullopt) {
    // Goes straight to the ask without an HTTP request. run_on_loop returns when the ask has
    // ended, so capturing the arguments by reference is sound, and a refusal comes out here as a
    // C++ exception.
    return async::run_on_loop([&]() -> boost::asio::awaitable<std::pair<std::string, std::string>> {
      auto op = writer::_ask(acc, text, title);
      co_return co_await std::move(op);
    });
  }
  // Polls a film job until it has ended.
  ojson wait_job(const std::string& jid) {
    // At most 2000 × 5 ms, ten seconds of real time. That is enough even for asks that wait
    // minutes, because those minutes are virtual.
    for (int i = 0; i < 2000; ++i) {
      auto r = server->get("/api/writer/film/" + jid);
      EXPECT_EQ(r.status, 200);
      ojson j = r.json();
      if (j["status"] != "running") return j;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "film job did not end";
    return {};
  }
  std::shared_ptr<FakeMuse> muse;
  static Server* server;
};
Server* WriterRoutes::server = nullptr;

}  // namespace

// ---- choosing the account ----------------------------------------------------------------------

TEST_F(WriterRoutes, PickAccount) {
  EXPECT_EQ(writer::_pick_account("given"), "given");  // not looked up
  // The inner catch checks the status and the text and then rethrows, so EXPECT_THROW can still
  // confirm that an exception was thrown at all.
  EXPECT_THROW(
      try { writer::_pick_account(""); } catch (const zrstudio::Refusal& e) {
        EXPECT_EQ(api::status_of(e), 400);
        EXPECT_EQ(std::string(e.what()), "Chưa có tài khoản Muse nào — vào tab Tài khoản để thêm và đăng nhập");
        throw;
      },
      zrstudio::Refusal);
  // A comes first by `seq` but its status is "error", so B is chosen. Once B is disabled, A is
  // used in spite of its status: a bad status lowers an account's place, while being disabled
  // rules it out.
  account("A", 1, 1, "error");
  account("B", 2, 1, "ok");
  EXPECT_EQ(writer::_pick_account(""), "B");
  db::x("UPDATE accounts SET enabled=0 WHERE id='B'");
  EXPECT_EQ(writer::_pick_account(""), "A");
  db::x("UPDATE accounts SET enabled=0");
  EXPECT_THROW(writer::_pick_account(""), zrstudio::Refusal);
}

// ---- asking ------------------------------------------------------------------------------------

TEST_F(WriterRoutes, QuietAnswerIsTakenAtTheFifthPoll) {
  account("A", 1, 1, "ok");
  muse->replies = {"xong"};
  const double start = muse->t;
  auto [sid, text] = ask("A", "viết đi");
  EXPECT_EQ(sid, "sess0000001x");
  EXPECT_EQ(text, "xong");
  // The conversation was never seen running, so the answer has to stay quiet for 12 s first. Polls
  // come every 2.5 s: the fourth, at 10 s, is too early, and the fifth, at 12.5 s, is the first
  // one past the limit.
  EXPECT_EQ(muse->history_calls, 5);
  EXPECT_EQ(muse->history_at, (std::vector<double>{2.5, 5, 7.5, 10, 12.5}));
  EXPECT_DOUBLE_EQ(muse->t - start, 12.5);
  EXPECT_EQ(muse->convs[0].text, "viết đi");
  EXPECT_TRUE(muse->renames.empty());  // no title, no rename
  EXPECT_EQ(log_texts(), (std::vector<std::string>{"[Viết kịch bản] Đã gửi yêu cầu cho Muse (chat sess0000)"}));
  // The send time was recorded before sending.
  EXPECT_EQ(muse->last["A"], static_cast<long long>(start * 1000));
}

TEST_F(WriterRoutes, AnswerSeenRunningIsTakenWhenItStops) {
  account("A", 1, 1, "ok");
  muse->replies = {"kết quả"};
  // Running until 4 s after the send. The poll at 2.5 s sees it running and the one at 5 s sees it
  // stopped, so the answer is taken there without the 12 s of quiet.
  muse->running = [](const Conv& c, double t) { return t - c.sent_at < 4; };
  muse->answered = [](const Conv& c, double t) { return t - c.sent_at >= 4; };
  const double start = muse->t;
  auto [sid, text] = ask("A", "x", std::string(200, 'T'));
  EXPECT_EQ(text, "kết quả");
  EXPECT_DOUBLE_EQ(muse->t - start, 5);
  EXPECT_EQ(muse->history_calls, 1);  // a running poll reads no history
  // Approval prompts declined while it ran, from the last send minus 5 s.
  EXPECT_EQ(muse->deny_since, (std::vector<long long>{static_cast<long long>(start * 1000) - 5000}));
  // The rename carries the first 120 characters of the title.
  ASSERT_EQ(muse->renames.size(), 1u);
  EXPECT_EQ(muse->convs[0].title, std::string(120, 'T'));
}

TEST_F(WriterRoutes, AnswerJoinsTextEventsInOrder) {
  account("A", 1, 1, "ok");
  // The "media" event between the two texts also has a text field, so joining by field instead of
  // by type would give "a\nm\nb".
  muse->history = [](const Conv&) {
    return ojson::parse(R"({"events": [{"type": "text", "text": "a"}, {"type": "media", "text": "m"},
                                       {"type": "text", "text": "b"}]})");
  };
  EXPECT_EQ(ask("A", "x").second, "a\nb");
}

TEST_F(WriterRoutes, NoAnswerInFourMinutes) {
  account("A", 1, 1, "ok");
  // The answer exists by default, but a conversation that still runs is never read, so the ask
  // ends by its time limit: 240 s at 2.5 s a poll is 96 polls.
  muse->running = [](const Conv&, double) { return true; };
  const double start = muse->t;
  try {
    ask("A", "x", "tên");
    ADD_FAILURE();
  } catch (const zrstudio::Refusal& e) {
    EXPECT_EQ(api::status_of(e), 400);
    EXPECT_EQ(std::string(e.what()), "Muse chưa trả lời sau 4 phút — thử lại sau");
  }
  // Polls start at 0, 2.5, ... 237.5 s; the last one still pauses before its page calls.
  EXPECT_EQ(muse->sessions_calls, 96);
  EXPECT_DOUBLE_EQ(muse->t - start, 240);
  EXPECT_TRUE(muse->renames.empty());
}

TEST_F(WriterRoutes, RefusedSendAndFailingRename) {
  account("A", 1, 1, "ok");
  // The reply says "ok" but names no conversation, and the missing id alone makes it a refusal.
  // The message is built by send_error from the raw reply.
  muse->send_reply = ojson{{"ok", true}};  // no conversation id
  try {
    ask("A", "x");
    ADD_FAILURE();
  } catch (const zrstudio::Refusal& e) {
    EXPECT_EQ(api::status_of(e), 400);
    EXPECT_EQ(std::string(e.what()), "Muse không nhận yêu cầu ({\"ok\":true})");
  }
  // The "sent" line holds the conversation's short id, so it is not written when the send is
  // refused.
  EXPECT_TRUE(log_texts().empty());
  muse->send_reply.reset();
  // The title is a convenience: the rename is tried once, its failure is swallowed, and the answer
  // is still returned.
  muse->rename_throws = true;
  muse->replies = {"ok"};
  auto [sid, text] = ask("A", "x", "tên");
  EXPECT_EQ(text, "ok");
  EXPECT_EQ(muse->renames.size(), 1u);
}

TEST_F(WriterRoutes, AMalformedListOrHistoryEndsTheAsk) {
  account("A", 1, 1, "ok");
  const std::string bad_list = "Muse trả về danh sách hội thoại không hợp lệ";
  const std::string bad_history = "Muse trả về lịch sử hội thoại không hợp lệ";
  // A null function leaves that part of FakeMuse at its normal behaviour, so each row breaks
  // either the list or the history. `history_calls` is 0 for a broken list, because the ask must
  // stop before it reads any history.
  struct Case {
    std::string name;
    std::function<ojson()> sessions;
    std::function<ojson(const Conv&)> history;
    std::string error;
    int history_calls;
  };
  // A valid text event. One row puts it inside an object in place of a list, so code that simply
  // walked over the values would find an answer and miss that the shape is wrong. The lambda holds
  // it by reference, so it is declared before the table.
  auto text_event = ojson::parse(R"({"type": "text", "text": "trả lời"})");
  const std::vector<Case> cases = {
      {"list is an object", [] { return ojson{{"error", "page"}}; }, nullptr, bad_list, 0},
      {"list is null", [] { return ojson(); }, nullptr, bad_list, 0},
      {"events is an object", nullptr, [&](const Conv&) { return ojson{{"events", {{"0", text_event}}}}; },
       bad_history, 1},
      {"events is null", nullptr, [](const Conv&) { return ojson{{"events", nullptr}}; }, bad_history, 1},
      {"events is missing", nullptr, [](const Conv&) { return ojson::object(); }, bad_history, 1},
      {"history is a text", nullptr, [](const Conv&) { return ojson("events"); }, bad_history, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs its own clock and counters, as the checks below expect one poll and 2.5 s.
    muse = std::make_shared<FakeMuse>();
    writer::set_bridge(muse);
    muse->replies = {"trả lời"};
    muse->sessions = c.sessions;
    muse->history = c.history;
    const double start = muse->t;
    try {
      ask("A", "x", "tên");
      ADD_FAILURE() << "the ask went on";
    } catch (const zrstudio::Refusal& e) {
      // A Refusal would be the wrong kind of error here. Refusals are answered with 4xx codes,
      // while a malformed page reply is a fault in talking to Muse and comes out of the route
      // below as 500.
      ADD_FAILURE() << e.what();
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // Ended at the first poll, without renaming the conversation.
    EXPECT_EQ(muse->sessions_calls, 1);
    EXPECT_EQ(muse->history_calls, c.history_calls);
    EXPECT_DOUBLE_EQ(muse->t - start, 2.5);
    EXPECT_TRUE(muse->renames.empty());
  }
  // The writing route passes the failure on with its text.
  muse->replies = {"trả lời"};
  // The last row left `sessions` unset, so the list works again and the failure comes from the
  // history alone.
  muse->history = [](const Conv&) { return ojson{{"events", nullptr}}; };
  auto r = server->post("/api/writer/generate", R"({"idea": "x", "account_id": "A"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["detail"], bad_history);
}

// ---- the writing route -------------------------------------------------------------------------

TEST_F(WriterRoutes, GenerateScriptAndPrompts) {
  account("A", 1, 1, "ok");
  muse->replies = {script_reply("Kịch bản hay"),
                   "```json\n{\"prompts\": [{\"title\": \"a\", \"prompt\": \"p1\"}, {\"prompt\": \"p2\"}, "
                   "{\"prompt\": \"p3\"}]}\n```"};
  auto r = server->post("/api/writer/generate", R"({"idea": "Cà phê", "count": 2})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The whole body is compared as text, which fixes the order of the fields too. Fields the answer
  // left out, such as "visual" and "dialogue", come back as empty strings and not as missing ones.
  EXPECT_EQ(r.body,
            R"({"ok":true,"session_id":"sess0000001x","account_id":"A","title":"Kịch bản hay","hook":"h","scenes":[)"
            R"({"scene":1,"visual":"","camera":"","dialogue":"","prompt":"cảnh một"},)"
            R"({"scene":2,"visual":"","camera":"","dialogue":"","prompt":"cảnh hai"}],"caption":"c","hashtags":["#a"]})");
  EXPECT_NE(muse->convs[0].text.find("Hãy viết kịch bản 2 cảnh"), std::string::npos);
  r = server->post("/api/writer/generate", R"({"idea": "Cà phê", "mode": "prompts", "account_id": "A"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // All three prompts are returned, and a missing title becomes an empty string.
  EXPECT_EQ(r.body, R"({"ok":true,"session_id":"sess0000002x","account_id":"A","prompts":[{"title":"a","prompt":"p1"},)"
                    R"({"title":"","prompt":"p2"},{"title":"","prompt":"p3"}]})");
  const auto logs = log_texts();
  // Two lines for each request, one when it is sent and one when it is done, so the "done" lines
  // are at 1 and 3.
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[1], "[Viết kịch bản] ✅ Xong: Kịch bản hay");
  EXPECT_EQ(logs[3], "[Viết kịch bản] ✅ Xong: 3 prompt");
}

TEST_F(WriterRoutes, GenerateRefusals) {
  // A blank idea is refused before any account is chosen, even with no account at all.
  auto r = server->post("/api/writer/generate", "{\"idea\": \" \\n\\t \"}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"], "Nhập ý tưởng hoặc sản phẩm trước");
  // An idea that is missing fails validation with 422; one that is present but blank is refused by
  // the writer with 400.
  EXPECT_EQ(server->post("/api/writer/generate", R"({"mode": "prompts"})").status, 422);
  r = server->post("/api/writer/generate", R"({"idea": "x"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"], "Chưa có tài khoản Muse nào — vào tab Tài khoản để thêm và đăng nhập");
  EXPECT_TRUE(muse->convs.empty());

  account("A", 1, 0, "logged_out");  // named explicitly: used although disabled
  r = server->post("/api/writer/generate", R"({"idea": "x", "account_id": "nope"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json()["detail"], "Không có tài khoản này");

  // Three answers for three different reasons. The first has no JSON, the second has JSON but its
  // prompts are missing or blank, and the third has an empty scene list.
  muse->replies = {"Xin lỗi, tôi không viết được.", R"(```json
{"prompts": [{"title": "a"}, {"prompt": "  "}]}
```)",
                   R"({"scenes": []})"};
  r = server->post("/api/writer/generate", R"({"idea": "x", "account_id": "A"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"],
            "Muse trả lời không đúng định dạng (không đọc được JSON). Bấm viết lại, hoặc mở hội thoại sess0000 trong "
            "All Media để xem.");
  r = server->post("/api/writer/generate", R"({"idea": "x", "account_id": "A", "mode": "prompts"})");
  EXPECT_EQ(r.json()["detail"],
            "Muse trả lời không đúng định dạng (không có prompt). Bấm viết lại, hoặc mở hội thoại sess0000 trong All "
            "Media để xem.");
  // An unknown mode is not rejected. It is handled as a script, which is why the complaint is
  // about scenes and not about prompts.
  r = server->post("/api/writer/generate", R"({"idea": "x", "account_id": "A", "mode": "typo"})");
  EXPECT_EQ(r.json()["detail"],
            "Muse trả lời không đúng định dạng (không có cảnh nào). Bấm viết lại, hoặc mở hội thoại sess0000 trong All "
            "Media để xem.");
}

// ---- film scripts ------------------------------------------------------------------------------

TEST_F(WriterRoutes, FilmOfThirteenScenesWithASkippedScene) {
  account("A", 1, 1, "ok");
  // Six answers in order: an unreadable outline, a good one with a 70-character title, batch one,
  // its repeat for the missing scene, batch two and batch three. Batch one also mixes number
  // formats: "3" as text and 6.0 are accepted as scenes 3 and 6, and an entry whose scene is null
  // is dropped.
  muse->replies = {"không có JSON", outline_reply(13, std::string(70, 'P')),
                   // batch 1: scene 4 missing (once as a blank prompt), an entry for scene 8 (outside)
                   R"(```json
{"scenes": [{"scene": 4, "prompt": "  "}, {"scene": 8, "prompt": "lạc"}, {"scene": null, "prompt": "x"},
  {"scene": 1, "prompt": "prompt 1"}, {"scene": 2, "prompt": "prompt 2"}, {"scene": "3", "prompt": "prompt \"3\""},
  {"scene": 5, "prompt": "prompt 5"}, {"scene": 6.0, "camera": "máy", "prompt": "prompt 6.0"}]}
```)",
                   // second request of batch 1: still no scene 4
                   batch_reply({ojson("3a")}),
                   batch_reply({7, 8, 9, 10, 11, 12}),
                   batch_reply({13})};
  auto r = server->post("/api/writer/film", R"({"idea": "  Cậu bé và con diều  ", "count": 13, "ratio": "9:16"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string jid = r.json()["job"];
  EXPECT_EQ(r.body, R"({"ok":true,"job":")" + jid + "\"}");
  const ojson j = wait_job(jid);
  EXPECT_EQ(j["status"], "ok") << j.dump();
  EXPECT_EQ(j["stage"], "");
  // Counted in scenes: all 13 of the outline, 12 of them with a prompt.
  EXPECT_EQ(j["total"], 13);
  EXPECT_EQ(j["done"], 12);
  EXPECT_EQ(j["warn"], "Muse chưa viết prompt cho cảnh 4 — sửa tay hoặc viết lại");
  EXPECT_EQ(j["account_id"], "A");
  EXPECT_EQ(j["ratio"], "9:16");
  // The list starts with the second conversation, because the outline that could not be read is
  // not part of the film. The repeated batch request is included.
  EXPECT_EQ(j["sessions"], ojson({"sess0000002x", "sess0000003x", "sess0000004x", "sess0000005x", "sess0000006x"}));
  const ojson& sc = j["result"]["scenes"];
  ASSERT_EQ(sc.size(), 13u);
  EXPECT_EQ(sc[2]["prompt"], "prompt \"3\"");
  // The skipped scene keeps its place with an empty prompt, so index and scene number stay in
  // step: index 3 is scene 4.
  EXPECT_EQ(sc[3]["prompt"], "");
  EXPECT_EQ(sc[5]["prompt"], "prompt 6.0");
  EXPECT_EQ(sc[7]["prompt"], "prompt 8");  // from its own batch, not from batch 1's stray entry
  EXPECT_EQ(sc[12]["camera"], "máy");
  // The second request of batch 1 asked for scene 4 alone.
  EXPECT_NE(muse->convs[3].text.find("Hãy viết prompt cho các cảnh: 4.\n"), std::string::npos);
  // Conversations named with the film's title cut to 60 characters, batches by their scene range.
  const std::string p60(60, 'P');
  // The spaces around the idea are gone from the name. Even the rejected outline attempt was
  // named, since the rename belongs to the ask and comes before the answer is judged.
  EXPECT_EQ(muse->convs[0].title, "[Phim] dàn ý — Cậu bé và con diều");
  EXPECT_EQ(muse->convs[2].title, "[Phim] " + p60 + " — cảnh 1–6");
  EXPECT_EQ(muse->convs[3].title, "[Phim] " + p60 + " — cảnh 1–6");
  EXPECT_EQ(muse->convs[5].title, "[Phim] " + p60 + " — cảnh 13–13");
  // The log line carries the full title of 70 characters; the cut to 60 applies to conversation
  // names alone.
  EXPECT_EQ(log_texts().back(), "[Viết phim] ✅ Xong kịch bản: " + std::string(70, 'P') + " (13 cảnh)");
}

TEST_F(WriterRoutes, FilmOutlineRefusedTwice) {
  account("A", 1, 1, "ok");
  // With no count given the film has 12 scenes, so the first outline is read but refused. The
  // second is not JSON at all, and the job's error gives the reason of this last attempt.
  muse->replies = {outline_reply(2), "không"};  // 2 scenes are too few for 12
  auto r = server->post("/api/writer/film", R"({"idea": "x"})");
  const ojson j = wait_job(r.json()["job"]);
  EXPECT_EQ(j["status"], "error");
  EXPECT_EQ(j["error"], "Muse trả dàn ý không đúng định dạng (không đọc được JSON) — bấm viết lại");
  EXPECT_EQ(j["result"], nullptr);
  // The sessions are missing from a failed job's status, not empty, and the total stays 0 because
  // no outline was ever accepted.
  EXPECT_FALSE(j.contains("sessions"));
  EXPECT_EQ(j["total"], 0);
  EXPECT_EQ(j["stage"], "");
}

TEST_F(WriterRoutes, FilmRefusalsAndUnknownJob) {
  auto r = server->post("/api/writer/film", R"({"idea": "   "})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"], "Nhập ý tưởng phim trước");
  r = server->post("/api/writer/film", R"({"idea": "x"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"], "Chưa có tài khoản Muse nào — vào tab Tài khoản để thêm và đăng nhập");
  EXPECT_EQ(server->post("/api/writer/film", R"({"count": 3})").status, 422);
  r = server->get("/api/writer/film/nothere");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json()["detail"], "Không tìm thấy phiên viết phim (app vừa khởi động lại?)");
  // An account that cannot be opened ends the job with the bridge's text.
  r = server->post("/api/writer/film", R"({"idea": "x", "account_id": "ghost"})");
  // The start still returns a job id for an account that does not exist. The account is opened
  // inside the job, so the problem appears in the job's status and not in the first reply.
  const ojson j = wait_job(r.json()["job"]);
  EXPECT_EQ(j["status"], "error");
  EXPECT_EQ(j["error"], "Không có tài khoản này");
}

TEST_F(WriterRoutes, FinishedFilmJobsKeptAreTheLastFive) {
  account("A", 1, 1, "ok");
  account("H", 2, 1, "ok");
  // One job that stays running (its page calls wait), then seven that end at once (the outline
  // answer is unreadable twice).
  muse->hold_acc = "H";
  muse->hold = true;
  muse->replies = {"x", "y"};
  // Sending is not held, only page calls are. This job therefore takes one queued reply and opens
  // its conversation, then stops at its first poll.
  const std::string running = server->post("/api/writer/film", R"({"idea": "x", "account_id": "H"})").json()["job"];
  std::vector<std::string> ids;
  for (int i = 0; i < 7; ++i) {
    // Replies are queued after the held job has sent (its conversation was opened first).
    while (true) {
      // The lock is released at the end of each round, which lets the held job in to open its
      // conversation. Filling the queue before that could let the held job take a reply meant for
      // the next one.
      std::lock_guard lk(muse->mu);
      if (!muse->convs.empty()) break;
    }
    {
      std::lock_guard lk(muse->mu);
      muse->replies = {"x", "y"};
    }
    ids.push_back(server->post("/api/writer/film", R"({"idea": "x"})").json()["job"]);
    // Waiting for each job before starting the next makes the order of finishing the same as the
    // order in `ids`, and that order decides which jobs are dropped.
    EXPECT_EQ(wait_job(ids.back())["status"], "error");
  }
  const std::string newest = server->post("/api/writer/film", R"({"idea": "x"})").json()["job"];
  // Ids are distinct even when jobs start within the same millisecond.
  std::set<std::string> distinct(ids.begin(), ids.end());
  distinct.insert(running);
  distinct.insert(newest);
  // Seven finished jobs, the held one and the newest one.
  EXPECT_EQ(distinct.size(), 9u);
  auto first = server->get("/api/writer/film/" + running).json();
  EXPECT_EQ(first["status"], "running");
  EXPECT_EQ(first["done"], 0);
  EXPECT_EQ(first["result"], nullptr);
  EXPECT_FALSE(first.contains("sessions"));
  EXPECT_EQ(first["account_id"], "H");
  EXPECT_EQ(first["ratio"], "16:9");
  EXPECT_EQ(first["stage"], "Đang viết dàn ý, nhân vật và bối cảnh…");
  // Finished A..G with R running: the newest start removed A and B and kept C..G and R.
  EXPECT_EQ(server->get("/api/writer/film/" + ids[0]).status, 404);
  EXPECT_EQ(server->get("/api/writer/film/" + ids[1]).status, 404);
  // Old jobs are removed when a new one starts. Seven had finished by then, so the two oldest go
  // and indexes 2 to 6 stay. The running job is neither removed nor counted among the five.
  for (int i = 2; i < 7; ++i) EXPECT_EQ(server->get("/api/writer/film/" + ids[i]).status, 200) << i;
  wait_job(newest);
  // Releasing the held job lets it finish within this test, while the FakeMuse it points to still
  // exists.
  muse->hold = false;
  EXPECT_EQ(wait_job(running)["status"], "error");
}

TEST_F(WriterRoutes, FilmJobsAtOnceAreBoundedAndIdeasHaveACeiling) {
  for (int i = 1; i <= 6; ++i) account("F" + std::to_string(i), i, 1, "ok");
  // Every job's page calls wait while held, so the jobs stay running.
  muse->hold = true;
  std::vector<std::string> running;
  for (int i = 1; i <= 4; ++i) {
    {
      std::lock_guard lk(muse->mu);
      // The account is marked before its job starts, so the job's first page call already finds
      // itself held. `hold` is set but `hold_acc` is empty, so this set alone decides who waits.
      muse->hold_accs.insert("F" + std::to_string(i));
    }
    auto r = server->post("/api/writer/film", R"({"idea": "x", "account_id": "F)" + std::to_string(i) + "\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    running.push_back(r.json()["job"]);
    // The job has reached its first page call before the next account is held instead.
    while (true) {
      std::lock_guard lk(muse->mu);
      // The i-th job has sent its outline request once there are i conversations. Without this
      // wait, the later checks could look at jobs that had not got going.
      if (muse->convs.size() == static_cast<std::size_t>(i)) break;
    }
  }
  // A second job of an account that is writing one, and a fifth job in all, are refused.
  auto r = server->post("/api/writer/film", R"({"idea": "x", "account_id": "F2"})");
  // F2 meets both limits here, as it has a job of its own and four are running. The reply names
  // the account, so that check comes before the overall one.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json()["detail"], "Tài khoản này đang viết một kịch bản phim — chờ xong rồi hãy viết tiếp");
  r = server->post("/api/writer/film", R"({"idea": "x", "account_id": "F5"})");
  // F5 has no job of its own, so what stops it is the limit of four jobs at once.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json()["detail"], "Đang viết 4 kịch bản phim cùng lúc — chờ một kịch bản xong rồi thử lại");
  // The two refused starts must not have disturbed the four jobs under way.
  for (const auto& id : running) EXPECT_EQ(server->get("/api/writer/film/" + id).json()["status"], "running");

  // An idea of tens of thousands of characters is refused before any job holds it.
  r = server->post("/api/writer/film", ojson{{"idea", std::string(20001, 'y')}, {"account_id", "F6"}}.dump());
  // One character over the ceiling of 20000. Four jobs are still running, so 422 instead of 409
  // shows that the request is validated before the job limits are looked at.
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json()["detail"][0]["type"], "string_too_long");
  EXPECT_EQ(r.json()["detail"][0]["loc"], ojson({"body", "idea"}));
  // The reply is far shorter than the idea, which means the rejected text is not sent back in the
  // error.
  EXPECT_LT(r.body.size(), 1000u);

  // Once the jobs end, new ones start again.
  muse->hold = false;
  // No replies were queued, so these jobs end without a script. The wait is for them to end,
  // whatever the outcome, because that is what frees their places.
  for (const auto& id : running) wait_job(id);
  // Exactly 20000 characters is still accepted. F2 was refused above while its job ran, so this
  // start also shows that the account is free again.
  r = server->post("/api/writer/film", ojson{{"idea", std::string(20000, 'y')}, {"account_id", "F2"}}.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  // Waited for so that the job does not outlive this test's FakeMuse, which its chat reaches
  // through a plain pointer.
  wait_job(r.json()["job"]);
}
