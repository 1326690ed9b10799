// Quitting the real program while prompts are being sent: started with --server and the settings
// it ships with, one account whose browser profile is signed in to the loopback Muse stand-in
// (real Chromium through the test "chrome" shim). The stand-in takes each message at once and
// answers the send seconds later, as a real Muse does with uploads and latency. A quit in that
// gap lets the sends under way be answered and recorded, starts no other send, and the next start
// sends none of them again: the stand-in's own record of accepted messages holds each prompt once.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file_column.h"
#include "muse_program.h"
#include "test_util.h"

using namespace zrtest;
using ojson = nlohmann::ordered_json;

namespace {

// How long the stand-in holds the answer to a send after it has taken the message.
constexpr int ANSWER_DELAY_MS = 5000;

class QuitSends : public ::testing::Test {
 protected:
  void SetUp() override {
    world = std::make_unique<MuseProgram>();
    standin = &world->standin;
    app = &world->app;
    ASSERT_NO_FATAL_FAILURE(world->start_signed_in(120s));
    aid = world->aid;
  }

  void TearDown() override {
    if (world) world->finish(60s);
    world.reset();
  }

  void start_program() { world->start(); }

  std::vector<std::string> logs_like(const std::string& pattern) {
    return file_column(app->data() / "studio.db",
                       "SELECT text FROM logs WHERE text LIKE '" + pattern + "' ORDER BY id");
  }

  std::unique_ptr<MuseProgram> world;
  MuseStandin* standin = nullptr;
  AppHarness* app = nullptr;
  std::string aid;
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
