// All Media against the Muse stand-in with real Chromium (the test "chrome" shim on PATH): two
// signed-in accounts, the routes served over HTTP by the real server, the runner's own clients.
#include <signal.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <sodium.h>

#include "muse_browser_env.h"
#include "muse_standin.h"
#include "test_routes_harness.h"
#include "test_util.h"
#include "zrstudio/allmedia/bridge.h"
#include "zrstudio/allmedia/routes.h"
#include "zrstudio/base/async.h"
#include "zrstudio/base/text.h"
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
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Decoded with unb64 twice, once to write the reference file and once to compute the expected
// hash, so the upload check compares the same bytes on both sides.
const char* PNG_B64 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

using zrtest::unb64;

class AllMediaE2E : public zrtest::MuseBrowserTest {
 protected:
  std::unique_ptr<routes_test::Server> server;

  void SetUp() override {
    open_world("zr_am_e2e");
    server = std::make_unique<routes_test::Server>([](zrstudio::api::App& a) { zrstudio::allmedia::register_routes(a); });
    db::x("INSERT INTO accounts (id, seq, name, enabled, status, created_at) VALUES ('acc1', 1, 'Một', 1, 'ok', 1)");
    db::x("INSERT INTO accounts (id, seq, name, enabled, status, created_at) VALUES ('acc2', 2, 'Hai', 1, 'ok', 1)");
  }

  void TearDown() override {
    // acc3 is listed although a single test inserts it, so one teardown serves every test. The
    // accounts are closed before their browsers are killed, and the world goes last.
    close_accounts(worker::runner(), {"acc1", "acc2", "acc3"});
    env->kill_browsers();
    server.reset();
    drop_world();
  }

  void kill_browsers(const std::string& needle) { env->kill_browsers(needle); }

  // Signs the account's browser profile in to the stand-in through the runner's client.
  void sign_in(const std::string& account) {
    // The account name is captured by reference, which relies on run_on_loop returning after the
    // coroutine has ended.
    async::run_on_loop([this, account]() -> boost::asio::awaitable<void> {
      // Held in the coroutine frame so that the Muse object passed by reference below stays alive
      // across the await.
      auto c = worker::runner().client(account);
      auto op = zrtest::sign_in_browser(*c->muse(), *standin, account);
      co_await std::move(op);
    });
  }

  routes_test::Res get(const std::string& path) { return server->get(path); }
  routes_test::Res post(const std::string& path, const Json& body) { return server->post(path, body.dump()); }
  // A reply without a detail yields "?", so a comparison fails with readable text instead of an
  // exception.
  static std::string detail(const routes_test::Res& r) { return r.json().value("detail", std::string("?")); }
};

TEST_F(AllMediaE2E, ConversationsOfTheChosenAccount) {
  sign_in("acc1");
  sign_in("acc2");
  const std::string t1 = standin->make_thread("acc1", {{"text", "xin chào"}, {"title", "Một"}, {"reply", "chào bạn"}});
  const std::string t2 = standin->make_thread("acc2", {{"text", "hello"}, {"title", "Hai"}});

  auto acc = get("/api/am/accounts").json()["accounts"];
  ASSERT_EQ(acc.size(), 2u);
  EXPECT_EQ(acc[0]["name"], "Một");

  auto r = get("/api/am/sessions?account_id=acc1");
  ASSERT_EQ(r.status, 200) << r.body;
  auto list = r.json()["sessions"];
  ASSERT_EQ(list.size(), 1u) << r.body;
  EXPECT_EQ(list[0]["id"], t1);
  EXPECT_EQ(get("/api/am/sessions?account_id=acc2").json()["sessions"][0]["id"], t2);
  // An unknown account id is a 404, while a known account whose Muse cannot be opened is a 400, as
  // the next test checks.
  r = get("/api/am/sessions?account_id=nobody");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(detail(r), "Không có tài khoản này");

  // A title with a quote, a backslash, a line break and Vietnamese letters reaches Muse as typed.
  const std::string title = "Tên \"lạ\" \\ mới\nDòng hai — đẹp";
  // Two spaces are added in front and one behind. The stored title must lose those but keep its
  // inner line break.
  r = post("/api/am/session", Json{{"account_id", "acc1"}, {"session_id", t1}, {"op", "rename"}, {"title", "  " + title + " "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(standin->thread(t1)["title"], title);
  std::string long_title;
  // Fifty rounds of four characters make 200, and the limit of 120 counts characters, not UTF-8
  // bytes. The cut falls after round 30, so the expected title ends in a space: the ends are not
  // trimmed again after cutting.
  for (int i = 0; i < 50; ++i) long_title += "Ảnh ";
  post("/api/am/session", Json{{"account_id", "acc1"}, {"session_id", t1}, {"op", "rename"}, {"title", long_title}});
  EXPECT_EQ(standin->thread(t1)["title"], zrstudio::text::first_chars(long_title, 120));
  r = post("/api/am/session", Json{{"account_id", "acc1"}, {"session_id", t1}, {"op", "archive"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "Thao tác không hợp lệ");
  EXPECT_EQ(post("/api/am/session", Json{{"account_id", "acc1"}, {"session_id", t1}, {"op", "pin"}}).status, 200);
  EXPECT_EQ(standin->thread(t1)["pinned"], true);

  // History: the thread's events and its status; a turn deleted by its event id.
  r = get("/api/am/history?account_id=acc1&session_id=" + t1 + "&limit=5");
  ASSERT_EQ(r.status, 200) << r.body;
  Json h = r.json();
  EXPECT_EQ(h["status"], "idle");
  // The thread was made with a text and a reply, hence at least two events. The assertion also
  // guards the index on the next line.
  ASSERT_GE(h["events"].size(), 2u) << r.body;
  const Json first = h["events"][0];
  r = post("/api/am/delete_turn", Json{{"account_id", "acc1"}, {"message_id", first["id"]}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["deleted"][0], first["id"]);
  r = post("/api/am/delete_turn", Json{{"account_id", "acc1"}, {"message_id", "no-such-event"}});
  EXPECT_EQ(detail(r), "Muse không xoá được lượt chat này");

  // The page connection is lost while the record is fresh: the next request makes it ready again.
  async::run_on_loop([]() -> boost::asio::awaitable<void> { co_await worker::runner().client("acc1")->close(); });
  r = get("/api/am/sessions?account_id=acc1");
  EXPECT_EQ(r.status, 200) << r.body;
  // The user closes the account's browser: the next request starts it again (hidden). The killed
  // browser may have lost its session cookie, so the pass may then find the account signed out.
  kill_browsers((tmp / "profiles").string());
  // Proves that no browser of these profiles survived, so the processes found at the end can only
  // come from a restart.
  ASSERT_TRUE(zrtest::pids_with((tmp / "profiles").string()).empty());
  r = get("/api/am/sessions?account_id=acc1");
  // Either outcome is accepted, but a failure must carry the account's name in its message.
  if (r.status != 200) EXPECT_EQ(detail(r).rfind("Không mở được Muse của Một: ", 0), 0u) << r.body;
  EXPECT_FALSE(zrtest::pids_with((tmp / "profiles").string()).empty());
}

TEST_F(AllMediaE2E, AnAccountThatCannotOpenMuseIsNamed) {
  db::x("INSERT INTO accounts (id, seq, name, enabled, status, created_at) VALUES ('acc3', 3, 'Ba', 1, 'ok', 1)");
  standin->set_account("acc3", {{"expired", true}});
  sign_in("acc3");
  auto r = get("/api/am/sessions?account_id=acc3");
  EXPECT_EQ(r.status, 400);
  // Only the start of the message is pinned, since the reason after the colon may vary.
  EXPECT_EQ(detail(r).rfind("Không mở được Muse của Ba: ", 0), 0u) << detail(r);
}

TEST_F(AllMediaE2E, ImageModeSendAndNoOverlapWithTheRunner) {
  sign_in("acc1");
  const fs::path png = tmp / "ref.png";
  routes_test::put(png, unb64(PNG_B64));

  // Neither text nor session id is sent: the prompt is built from the mode and ratio plus a
  // default instruction for the reference, and the reply names the thread that was used.
  auto r = post("/api/am/send", Json{{"account_id", "acc1"}, {"mode", "image"}, {"ratio", "16:9"}, {"refs", {png.string()}}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto msgs = standin->journal("message");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["text"], "[Tạo ảnh · tỷ lệ 16:9 ngang]\nLàm theo tham chiếu đính kèm");
  ASSERT_EQ(msgs[0]["attachments"].size(), 1u);
  EXPECT_EQ(msgs[0]["attachments"][0]["sha256"], zrtest::sha256_hex(unb64(PNG_B64)));
  EXPECT_EQ(r.json()["session_id"], msgs[0]["thread"]);
  // Text made of white space counts as empty when no reference comes with it.
  r = post("/api/am/send", Json{{"account_id", "acc1"}, {"text", " \n "}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "Chưa nhập nội dung");

  // The runner sends on the same account while All Media sends: Muse sees them one after the other.
  standin->clear_journal();
  standin->set_account("acc1", {{"sendHoldMs", 1500}});
  // post_to_loop returns a future at once, so the runner's send is in flight while this thread
  // goes on to post its own.
  auto runner_send = async::post_to_loop([]() -> boost::asio::awaitable<std::string> {
    auto c = worker::runner().client("acc1");
    co_return co_await c->submit("image", "con mèo", "1:1", {}, std::nullopt);
  });
  std::this_thread::sleep_for(300ms);
  r = post("/api/am/send", Json{{"account_id", "acc1"}, {"text", "tin nhắn từ All Media"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Waiting here makes sure that both sends are finished before the journal is read.
  EXPECT_FALSE(runner_send.get().empty());
  msgs = standin->journal("message");
  ASSERT_EQ(msgs.size(), 2u);
  for (auto& m : msgs) ASSERT_TRUE(m.contains("receivedAt")) << m.dump();
  const auto a0 = msgs[0]["receivedAt"].get<double>(), a1 = msgs[0]["answeredAt"].get<double>();
  const auto b0 = msgs[1]["receivedAt"].get<double>();
  EXPECT_GE(b0, a1) << "sends overlapped: " << msgs.dump();
  // Checks that the hold really took effect, with 100 ms of slack. Without it the order check
  // above could pass merely because both sends were quick.
  EXPECT_GE(a1 - a0, 1400);
}

}  // namespace
