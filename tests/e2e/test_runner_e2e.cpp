// The runner with the real Muse client: real Chromium (the test "chrome" shim on PATH) against
// the loopback Muse stand-in. A queued image task is dealt, sent, waited for, downloaded and
// saved under its ordered name; a sign-in check and a quota reading record the account. An
// execution cut by the application's exit resumes by following its conversation; a stop cancels
// the conversation at Muse; a continuation writes into the conversation it continues.
#include "muse_fast.h"
#include "test_util.h"
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "muse_browser_env.h"
#include "muse_standin.h"
#include "zrstudio/base/async.h"
#include "zrstudio/db.h"
#include "zrstudio/engine/cdp.h"
#include "zrstudio/engine/chrome.h"
#include "zrstudio/engine/muse.h"
#include "zrstudio/runner/worker.h"

namespace fs = std::filesystem;
namespace db = zrstudio::db;
namespace async = zrstudio::async;
namespace worker = zrstudio::worker;
namespace muse = zrstudio::engine::muse;
namespace chrome = zrstudio::engine::chrome;
using namespace std::chrono_literals;

namespace {

// The program's runner lives as long as the process; a test's runner is likewise kept alive to
// the end of the test program, so that an account operation still finishing on the loop after the
// test (a quiet quota reading, say) never touches a freed runner.
void retire(std::unique_ptr<worker::Runner>& r) {
  static auto* kept = new std::vector<std::unique_ptr<worker::Runner>>();
  kept->push_back(std::move(r));
}

using zrtest::slurp;



template <class Pred>
bool wait_until(Pred p, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return p();
}

}  // namespace

class RunnerE2E : public zrtest::MuseBrowserTest {
 protected:
  std::unique_ptr<worker::Runner> r;

  void SetUp() override {
    open_world("zr_runner_e2e");
    async::start_loop_thread();
    r = std::make_unique<worker::Runner>();
  }

  void TearDown() override {
    close_accounts(*r, {"acc1"});
    env->kill_browsers();
    async::run_on_loop([this] { retire(r); });
    drop_world();
  }

  // Signs the account's browser profile in to the stand-in through its own client.
  void sign_in(const std::string& account) {
    async::run_on_loop([this, account]() -> boost::asio::awaitable<void> {
      auto c = r->client(account);
      auto op = zrtest::sign_in_browser(*c->muse(), *standin, account);
      co_await std::move(op);
    });
  }
};

TEST_F(RunnerE2E, QueuedImageTaskIsDoneWithItsFileOnDisk) {
  db::x("INSERT INTO accounts (id, seq, name, enabled, status, created_at) VALUES ('acc1', 1, 'Một', 1, 'unknown', 1)");
  std::string pid = db::new_id(), tid = db::new_id();
  db::x("INSERT INTO projects (id, name, created_at) VALUES (?, 'Phim thử', 1)", {pid});
  db::x("INSERT INTO tasks (id, project_id, seq, kind, prompt, ratio, status, created_at, updated_at) "
        "VALUES (?, ?, 3, 'image', 'Con mèo đội mũ', '9:16', 'queued', 1, 1)",
        {tid, pid});
  sign_in("acc1");

  async::run_on_loop([this] { r->_dispatch(); });
  ASSERT_TRUE(wait_until([&] { return r->active_count() == 0; }, 120s));
  auto t = db::task_row(*db::one("SELECT * FROM tasks WHERE id=?", {tid}));
  ASSERT_EQ(t["status"], "done") << t["message"];
  ASSERT_EQ(t["outputs"].size(), 1u);
  const std::string rel = t["outputs"][0].get<std::string>();
  EXPECT_EQ(rel.rfind("Phim_thu/Phim_thu_003.", 0), 0u) << rel;
  EXPECT_GT(fs::file_size(tmp / "out" / rel), 0u);
  // The account was dealt while "unknown": a ready page makes it "ok".
  EXPECT_EQ((*db::one("SELECT status FROM accounts WHERE id='acc1'"))["status"], "ok");
  // The prompt reached Muse from this account.
  auto msgs = standin->journal("message");
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back()["account"], "acc1");
  EXPECT_NE(msgs.back()["text"].get<std::string>().find("Con mèo đội mũ"), std::string::npos);

  // A sign-in check and a quota reading record the account.
  async::run_on_loop([this]() -> boost::asio::awaitable<void> { co_await r->check_account("acc1"); });
  auto acc = *db::one("SELECT * FROM accounts WHERE id='acc1'");
  EXPECT_EQ(acc["status"], "ok");
  EXPECT_EQ(acc["status_msg"], "Đã đăng nhập");
  async::run_on_loop([this]() -> boost::asio::awaitable<void> { co_await r->check_quota("acc1", false); });
  acc = *db::one("SELECT * FROM accounts WHERE id='acc1'");
  EXPECT_FALSE(acc["quota_checked_at"].is_null());
}

namespace {

worker::Row task_of(const std::string& id) { return db::task_row(*db::one("SELECT * FROM tasks WHERE id=?", {id})); }

std::string text_col(const worker::Row& r, const char* k) {
  return r.contains(k) && r[k].is_string() ? r[k].get<std::string>() : std::string();
}

using zrtest::png_width;

// Messages the stand-in accepted into one conversation.
std::size_t messages_into(const zrtest::MuseStandin& s, const std::string& thread) {
  std::size_t n = 0;
  for (const auto& m : s.journal("message"))
    if (m.value("thread", std::string()) == thread) ++n;
  return n;
}

}  // namespace

class RunnerE2EFlow : public RunnerE2E {
 protected:
  std::string pid, tid;

  void add_account_and_task(const std::string& prompt, const std::string& cont = {}) {
    db::x("INSERT INTO accounts (id, seq, name, enabled, status, created_at) VALUES ('acc1', 1, 'Một', 1, 'ok', 1)");
    pid = db::new_id();
    tid = db::new_id();
    db::x("INSERT INTO projects (id, name, created_at) VALUES (?, 'Phim thử', 1)", {pid});
    if (cont.empty()) {
      db::x("INSERT INTO tasks (id, project_id, seq, kind, prompt, ratio, status, created_at, updated_at) "
            "VALUES (?, ?, 1, 'image', ?, '1:1', 'queued', 1, 1)",
            {tid, pid, prompt});
    } else {
      // A continuation is bound to the conversation and to the account that owns it.
      db::x("INSERT INTO tasks (id, project_id, seq, kind, prompt, ratio, status, account_id, cont_session, "
            "created_at, updated_at) VALUES (?, ?, 1, 'image', ?, '1:1', 'queued', 'acc1', ?, 1, 1)",
            {tid, pid, prompt, cont});
    }
  }

  // Deals the queue once and waits until the prompt is at Muse and the row knows its conversation.
  std::string dispatch_until_sent() {
    async::run_on_loop([this] { r->_dispatch(); });
    std::string sid;
    EXPECT_TRUE(wait_until(
        [&] {
          sid = text_col(task_of(tid), "session_id");
          return !sid.empty() && !standin->journal("message").empty();
        },
        120s))
        << task_of(tid).dump();
    return sid;
  }

  void wait_idle() { ASSERT_TRUE(wait_until([&] { return r->active_count() == 0; }, 120s)); }
};

// The application quits while Muse is still drawing; at the next start the task resumes by
// following the conversation it already has, never by sending the prompt a second time.
TEST_F(RunnerE2EFlow, RestartMidGenerationFollowsTheSameConversation) {
  add_account_and_task("Con cáo trong tuyết");
  standin->queue("acc1", {{"delayMs", 600000}, {"files", {{{"kind", "image"}, {"width", 80}, {"height", 48}}}}});
  sign_in("acc1");
  const std::string sid = dispatch_until_sent();
  ASSERT_FALSE(sid.empty());
  ASSERT_EQ(messages_into(*standin, sid), 1u);

  // Exit: executions are cancelled without being marked stopped.
  async::run_on_loop([this]() -> boost::asio::awaitable<void> { co_await r->shutdown(); });
  wait_idle();
  auto t = task_of(tid);
  EXPECT_EQ(t["status"], "running");
  EXPECT_EQ(text_col(t, "session_id"), sid);
  async::run_on_loop([this] { retire(r); });
  EXPECT_TRUE(standin->journal("cancel").empty());

  // Start-up repairs put the interrupted task back in the queue, still bound to its conversation.
  db::init(tmp / "studio.db");
  t = task_of(tid);
  ASSERT_EQ(t["status"], "queued");
  EXPECT_EQ(text_col(t, "session_id"), sid);
  EXPECT_EQ(text_col(t, "account_id"), "acc1");

  r = std::make_unique<worker::Runner>();
  async::run_on_loop([this] { r->_dispatch(); });
  ASSERT_TRUE(wait_until([&] { return text_col(task_of(tid), "message") == "Theo dõi tiếp ảnh đang tạo dở"; }, 120s))
      << task_of(tid).dump();
  standin->advance(sid);
  wait_idle();

  t = task_of(tid);
  ASSERT_EQ(t["status"], "done") << t["message"];
  ASSERT_EQ(t["outputs"].size(), 1u);
  EXPECT_EQ(png_width(tmp / "out" / t["outputs"][0].get<std::string>()), 80u);
  // One prompt reached Muse in all: the resumed task did not send again.
  EXPECT_EQ(standin->journal("message").size(), 1u);
  EXPECT_TRUE(standin->journal("cancel").empty());
}

// Stopping a task whose prompt is at Muse cancels that conversation at Muse exactly once, even
// when the stop is asked twice, and the row ends "stopped".
TEST_F(RunnerE2EFlow, StopCancelsTheConversationOnce) {
  add_account_and_task("Thành phố về đêm");
  standin->queue("acc1", {{"hang", true}});
  sign_in("acc1");
  const std::string sid = dispatch_until_sent();
  ASSERT_FALSE(sid.empty());

  EXPECT_EQ(r->stop(std::vector<std::string>{tid}), 1);
  r->stop(std::vector<std::string>{tid});
  wait_idle();

  auto t = task_of(tid);
  EXPECT_EQ(t["status"], "stopped");
  EXPECT_EQ(t["message"], "Đã dừng");
  EXPECT_TRUE(text_col(t, "session_id").empty());
  auto cancels = standin->journal("cancel");
  ASSERT_EQ(cancels.size(), 1u) << cancels.dump();
  EXPECT_EQ(cancels[0]["thread"], sid);
  EXPECT_NE(standin->thread(sid)["status"], "running") << standin->thread(sid).dump();
}

// A continuation sends its prompt into the existing conversation of its account and saves only
// what that message produced.
TEST_F(RunnerE2EFlow, ContinuationSendsIntoTheExistingConversation) {
  const std::string conv = standin->make_thread(
      "acc1", {{"text", "Vẽ một con mèo"}, {"reply", "Đây là con mèo"}, {"files", {{{"kind", "image"}, {"width", 40}, {"height", 40}}}}});
  add_account_and_task("Thêm một chiếc mũ đỏ", conv);
  standin->queue("acc1", {{"delayMs", 300}, {"files", {{{"kind", "image"}, {"width", 96}, {"height", 40}}}}});
  sign_in("acc1");

  async::run_on_loop([this] { r->_dispatch(); });
  wait_idle();

  auto t = task_of(tid);
  ASSERT_EQ(t["status"], "done") << t["message"];
  EXPECT_EQ(text_col(t, "session_id"), conv);
  auto msgs = standin->journal("message");
  ASSERT_EQ(msgs.size(), 1u) << msgs.dump();
  EXPECT_EQ(msgs[0]["thread"], conv);
  EXPECT_EQ(msgs[0]["account"], "acc1");
  EXPECT_NE(msgs[0]["text"].get<std::string>().find("Thêm một chiếc mũ đỏ"), std::string::npos);
  // Only the new picture is saved, not the one the conversation already had.
  ASSERT_EQ(t["outputs"].size(), 1u);
  EXPECT_EQ(png_width(tmp / "out" / t["outputs"][0].get<std::string>()), 96u);
}
