// Usage counts: the daily table, the one-time count of earlier tasks, the report body, and the
// sender against the report server stand-in (waits shortened through the loop's time scale).
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "testca.h"
#include "time_limits.h"
#include "update_standin.h"
#include "zrstudio/base/async.h"
#include "zrstudio/db.h"
#include "zrstudio/update/install.h"
#include "zrstudio/update/stats.h"

namespace zrstudio::worker {
// The runner's count hook, as a finished task calls it.
void record_stats(const std::string& kind, std::int64_t n);
}  // namespace zrstudio::worker

namespace fs = std::filesystem;
using namespace zrstudio;
using namespace std::chrono_literals;

namespace {

zrtest::UpdateStandin* server = nullptr;

db::Row day_row(const std::string& day) {
  auto r = db::one("SELECT images, videos FROM stats_daily WHERE day=?", {day});
  return r ? *r : db::Row{{"images", 0}, {"videos", 0}};
}

std::string today() { return stats::local_day(std::time(nullptr)); }

// Waits until the stand-in has received `n` reports; returns them.
nlohmann::json wait_reports(std::size_t n, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + zrtest::scaled(limit);
  nlohmann::json got;
  do {
    got = server->requests_to("/report");
    if (got.size() >= n) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < until);
  return got;
}

class Stats : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new zrtest::UpdateStandin(ZR_UPDATE_TEST_KEY);
    // Fixed on first use: a development build that asks for reports, sent to the stand-in.
    setenv("TARVO_STATS_DEV", "1", 1);
    setenv("TARVO_STATS_URL", server->report_url().c_str(), 1);
    async::start_loop_thread();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    db::init(tmp.path() / "studio.db");
    stats::init();
  }
  zrtest::TempDir tmp;
};

}  // namespace

TEST_F(Stats, RecordAddsToTodaysRowByKind) {
  struct {
    const char* kind;
    std::int64_t n;
    int images, videos;
  } steps[] = {
      {"image", 0, 0, 0}, {"image", -3, 0, 0}, {"video", 1, 0, 1},
      {"remix", 2, 0, 3}, {"image", 4, 4, 3}, {"Image", 1, 4, 4},
  };
  for (const auto& s : steps) {
    stats::record(s.kind, s.n);
    auto r = day_row(today());
    EXPECT_EQ(r["images"], s.images) << s.kind << " " << s.n;
    EXPECT_EQ(r["videos"], s.videos) << s.kind << " " << s.n;
  }
  // Nothing counted, no row.
  EXPECT_EQ(db::q("SELECT day FROM stats_daily").size(), 1u);
}

TEST_F(Stats, RunnerHookCountsOnceInstalled) {
  update::install({});
  worker::record_stats("image", 2);
  EXPECT_EQ(day_row(today())["images"], 2);
}

TEST_F(Stats, OneTimeCountOfEarlierTasks) {
  db::x("DELETE FROM settings WHERE key='stats_backfilled'");
  db::x("DELETE FROM stats_daily");
  const double now = static_cast<double>(std::time(nullptr));
  const double two_days = now - 2 * 86400;
  struct {
    const char* kind;
    const char* status;
    const char* origin;
    const char* outputs;
    double at;
  } tasks[] = {
      {"image", "done", "muse", R"(["a.png","b.png"])", now},
      {"video", "done", "muse", R"(["1.mp4"])", two_days},
      {"remix", "done", "muse", R"(["2.mp4","3.mp4"])", two_days},
      {"image", "done", "muse", "not json", now},        // counts nothing
      {"image", "done", "muse", "", now},                // empty: nothing
      {"video", "done", "merge", R"(["j.mp4"])", now},   // a joined video is no generation
      {"image", "error", "muse", R"(["x.png"])", now},   // not finished
      {"image", "done", "muse", R"(["old.png"])", now - 2592000 - 60},  // beyond the span
  };
  db::ensure_default_project();
  const auto project = (*db::one("SELECT id FROM projects LIMIT 1"))["id"];
  int seq = 0;
  for (const auto& t : tasks)
    db::x("INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, status, origin, outputs, "
          "created_at, updated_at) VALUES(?, ?, ?, ?, 'p', '9:16', ?, ?, ?, ?, ?)",
          {db::new_id(), project, ++seq, t.kind, t.status, t.origin, t.outputs, t.at, t.at});
  stats::init();
  EXPECT_EQ(day_row(today())["images"], 2);
  EXPECT_EQ(day_row(today())["videos"], 0);
  EXPECT_EQ(day_row(stats::local_day(static_cast<std::time_t>(two_days)))["videos"], 3);
  EXPECT_EQ(db::get_setting("stats_backfilled"), "1");
  // A later start does not count again.
  stats::init();
  EXPECT_EQ(day_row(today())["images"], 2);
}

TEST_F(Stats, ReportCoversTodayAndThirtyDaysBackByteForByte) {
  const std::time_t now = std::time(nullptr);
  const std::string old = stats::local_day_before(now, 31);
  const std::string first = stats::local_day_before(now, 30);
  const std::string tomorrow = stats::local_day_before(now, -1);
  stats::_add(old, "image", 9);
  stats::_add(first, "image", 1);
  stats::_add(today(), "video", 2);
  stats::_add(tomorrow, "image", 3);  // the clock was set back: still sent
  db::set_setting("install_id", "too-short");
  const std::string body = stats::report_body();
  const std::string id = db::get_setting("install_id");
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id[12], '4');  // a version 4 UUID
  EXPECT_EQ(body, "{\"install\": \"" + id + "\", \"version\": \"0.3.22\", \"days\": [{\"d\": \"" + first +
                      "\", \"img\": 1, \"vid\": 0}, {\"d\": \"" + today() +
                      "\", \"img\": 0, \"vid\": 2}, {\"d\": \"" + tomorrow +
                      "\", \"img\": 3, \"vid\": 0}]}");
  // A stored identifier of the right length is kept as it is.
  EXPECT_EQ(stats::install_id(), id);
}

TEST_F(Stats, SenderReportsAtStartOnWakeAfterFailureAndNotWhenOff) {
  async::set_time_scale(0.05);  // 8 s -> 0.4 s, 3 s -> 0.15 s, 120 s -> 6 s, 3600 s -> 180 s
  server->mode({{"report", "ok"}});
  const std::size_t before = server->requests_to("/report").size();
  boost::asio::cancellation_signal stop;
  async::run_on_loop([&] {
    boost::asio::co_spawn(async::loop(), stats::loop(),
                          boost::asio::bind_cancellation_slot(stop.slot(), boost::asio::detached));
  });

  auto got = wait_reports(before + 1, 5s);
  ASSERT_EQ(got.size(), before + 1);
  const auto& first = got.back();
  EXPECT_EQ(first["headers"]["user-agent"], "TarvoVideoForvex/0.3.22");
  EXPECT_EQ(first["headers"]["content-type"], "application/json");
  EXPECT_EQ(first["body"], stats::report_body());  // nothing counted yet: "days": []
  EXPECT_NE(first["body"].get<std::string>().find("\"days\": []"), std::string::npos);

  // Two tasks finishing together go out in one report.
  stats::record("image", 1);
  stats::record("video", 2);
  got = wait_reports(before + 2, 5s);
  ASSERT_EQ(got.size(), before + 2);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(server->requests_to("/report").size(), before + 2);
  EXPECT_NE(got.back()["body"].get<std::string>().find("\"img\": 1, \"vid\": 2"), std::string::npos);

  // A success status with an HTML body is a failed report: the next one comes by itself
  // (scaled 120 s), not after the hour.
  server->mode({{"report", "html"}});
  stats::record("image", 1);
  got = wait_reports(before + 3, 5s);
  ASSERT_EQ(got.size(), before + 3);
  server->mode({{"report", "ok"}});
  auto t0 = std::chrono::steady_clock::now();
  got = wait_reports(before + 4, 15s);
  ASSERT_EQ(got.size(), before + 4);
  EXPECT_GT(std::chrono::steady_clock::now() - t0, 3s);  // the retry wait, not at once

  // Reports off: counts still grow, nothing is posted.
  db::set_setting("stats_enabled", "0");
  stats::record("remix", 5);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(server->requests_to("/report").size(), before + 4);
  EXPECT_EQ(day_row(today())["videos"], 7);

  // On again: the next finished task brings a report.
  db::set_setting("stats_enabled", "1");
  stats::record("image", 1);
  got = wait_reports(before + 5, 5s);
  EXPECT_EQ(got.size(), before + 5);

  async::run_on_loop([&] { stop.emit(boost::asio::cancellation_type::terminal); });
  std::this_thread::sleep_for(200ms);
  async::set_time_scale(1.0);
}
