// The writer end to end with its default waits: the routes over the real server, the program's
// own bridge (All Media's account bridge over the task runner's client), real Chromium (the test
// "chrome" shim) signed in to the loopback Muse stand-in, whose chat answers text turns with
// queued replies.
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "muse_browser_env.h"
#include "muse_standin.h"
#include "test_routes_harness.h"
#include "test_util.h"
#include "zrstudio/base/async.h"
#include "zrstudio/engine/cdp.h"
#include "zrstudio/engine/chrome.h"
#include "zrstudio/engine/muse.h"
#include "zrstudio/runner/worker.h"
#include "zrstudio/features.h"
#include "zrstudio/writer/ask.h"
#include "zrstudio/writer/film.h"

using namespace routes_test;
using namespace zrstudio;
using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;
namespace muse = zrstudio::engine::muse;

namespace {

// Muse takes 4 s over each answer: the ask sees the conversation running, then takes the text.
nlohmann::json text_outcome(const std::string& text) { return {{"delayMs", 4000}, {"text", text}}; }

// Puts the JSON inside a fence with chatter before and after it, so the writer has to find the
// JSON within the answer instead of parsing the whole text.
std::string in_block(const ojson& v) { return "Đây là kết quả:\n```json\n" + v.dump(2) + "\n```\nChúc vui!"; }

// Scenes are numbered from 1 without gaps. The film test depends on that, since its prompts are
// matched to scenes by number.
ojson outline(int scenes) {
  ojson o = {{"title", "Con diều đỏ"}, {"logline", "Một cậu bé học cách buông tay."}, {"style", "Nắng chiều."},
             {"characters", ojson::array({{{"name", "Tí"}, {"look", "cậu bé 9 tuổi, áo sọc xanh"}}})},
             {"locations", ojson::array({{{"name", "Đồi cỏ"}, {"look", "đồi cỏ xanh"}}})}};
  o["scenes"] = ojson::array();
  for (int i = 1; i <= scenes; ++i)
    o["scenes"].push_back({{"scene", i}, {"act", 1}, {"location", "Đồi cỏ"}, {"summary", "Chuyện cảnh " + std::to_string(i)}});
  return o;
}

// A number left out of `nums` is a scene Muse skipped. An empty list still gives {"scenes": []},
// because `s` starts as an array and not as null: a readable answer that holds no prompts.
ojson prompts_for(std::vector<int> nums) {
  ojson s = ojson::array();
  for (int n : nums) s.push_back({{"scene", n}, {"camera", "máy lia"}, {"prompt", "Prompt cảnh " + std::to_string(n)}});
  return {{"scenes", s}};
}

// The browser, server, database and account are shared by the tests of this suite. A test calls
// sign_in first and then queues exactly the answers it will use up, because a leftover answer
// would go to the next test's request.
class WriterE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    standin = new zrtest::MuseStandin();
    env = new zrtest::MuseBrowserEnv(*standin, "zr_writer_e2e");
    tmp = env->dir();
    fresh_db();
    db::set_setting("touch_vpn", "0");
    writer::set_bridge(zrstudio::features::writer_chat_bridge());
    server = new Server([](api::App& a) { writer::register_writer(a); });
  }
  static void TearDownTestSuite() {
    // The account is closed through the runner, on its own loop, while the server and browser
    // environment still exist. A failure here is ignored so that the browsers are still killed and
    // the objects deleted.
    try {
      async::run_on_loop([]() -> boost::asio::awaitable<void> { co_await worker::runner().close_account("acc1"); });
    } catch (const std::exception&) {
    }
    env->kill_browsers();
    delete server;
    delete env;
    delete standin;
  }

  // The account, its browser profile signed in to the stand-in through the runner's own client.
  static void sign_in() {
    // The first test to get here inserts the account and signs it in; later tests find the row and
    // return at once. Each test can therefore call this and also run alone.
    if (db::one("SELECT id FROM accounts WHERE id='acc1'")) return;
    insert_row("accounts", ojson{{"id", "acc1"}, {"seq", 1}, {"name", "Một"}, {"enabled", 1}, {"status", "ok"},
                                 {"created_at", 1.0}});
    async::run_on_loop([]() -> boost::asio::awaitable<void> {
      // `c` has to live until the sign-in has finished, because the operation works on a reference
      // to the Muse object obtained from it.
      auto c = worker::runner().client("acc1");
      auto op = zrtest::sign_in_browser(*c->muse(), *standin, "acc1");
      co_await std::move(op);
    });
  }

  ojson wait_job(const std::string& jid) {
    // Waits at most 1200 × 250 ms, five minutes of real time, as the waits here are not simulated.
    // A reply without a status counts as ended too, so an error from the route shows up in the
    // caller's checks instead of as a timeout.
    for (int i = 0; i < 1200; ++i) {
      ojson j = server->get("/api/writer/film/" + jid).json();
      if (j["status"] != "running") return j;
      std::this_thread::sleep_for(250ms);
    }
    ADD_FAILURE() << "film job did not end";
    return {};
  }

  static inline fs::path tmp;
  static inline zrtest::MuseBrowserEnv* env = nullptr;
  static inline zrtest::MuseStandin* standin = nullptr;
  static inline Server* server = nullptr;
};

}  // namespace

TEST_F(WriterE2E, GenerateWritesAPromptListAndAScript) {
  sign_in();
  // The answers are used in this order by the three requests below. They carry small flaws on
  // purpose: a line break inside a prompt, a first scene without a number, a caption with a
  // trailing space, and lastly an answer with no JSON at all.
  standin->queue("acc1", {text_outcome(in_block({{"prompts", {{{"title", "Sáng"}, {"prompt", "Ly cà phê\nbốc khói"}},
                                                              {{"title", "Tối"}, {"prompt", "Quán đèn vàng"}}}}})),
                          text_outcome(in_block({{"title", "Cà phê sớm"}, {"hook", "Bạn đã thử chưa?"},
                                                 {"scenes", {{{"prompt", "Cảnh mở"}}, {{"scene", 2}, {"prompt", "Cảnh kết"}}}},
                                                 {"caption", "Ghé quán nhé "}, {"hashtags", {"#caphe"}}})),
                          text_outcome("Xin lỗi, tôi không viết được kịch bản này.")});
  auto r = server->post("/api/writer/generate", R"({"idea": "Quán cà phê sách", "mode": "prompts", "count": 2})");
  ASSERT_EQ(r.status, 200) << r.body;
  ojson j = r.json();
  EXPECT_EQ(j["account_id"], "acc1");
  // Comparing the dumped text checks the field order as well, since ordered_json keeps it. The
  // line break in the first prompt has become a space.
  EXPECT_EQ(j["prompts"].dump(), R"([{"title":"Sáng","prompt":"Ly cà phê bốc khói"},{"title":"Tối","prompt":"Quán đèn vàng"}])");
  const std::string sid = j["session_id"];
  // The stand-in received the whole writing message in a new conversation of that account.
  auto msgs = standin->journal("message");
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back()["thread"], sid);
  EXPECT_EQ(msgs.back()["text"].get<std::string>().rfind("Bạn là chuyên gia viết prompt cho AI tạo video", 0), 0u);

  r = server->post("/api/writer/generate", R"({"idea": "Quán cà phê sách"})");
  ASSERT_EQ(r.status, 200) << r.body;
  j = r.json();
  EXPECT_EQ(j["title"], "Cà phê sớm");
  EXPECT_EQ(j["scenes"].size(), 2u);
  EXPECT_EQ(j["caption"], "Ghé quán nhé");

  r = server->post("/api/writer/generate", R"({"idea": "Quán cà phê sách"})");
  EXPECT_EQ(r.status, 400);
  const std::string id8 = standin->journal("message").back()["thread"].get<std::string>().substr(0, 8);
  EXPECT_EQ(r.json()["detail"], "Muse trả lời không đúng định dạng (không đọc được JSON). Bấm viết lại, hoặc mở hội thoại " +
                                    id8 + " trong All Media để xem.");
  const auto logs = log_texts();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "[Viết kịch bản] ✅ Xong: 2 prompt"), logs.end());
  EXPECT_NE(std::find(logs.begin(), logs.end(), "[Viết kịch bản] ✅ Xong: Cà phê sớm"), logs.end());
}

TEST_F(WriterE2E, AnAnswerNestedAMillionLevelsDeepIsRefusedAsUnreadable) {
  sign_in();
  // About 2 MB: a scene number inside a million brackets.
  const std::string deep = "Đây:\n{\"scenes\":[{\"scene\":" + std::string(1000000, '[') + "1" +
                           std::string(1000000, ']') + ",\"prompt\":\"a cat\"}]}";
  standin->queue("acc1", {text_outcome(deep)});
  // Code that walks such a value by recursion would run out of stack and take the whole process
  // down, so getting a normal 400 reply is the main point. Failure output is cut to 300 characters
  // in case the answer comes back in the body.
  auto r = server->post("/api/writer/generate", R"({"idea": "Mèo"})");
  EXPECT_EQ(r.status, 400) << r.body.substr(0, 300);
  EXPECT_EQ(r.json()["detail"].get<std::string>().rfind("Muse trả lời không đúng định dạng (không đọc được JSON).", 0), 0u)
      << r.body.substr(0, 300);
  // The server goes on answering.
  standin->queue("acc1", {text_outcome(in_block({{"title", "Mèo"}, {"scenes", {{{"scene", 1}, {"prompt", "a cat"}}}}}))});
  r = server->post("/api/writer/generate", R"({"idea": "Mèo"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["title"], "Mèo");
}

TEST_F(WriterE2E, FilmOfThirteenScenes) {
  sign_in();
  // Prompts are asked for six scenes at a time: 1–6, 7–12 and then 13. Scene 4 is missing from the
  // first batch, which costs one more request, and it is missing there too. That makes five
  // answers: the outline, batch one twice, and two more batches.
  standin->queue("acc1", {text_outcome(in_block(outline(13))),
                          text_outcome(in_block(prompts_for({1, 2, 3, 5, 6}))),  // scene 4 skipped
                          text_outcome(in_block(prompts_for({}))),               // and skipped again
                          text_outcome(in_block(prompts_for({7, 8, 9, 10, 11, 12}))),
                          text_outcome(in_block(prompts_for({13})))});
  auto r = server->post("/api/writer/film", R"({"idea": "Cậu bé và con diều", "count": 13})");
  ASSERT_EQ(r.status, 200) << r.body;
  const ojson j = wait_job(r.json()["job"]);
  ASSERT_EQ(j["status"], "ok") << j.dump();
  // Progress in scenes: 12 of the 13 have a prompt.
  EXPECT_EQ(j["total"], 13);
  // A scene that stays without a prompt does not fail the film. The job ends "ok" with 12 done and
  // a warning naming scene 4, and the later batches are still written.
  EXPECT_EQ(j["done"], 12);
  EXPECT_EQ(j["warn"], "Muse chưa viết prompt cho cảnh 4 — sửa tay hoặc viết lại");
  EXPECT_EQ(j["result"]["scenes"][12]["prompt"], "Prompt cảnh 13");
  ASSERT_EQ(j["sessions"].size(), 5u);
  // Every conversation carries the film's name.
  const std::vector<std::string> titles = {"[Phim] dàn ý — Cậu bé và con diều", "[Phim] Con diều đỏ — cảnh 1–6",
                                           "[Phim] Con diều đỏ — cảnh 1–6", "[Phim] Con diều đỏ — cảnh 7–12",
                                           "[Phim] Con diều đỏ — cảnh 13–13"};
  // Sessions are listed in the order they were sent. The repeated request keeps the range of its
  // batch, 1–6, although just one scene was missing, and a batch of a single scene is still
  // written as a range, 13–13.
  for (std::size_t i = 0; i < titles.size(); ++i) {
    EXPECT_EQ(standin->thread(j["sessions"][i].get<std::string>())["title"], titles[i]) << i;
  }
}
