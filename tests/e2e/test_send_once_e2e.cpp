// A prompt reaches Muse once even when the program, or the account's browser, dies between Muse
// taking the message and the program recording its conversation. The built program runs with
// --server and the settings it ships with; one account whose browser profile is signed in to
// the loopback Muse stand-in (real Chromium through the test "chrome" shim). What Muse accepted
// is counted from the stand-in's own journal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "muse_program.h"
#include "test_util.h"
#include "zrstudio/base/async.h"
#include "zrstudio/engine/cdp.h"
#include "zrstudio/runner/worker.h"

using namespace zrtest;
using namespace zrstudio;
using ojson = nlohmann::ordered_json;

namespace {

// Runs statements on a store file the program is not using.
void sql(const fs::path& file, const std::string& text) {
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &c), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(c, text.c_str(), nullptr, nullptr, &err);
  const std::string why = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(c);
  ASSERT_EQ(rc, SQLITE_OK) << why;
}

class SendOnce : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new MuseProgram();
    standin = &world->standin;
    app = &world->app;
    ASSERT_NO_FATAL_FAILURE(world->start());
    ASSERT_NO_FATAL_FAILURE(world->add_account());
    aid = world->aid;
    ASSERT_NO_FATAL_FAILURE(sign_in());
    // The program opens the account's browser itself from now on.
    ASSERT_NO_FATAL_FAILURE(world->check_account(120s, true));
    pid = json_of(http(app->port(), "POST", "/api/projects", R"({"name": "Gửi một lần"})"))["id"];
  }

  void TearDown() override {
    // No prompt of any test reached Muse twice.
    EXPECT_EQ(standin->duplicate_sends(), nlohmann::json::array());
  }

  static void TearDownTestSuite() {
    if (world) world->finish(20s);
    delete world;
    world = nullptr;
  }

  // Starts the program in its folder; `first_on_path` comes before the test "chrome" shim.
  static void start_program(const std::string& first_on_path) { world->start(first_on_path); }

  // The program ends at once, as with a power cut; the account's browser too when asked.
  static void kill_program(bool with_browser) {
    app->signal(SIGKILL);
    ASSERT_TRUE(app->wait_exit(30s).has_value());
    if (with_browser) kill_processes_with((app->data() / "chrome").string());
  }

  // Signs the account's profile in the way a user would in its browser, then closes that browser
  // as a user would: the sign-in stays in the profile.
  static void sign_in() {
    ASSERT_NO_FATAL_FAILURE(world->sign_in());
    // Closed from its own menu, as it were: the browser writes the sign-in out as it ends.
    const int port = async::run_on_loop([] { return worker::runner().client(aid)->browser_port().value_or(0); });
    ASSERT_NE(port, 0);
    const std::string ws = engine::cdp::get_version(port).value("webSocketDebuggerUrl", "");
    ASSERT_FALSE(ws.empty());
    async::run_on_loop([ws]() -> boost::asio::awaitable<void> {
      auto s = std::make_shared<engine::cdp::CDPSession>(ws);
      co_await s->connect();
      try {
        co_await s->send("Browser.close", engine::cdp::Json::object());
      } catch (const std::exception&) {
        // the browser may end before it answers
      }
    });
    ASSERT_TRUE(eventually([] { return pids_with((app->data() / "chrome").string()).empty(); }, 60s, 100ms));
  }

  static ojson get(const std::string& target) { return world->get(target); }

  // Creates one image task of `prompt` in the project; the program runs it at once.
  static void create(const std::string& prompt) {
    const ojson body = {{"project_id", pid}, {"kind", "image"}, {"prompts", {prompt}}, {"ratio", "1:1"}};
    HttpReply r = http(app->port(), "POST", "/api/tasks", body.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }

  static ojson task_of(const std::string& prompt) {
    const ojson list = get("/api/tasks?project_id=" + pid);
    for (const auto& t : list["tasks"])
      if (t.value("prompt", "") == prompt) return t;
    return ojson();
  }

  // Messages Muse accepted whose text holds `prompt`, from the stand-in's own record.
  static std::vector<ojson> accepted(const std::string& prompt) {
    std::vector<ojson> out;
    const nlohmann::json all = standin->accepted();
    for (const auto& m : all)
      if (m.value("text", "").find(prompt) != std::string::npos) out.push_back(m);
    return out;
  }

  static std::string activity() { return world->activity(); }

  // Muse answers the prompt's message with one picture of this width after `delay_ms`.
  static void picture_for(const std::string& prompt, int width, int delay_ms) {
    standin->control(
        "POST", "/__control/rules",
        {{"account", aid},
         {"rules", ojson::array({{{"match", prompt},
                                  {"outcome", {{"delayMs", delay_ms},
                                               {"files", ojson::array({{{"kind", "image"}, {"width", width}, {"height", 40}}})}}}}})}});
  }

  // Muse answers a send this long after it has taken the message (0: at once).
  static void answer_sends_after(int ms) { standin->set_account(aid, {{"answerDelayMs", ms}}); }

  // Waits for the task to end; its row.
  static ojson wait_done(const std::string& prompt, std::chrono::seconds limit = 240s) {
    ojson t;
    eventually(
        [&] {
          t = task_of(prompt);
          const std::string s = t.value("status", "");
          return s == "done" || s == "error" || s == "stopped" || s == "idle";
        },
        limit, 250ms);
    return t;
  }

  static fs::path output_root() { return world->output_root(); }

  static void expect_one_picture(const ojson& t, unsigned width) {
    ASSERT_EQ(t["status"], "done") << t.dump();
    ASSERT_EQ(t["outputs"].size(), 1u) << t.dump();
    EXPECT_EQ(png_width(output_root() / t["outputs"][0].get<std::string>()), width) << t.dump();
  }

  static inline MuseProgram* world = nullptr;
  static inline MuseStandin* standin = nullptr;
  static inline AppHarness* app = nullptr;
  static inline std::string aid, pid;
};

}  // namespace

// Killed after Muse took the message and before it answered: the next start finds the
// conversation at Muse and follows it.
TEST_F(SendOnce, AKillAfterMuseTookThePromptFollowsItsConversation) {
  const std::string prompt = "Con mèo ngồi trên mái nhà lúc hoàng hôn";
  picture_for(prompt, 72, 3000);
  answer_sends_after(60000);
  create(prompt);
  ASSERT_TRUE(eventually([&] { return accepted(prompt).size() == 1; }, 120s, 100ms)) << task_of(prompt).dump();
  kill_program(false);
  answer_sends_after(0);

  start_program("");
  const ojson t = wait_done(prompt);
  expect_one_picture(t, 72);
  EXPECT_EQ(accepted(prompt).size(), 1u);
  EXPECT_EQ(t["session_id"], accepted(prompt)[0]["thread"]);
  EXPECT_NE(activity().find("Muse đã nhận prompt gửi dở (chat "), std::string::npos) << activity();
}

// A task left marked as sending whose message never reached Muse is sent anew, once.
TEST_F(SendOnce, ASendMuseNeverTookIsSentAnewOnce) {
  const std::string prompt = "Chiếc thuyền giấy trôi trên dòng suối";
  picture_for(prompt, 64, 300);
  kill_program(false);
  // As a kill leaves it when the message had not gone out yet.
  sql(app->data() / "studio.db",
      "INSERT INTO tasks (id, project_id, seq, kind, prompt, ratio, status, progress, message, account_id, "
      "created_at, updated_at, send_at, send_account) VALUES ('t-unsent', '" + pid + "', 90, 'image', '" + prompt +
          "', '1:1', 'running', 5, 'Đang gửi tới Muse', '" + aid + "', strftime('%s','now'), strftime('%s','now'), "
          "strftime('%s','now'), '" + aid + "')");
  start_program("");
  const ojson t = wait_done(prompt);
  expect_one_picture(t, 64);
  EXPECT_EQ(accepted(prompt).size(), 1u);
  EXPECT_NE(activity().find("Muse chưa nhận prompt gửi dở → gửi lại"), std::string::npos) << activity();
}

// Power lost after Muse took the message; at the next start the account's browser cannot be
// opened. The task waits for the account (never sent, never dropped) and follows its
// conversation once the browser opens again.
TEST_F(SendOnce, AnUnreachableAccountIsWaitedForAndNothingIsSentMeanwhile) {
  const std::string prompt = "Ngọn hải đăng trong cơn bão";
  picture_for(prompt, 56, 3000);
  answer_sends_after(60000);
  create(prompt);
  ASSERT_TRUE(eventually([&] { return accepted(prompt).size() == 1; }, 120s, 100ms)) << task_of(prompt).dump();
  kill_program(true);
  answer_sends_after(0);

  // A "chrome" that fails while the flag file is there.
  const fs::path bin = app->scratch() / "broken-chrome";
  const fs::path flag = app->scratch() / "no-browser";
  fs::create_directories(bin);
  write_file(flag, "");
  write_file(bin / "chrome", "#!/bin/sh\n[ -e '" + flag.string() + "' ] && exit 1\nexec '" +
                                 (chrome_shim_dir() / "chrome").string() + "' \"$@\"\n");
  fs::permissions(bin / "chrome", fs::perms::owner_all);
  start_program(bin.string());

  ojson t;
  ASSERT_TRUE(eventually(
      [&] {
        t = task_of(prompt);
        return t.value("message", "").rfind("Chờ Muse của ", 0) == 0;
      },
      120s, 250ms))
      << t.dump();
  EXPECT_EQ(t["status"], "running");
  EXPECT_EQ(accepted(prompt).size(), 1u);

  fs::remove(flag);
  t = wait_done(prompt);
  expect_one_picture(t, 56);
  EXPECT_EQ(accepted(prompt).size(), 1u);
  EXPECT_EQ(t["attempts"], 0);

  kill_program(false);
  start_program("");
}

// The account's browser dies while Muse draws: it is opened again and the conversation followed.
TEST_F(SendOnce, ABrowserThatDiesMidGenerationIsOpenedAgainAndFollowed) {
  const std::string prompt = "Đàn sếu bay qua cánh đồng lúa";
  picture_for(prompt, 88, 600000);
  create(prompt);
  ojson t;
  ASSERT_TRUE(eventually(
      [&] {
        t = task_of(prompt);
        return t.value("message", "") == "Muse đang tạo ảnh";
      },
      120s, 100ms))
      << t.dump();
  const std::string sid = t["session_id"];
  kill_processes_with((app->data() / "chrome").string());

  ASSERT_TRUE(eventually([&] { return activity().find("mất Chrome khi Muse đang tạo") != std::string::npos; }, 120s, 250ms))
      << activity();
  ASSERT_TRUE(eventually(
      [&] {
        t = task_of(prompt);
        return t.value("message", "") == "Theo dõi tiếp ảnh đang tạo dở";
      },
      180s, 250ms))
      << t.dump() << activity();
  standin->advance(sid);
  t = wait_done(prompt);
  expect_one_picture(t, 88);
  EXPECT_EQ(t["session_id"], sid);
  EXPECT_EQ(accepted(prompt).size(), 1u);
}
