// The program killed (kill -9) in the middle of a task and started again, from outside: the built
// program with --server and the settings it ships with, one account whose browser profile is
// signed in to the loopback Muse stand-in (real Chromium through the test "chrome" shim). The
// browser outlives the program, as it does for a user; the next start takes the task up again.
// What Muse received is counted from the stand-in's own journal.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "muse_program.h"
#include "test_util.h"

using namespace zrtest;
using ojson = nlohmann::ordered_json;

namespace {

class ResumeProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new MuseProgram();
    standin = &world->standin;
    app = &world->app;
    ASSERT_NO_FATAL_FAILURE(world->start_signed_in(60s));
    aid = world->aid;
  }

  static void TearDownTestSuite() {
    if (world) world->finish(20s);
    delete world;
    world = nullptr;
  }

  // As power loss or the task manager would: no chance to record anything more.
  static void kill_and_start_again() {
    app->signal(SIGKILL);
    ASSERT_TRUE(app->wait_exit(30s).has_value());
    world->start();
  }

  static ojson get(const std::string& target) { return world->get(target); }

  // A project of its own and one image task in it, run at once; returns (project id, task id).
  static std::pair<std::string, std::string> image_task(const std::string& project, const std::string& prompt) {
    const ojson p = json_of(http(app->port(), "POST", "/api/projects", ojson{{"name", project}}.dump()));
    const std::string pid = p.value("id", "");
    const auto made = http(app->port(), "POST", "/api/tasks",
                           ojson{{"project_id", pid}, {"kind", "image"}, {"prompts", {prompt}}, {"ratio", "1:1"}}.dump());
    EXPECT_EQ(made.status, 200) << made.body;
    const ojson tasks = get("/api/tasks?project_id=" + pid)["tasks"];
    EXPECT_EQ(tasks.size(), 1u) << tasks.dump();
    return {pid, tasks.size() == 1 ? tasks[0].value("id", "") : ""};
  }

  // The task as the page lists it (an empty object while the program does not answer).
  static ojson task(const std::string& pid, const std::string& tid) {
    const ojson list = get("/api/tasks?project_id=" + pid);
    if (list.is_object() && list["tasks"].is_array())
      for (const auto& t : list["tasks"])
        if (t.value("id", "") == tid) return t;
    return ojson::object();
  }
  static std::string field(const ojson& t, const char* k) {
    return t.contains(k) && t[k].is_string() ? t[k].get<std::string>() : std::string();
  }

  // Messages Muse accepted whose text holds `words`.
  static std::vector<nlohmann::json> accepted(const std::string& words) {
    std::vector<nlohmann::json> out;
    for (const auto& m : standin->journal("message"))
      if (m.value("ok", false) && m.value("text", std::string()).find(words) != std::string::npos) out.push_back(m);
    return out;
  }

  static fs::path output_root() { return world->output_root(); }
  static std::string logs() { return world->activity(); }

  static inline MuseProgram* world = nullptr;
  static inline MuseStandin* standin = nullptr;
  static inline AppHarness* app = nullptr;
  static inline std::string aid;
};

}  // namespace

// A result that never comes, a short limit, and restarts of the program while it waits: the task
// still ends with its time-out once the limit has passed since its one send, not a whole limit
// after the last start.
TEST_F(ResumeProgram, TheTimeLimitCountsFromTheFirstSendAcrossKills) {
  constexpr int LIMIT = 60;  // seconds; the program's own limits are never stretched
  ASSERT_EQ(http(app->port(), "POST", "/api/settings", ojson{{"image_timeout", LIMIT}}.dump()).status, 200);
  standin->queue(aid, {{"hang", true}});
  const auto [pid, tid] = image_task("Treo mãi", "Một ngọn hải đăng không bao giờ xong");
  ASSERT_FALSE(tid.empty());

  std::string sid;
  ASSERT_TRUE(eventually([&] { return !(sid = field(task(pid, tid), "session_id")).empty(); }, 60s, 100ms))
      << task(pid, tid).dump() << app->err();
  const auto sent = accepted("hải đăng");
  ASSERT_EQ(sent.size(), 1u);
  const double send_at = sent[0]["at"].get<double>();

  // Killed at once after the send, then twice more while it follows the conversation, each
  // start some seconds after the last: like a user whose machine keeps restarting.
  double followed_at = 0;
  for (int kill = 1; kill <= 3; ++kill) {
    if (kill > 1) {
      const double pace_until = send_at + (kill - 1) * 8000.0;
      while (epoch_ms() < pace_until) std::this_thread::sleep_for(100ms);
    }
    kill_and_start_again();
    ASSERT_TRUE(eventually([&] { return field(task(pid, tid), "message") == "Theo dõi tiếp ảnh đang tạo dở"; }, 90s, 100ms))
        << task(pid, tid).dump() << app->err();
    followed_at = epoch_ms();
  }
  ASSERT_GT(followed_at - send_at, 16000.0);

  // The time-out cancels the generation at Muse: the stand-in's clock says when.
  nlohmann::json cancel;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& c : standin->journal("cancel"))
          if (c.value("thread", std::string()) == sid) cancel = c;
        return cancel.is_object();
      },
      std::chrono::seconds(LIMIT + 30), 200ms))
      << task(pid, tid).dump();
  const double cancel_at = cancel["at"].get<double>();
  EXPECT_GE(cancel_at - send_at, (LIMIT - 5) * 1000.0);
  // Not a whole limit after the last start (which is where it would have ended before).
  EXPECT_LT(cancel_at - followed_at, (LIMIT - 3) * 1000.0)
      << "send " << send_at << ", last follow " << followed_at << ", time-out " << cancel_at;
  // The program records the time-out once its cancel has reached Muse, so a moment after it.
  const std::string timed_out = "Tác vụ #1 lỗi, thử lại (1/1): Quá " + std::to_string(LIMIT) + " giây chưa có kết quả";
  EXPECT_TRUE(eventually([&] { return logs().find(timed_out) != std::string::npos; }, 30s, 200ms)) << logs();
  // One send before the time-out; the retry that follows it is the only other one.
  ASSERT_TRUE(eventually([&] { return field(task(pid, tid), "status") == "done"; }, 90s, 200ms)) << task(pid, tid).dump();
  const auto all = accepted("hải đăng");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_GT(all[1]["at"].get<double>(), cancel_at);
  ASSERT_EQ(http(app->port(), "POST", "/api/settings", R"({"image_timeout": 300})").status, 200);
}

// Killed after the first of two result files was written, while the second was coming down:
// after the start the task keeps the first file under its name, fetches only the second under
// the name it would have had, and sends nothing again.
TEST_F(ResumeProgram, AKillBetweenTwoResultFilesLeavesNoOrphanAndNoRename) {
  standin->queue(aid, {{"delayMs", 300},
                       {"files",
                        {{{"kind", "image"}, {"width", 80}, {"height", 48}},
                         {{"kind", "image"}, {"width", 96}, {"height", 40}, {"held", true}}}}});
  const auto [pid, tid] = image_task("Dup test", "Hai chú mèo sinh đôi");
  ASSERT_FALSE(tid.empty());
  const fs::path folder = output_root() / "Dup_test";
  ASSERT_TRUE(eventually([&] { return !standin->journal("fileHeld").empty(); }, 90s, 100ms))
      << task(pid, tid).dump() << app->err();
  ASSERT_TRUE(fs::is_regular_file(folder / "Dup_test_001.png"));

  kill_and_start_again();
  standin->control("POST", "/__control/files/release", nlohmann::json::object());
  ASSERT_TRUE(eventually([&] { return field(task(pid, tid), "status") == "done"; }, 120s, 200ms))
      << task(pid, tid).dump() << app->err();

  const ojson t = task(pid, tid);
  EXPECT_EQ(t["outputs"], ojson::array({"Dup_test/Dup_test_001.png", "Dup_test/Dup_test_001_2.png"}));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"Dup_test_001.png", "Dup_test_001_2.png"}));
  EXPECT_EQ(png_width(folder / "Dup_test_001.png"), 80u);
  EXPECT_EQ(png_width(folder / "Dup_test_001_2.png"), 96u);
  EXPECT_EQ(accepted("sinh đôi").size(), 1u);
}
