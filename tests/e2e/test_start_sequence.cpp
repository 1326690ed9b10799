// Starting the program in a folder of its own: a bad port setting, a fresh server-only start,
// the orderly end on SIGTERM/SIGINT, the dialog routes of a run without a window, and what a
// start has stored in its file by its first answer and shortly after.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "file_column.h"
#include "app_harness.h"

using namespace zrtest;

namespace {

void expect_data_folders(const AppHarness& app) {
  for (const char* d : {"data", "data/chrome", "data/refs", "data/characters", "data/thumbs"})
    EXPECT_TRUE(fs::is_directory(app.dir() / d)) << d;
}

using Texts = std::vector<std::string>;


}  // namespace

TEST(StartSequence, BadPortSettingEndsTheStartWithTheErrorAfterMakingTheFolders) {
  for (const char* bad : {"abc", "70000", ""}) {
    AppHarness app;
    app.env["ZR_STUDIO_PORT"] = bad;
    app.env["DISPLAY"] = std::nullopt;
    app.start({"--server"});
    auto st = app.wait_exit(20s);
    ASSERT_TRUE(st.has_value()) << bad;
    EXPECT_NE(*st, 0) << bad;
    EXPECT_NE(app.err().find("ZR_STUDIO_PORT"), std::string::npos) << bad << ": " << app.err();
    expect_data_folders(app);
    EXPECT_FALSE(fs::exists(app.data() / "studio.db")) << bad;
  }
}

TEST(StartSequence, FreshServerStartCreatesTheStoreAndEndsInOrderOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    AppHarness app;
    app.env["DISPLAY"] = std::nullopt;
    app.start({"--server"});
    ASSERT_TRUE(app.wait_port()) << app.err();
    expect_data_folders(app);
    EXPECT_TRUE(fs::is_regular_file(app.data() / "studio.db"));
    EXPECT_EQ(http(app.port(), "GET", "/api/status").status, 200);

    app.signal(sig);
    auto st = app.wait_exit(8s);
    ASSERT_TRUE(st.has_value()) << "still running 8 s after signal " << sig;
    EXPECT_EQ(*st, 0) << app.err();
    EXPECT_FALSE(port_open(app.port()));
  }
}

TEST(StartSequence, ServerOnlyRunHasNoDialogs) {
  AppHarness app;
  app.env["DISPLAY"] = std::nullopt;
  app.start({"--server"});
  ASSERT_TRUE(app.wait_port()) << app.err();
  auto r = http(app.port(), "POST", "/api/settings/pick-output");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"detail":"Không mở được hộp thoại"})");
  EXPECT_EQ(app.stop(), 0);
}

// The repair of a task left running is in the file by the first answer (a start killed right
// after it loses nothing); the start's own activity lines follow on their own, with nobody
// reading the log through the program, in their order and next to each other.
TEST(StartSequence, RepairIsStoredBeforeTheFirstAnswerAndTheStartLinesFollow) {
  AppHarness app;
  app.env["DISPLAY"] = std::nullopt;
  app.start({"--server"});
  ASSERT_TRUE(app.wait_port()) << app.err();
  ASSERT_EQ(app.stop(), 0);
  const fs::path file = app.data() / "studio.db";
  file_column(file,
             "INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, status, created_at, updated_at) "
             "SELECT 't1', id, 1, 'image', 'p', '9:16', 'running', 1, 1 FROM projects LIMIT 1");
  ASSERT_EQ(file_column(file, "SELECT status FROM tasks WHERE id='t1'"), Texts{"running"});

  app.start({"--server"});
  ASSERT_TRUE(app.wait_port()) << app.err();
  ASSERT_EQ(http(app.port(), "GET", "/api/status").status, 200);
  app.signal(SIGKILL);
  ASSERT_TRUE(app.wait_exit(10s).has_value());
  EXPECT_EQ(file_column(file, "SELECT status FROM tasks WHERE id='t1'"), Texts{"queued"});

  const std::string last = file_column(file, "SELECT coalesce(max(id), 0) FROM logs").at(0);
  const std::string since = "SELECT text FROM logs WHERE id > " + last + " ORDER BY id";
  app.start({"--server"});
  ASSERT_TRUE(app.wait_port()) << app.err();
  ASSERT_EQ(http(app.port(), "GET", "/api/status").status, 200);
  auto is_ready = [](const std::string& t) {
    const std::string tail = " đã sẵn sàng.";
    return t.rfind("[HỆ THỐNG] Tarvo Video Forvex v", 0) == 0 && t.size() > tail.size() &&
           t.compare(t.size() - tail.size(), tail.size(), tail) == 0;
  };
  Texts lines;
  for (int i = 0; i < 1000; ++i) {
    lines = file_column(file, since);
    if (std::any_of(lines.begin(), lines.end(), is_ready)) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(lines.size(), 2u) << app.err();
  EXPECT_EQ(lines[0], "[HỆ THỐNG] Có tác vụ chạy dở từ lần trước, tự chạy tiếp.");
  EXPECT_TRUE(is_ready(lines[1])) << lines[1];
  EXPECT_EQ(app.stop(), 0);
}
