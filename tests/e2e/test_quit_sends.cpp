// Quitting the real program while prompts are being sent: started with --server and the settings
// it ships with, one account whose browser profile is signed in to the loopback Muse stand-in
// (real Chromium through the test "chrome" shim). The stand-in takes each message at once and
// answers the send seconds later, as a real Muse does with uploads and latency. A quit in that
// gap lets the sends under way be answered and recorded, starts no other send, and the next start
// sends none of them again: the stand-in's own record of accepted messages holds each prompt once.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_harness.h"
#include "file_column.h"
#include "muse_browser_env.h"
#include "muse_standin.h"
#include "test_util.h"
#include "zrstudio/base/async.h"
#include "zrstudio/db.h"
#include "zrstudio/engine/chrome.h"
#include "zrstudio/paths.h"
#include "zrstudio/runner/worker.h"

using namespace zrtest;
using namespace zrstudio;
using ojson = nlohmann::ordered_json;

namespace {

ojson json_of(const HttpReply& r) { return ojson::parse(r.body, nullptr, false); }

// How long the stand-in holds the answer to a send after it has taken the message.
constexpr int ANSWER_DELAY_MS = 5000;

class QuitSends : public ::testing::Test {
 protected:
  void SetUp() override {
    standin = std::make_unique<MuseStandin>();
    app = std::make_unique<AppHarness>();
    home = app->scratch() / "home";
    fs::create_directories(home);
    standin->ca().add_to_nssdb(home);
    point_outside_to_loopback(*app, standin->host());
    app->env["HOME"] = home.string();
    const char* path = std::getenv("PATH");
    saved_path = path ? path : "";
    app->env["PATH"] = chrome_shim_dir().string() + ":" + saved_path;
    start_program();
    // The stand-in needs no VPN; everything else keeps the settings the program ships with.
    ASSERT_EQ(http(app->port(), "POST", "/api/settings", R"({"touch_vpn": false})").status, 200);
    ojson added = json_of(http(app->port(), "POST", "/api/accounts", "{}"));
    ASSERT_TRUE(added.is_object() && added["id"].is_string()) << added.dump();
    aid = added["id"];
    sign_in();
    ASSERT_EQ(http(app->port(), "POST", "/api/accounts/" + aid + "/check", "{}").status, 200);
    std::string status;
    ojson list;
    eventually(
        [&] {
          list = json_of(http(app->port(), "GET", "/api/accounts"));
          if (list.is_object())
            for (const auto& a : list["accounts"])
              if (a["id"] == aid) status = a.value("status", "");
          return status == "ok";
        },
        120s, 200ms);
    ASSERT_EQ(status, "ok") << list.dump() << app->err();
  }

  void TearDown() override {
    if (app) {
      app->stop(60s);
      const std::string err = app->err();
      EXPECT_EQ(err.find("ERROR: AddressSanitizer"), std::string::npos) << err;
      EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
      kill_processes_with(app->dir().string());
    }
    app.reset();
    standin.reset();
    if (!saved_path.empty()) setenv("PATH", saved_path.c_str(), 1);
  }

  void start_program() {
    app->start({"--server"});
    ASSERT_TRUE(app->wait_port(60s)) << app->err();
  }

  // Signs the account's profile in to the stand-in the way a user would in its browser: this
  // test process opens the profile's browser, visits the stand-in's sign-in address and leaves
  // the browser running; the program finds it and uses it as the account's own.
  void sign_in() {
    setenv("HOME", home.c_str(), 1);
    setenv("PATH", (chrome_shim_dir().string() + ":" + saved_path).c_str(), 1);
    setenv("TARVO_MUSE_HOST", standin->host().c_str(), 1);
    paths::init_for_tests(app->scratch() / "signer");
    db::init(paths::DB_FILE());
    db::set_setting("touch_vpn", "0");
    db::q("INSERT OR IGNORE INTO accounts (id, seq, name, created_at) VALUES (?, 1, 'signer', 1)", {aid});
    engine::chrome::set_profiles_root(app->data() / "chrome");
    async::start_loop_thread();
    sign_in_profile(worker::runner(), aid, standin->signin_url(aid));
  }

  std::vector<std::string> logs_like(const std::string& pattern) {
    return file_column(app->data() / "studio.db",
                       "SELECT text FROM logs WHERE text LIKE '" + pattern + "' ORDER BY id");
  }

  std::unique_ptr<MuseStandin> standin;
  std::unique_ptr<AppHarness> app;
  fs::path home;
  std::string aid;
  std::string saved_path;
};

}  // namespace

TEST_F(QuitSends, AQuitLetsTheSendsUnderWayFinishAndTheNextStartSendsNoneTwice) {
  standin->set_account(aid, {{"answerDelayMs", ANSWER_DELAY_MS}});
  const ojson projects = json_of(http(app->port(), "GET", "/api/projects"));
  const std::string pid = projects["projects"].at(0)["id"];
  // Four prompts; the account takes two at a time (the shipped limit), the others wait.
  ojson prompts = ojson::array();
  for (int i = 1; i <= 4; ++i) prompts.push_back("quả táo số " + std::to_string(i) + " trên bàn gỗ");
  auto made = http(app->port(), "POST", "/api/tasks",
                   ojson({{"project_id", pid}, {"kind", "image"}, {"prompts", prompts}, {"run", true}}).dump());
  ASSERT_EQ(made.status, 200) << made.body;

  // Muse has taken a message and not answered yet: the quit comes now.
  ASSERT_TRUE(eventually([&] { return !standin->accepted().empty(); }, 120s, 50ms)) << app->err();
  app->signal(SIGTERM);
  auto code = app->wait_exit(60s);
  ASSERT_TRUE(code.has_value()) << "still running 60 s after SIGTERM";
  EXPECT_EQ(*code, 0) << app->err();

  // Every message Muse took was answered and its conversation recorded on its task; no send
  // began after the quit.
  const ojson accepted = standin->accepted();
  ASSERT_GE(accepted.size(), 1u);
  ASSERT_LE(accepted.size(), 2u);
  std::set<std::string> threads;
  for (const auto& m : accepted) threads.insert(m["thread"].get<std::string>());
  const auto recorded = file_column(app->data() / "studio.db",
                                    "SELECT session_id FROM tasks WHERE session_id IS NOT NULL ORDER BY seq");
  EXPECT_EQ(std::set<std::string>(recorded.begin(), recorded.end()), threads);
  for (const auto& e : standin->journal("message")) EXPECT_TRUE(e.contains("answeredAt")) << e.dump();
  EXPECT_EQ(logs_like("%Đóng app%"),
            std::vector<std::string>{"[HỆ THỐNG] Đóng app: đã gửi xong " + std::to_string(accepted.size()) +
                                     " prompt đang gửi dở; 4 tác vụ còn chờ, sẽ chạy tiếp khi mở lại app."});

  // The next start finishes all four, each sent once.
  start_program();
  ojson counts;
  eventually(
      [&] {
        counts = json_of(http(app->port(), "GET", "/api/status"))["counts"];
        return counts.is_object() && counts.value("done", 0) == 4;
      },
      180s, 250ms);
  EXPECT_EQ(counts.value("done", 0), 4) << counts.dump() << app->err();
  EXPECT_TRUE(standin->duplicate_sends().empty()) << standin->accepted().dump();
  EXPECT_EQ(standin->accepted().size(), 4u) << standin->accepted().dump();
}
