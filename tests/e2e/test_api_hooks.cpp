// The application's start-up and shut-down on a real data store: the ready line, the resume of
// work left queued (or running) by an earlier run, the one delayed update check, and a start-up
// that fails before the server listens.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "http_test_client.h"
#include "time_limits.h"
#include "zrstudio/api/app.h"
#include "zrstudio/api/hooks.h"
#include "zrstudio/api/server.h"
#include "zrstudio/base/async.h"
#include "zrstudio/db.h"
#include "zrstudio/features.h"
#include "zrstudio/paths.h"
#include "zrstudio/runner/worker.h"

using namespace zrstudio;
using api::ojson;
namespace fs = std::filesystem;

// The program's feature routes, added as its entry adds them, before any test builds the app.
[[maybe_unused]] static const bool g_features_wired = (zrstudio::features::wire(), true);

namespace {

const fs::path& base_dir() {
  static const fs::path p = [] {
    std::random_device rd;
    fs::path d = fs::temp_directory_path() / ("zr_api_hooks_" + std::to_string(rd()));
    fs::create_directories(d);
    paths::init_for_tests(d);
    return d;
  }();
  return p;
}

// Runs the real application (build_app) until stopped.
struct Running {
  api::StopSignal stop;
  std::thread thread;
  uint16_t port = 0;
  std::exception_ptr failure;

  Running() {
    std::promise<uint16_t> got;
    auto fut = got.get_future();
    api::ServeOptions o;
    o.on_listening = [&got](uint16_t p) { got.set_value(p); };
    thread = std::thread([this, o, &got] {
      try {
        api::serve(api::build_app(), o, stop);
      } catch (...) {
        failure = std::current_exception();
        try {
          got.set_value(0);
        } catch (...) {
        }
      }
    });
    port = fut.get();
  }
  ~Running() {
    stop.request();
    thread.join();
  }
};

std::vector<std::string> log_texts_since(int64_t since) {
  std::vector<std::string> out;
  for (auto& row : db::logs_since(since, 1000)) out.push_back(row["text"].get<std::string>());
  return out;
}

int64_t last_log_id() {
  auto row = db::one("SELECT MAX(id) m FROM logs");
  return row && row->at("m").is_number() ? row->at("m").get<int64_t>() : 0;
}

bool wait_for_log(int64_t since, const std::string& text) {
  return zrtest::eventually(
      [&] {
        for (auto& t : log_texts_since(since))
          if (t == text) return true;
        return false;
      },
      std::chrono::seconds(4), std::chrono::milliseconds(10));
}

class ApiHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    base_dir();
    async::set_time_scale(0.01);
    std::error_code ec;
    for (const char* n : {"studio.db", "studio.db-wal", "studio.db-shm"}) fs::remove(paths::DATA() / n, ec);
    db::init(paths::DB_FILE());
    api::startup_parts() = {};
  }
  void TearDown() override {
    api::startup_parts() = {};
    async::set_time_scale(1.0);
  }
};

TEST_F(ApiHooks, ReadyLineResumeAndUpdateCheckAcrossTwoStarts) {
  const std::string ready = "[HỆ THỐNG] Tarvo Video Forvex v0.3.22 đã sẵn sàng.";
  EXPECT_EQ(api::ready_line(), ready);
  int stats_inits = 0;
  api::startup_parts().stats_init = [&] { ++stats_inits; };
  api::startup_parts().update_check = [] { return api::UpdateCheckResult{true, "0.4.0"}; };

  // First start, nothing queued: exactly the ready line, dispatching stays off.
  int64_t before = last_log_id();
  {
    Running srv;
    ASSERT_FALSE(srv.failure);
    // The shortened update check (its line is awaited below) may already have written by now.
    auto first = log_texts_since(before);
    std::erase_if(first, [](const std::string& t) { return t.rfind("[CẬP NHẬT] ", 0) == 0; });
    EXPECT_EQ(first, std::vector<std::string>{ready});
    zrtest::HttpTestClient c(srv.port);
    auto st = ojson::parse(c.get("/api/status").body);
    EXPECT_EQ(st["dispatching"], false);
    EXPECT_TRUE(wait_for_log(before, "[CẬP NHẬT] Có bản mới 0.4.0 — bấm nút Cập nhật ở góc trên để cài."));
  }
  EXPECT_EQ(stats_inits, 1);

  // A task left running by a crash: the store puts it back in the queue at the next opening,
  // and the start-up resumes dispatching before the ready line.
  std::string pid = db::new_id(), tid = db::new_id();
  db::x("INSERT INTO projects (id, name, created_at) VALUES (?, ?, 1)", {pid, "P"});
  db::x("INSERT INTO tasks (id, project_id, seq, kind, prompt, ratio, status, created_at, updated_at) "
        "VALUES (?, ?, 1, 'image', 'p', '9:16', 'running', 1, 1)",
        {tid, pid});
  db::init(paths::DB_FILE());
  api::startup_parts().update_check = []() -> api::UpdateCheckResult { throw std::runtime_error("mạng hỏng"); };
  // A failing dealing pass is written once and the loop goes on.
  std::atomic<int> pass_calls{0};
  worker::runner().dispatch_pass = [&pass_calls] {
    if (pass_calls++ == 0) throw std::runtime_error("bảng hỏng");
  };
  before = last_log_id();
  {
    Running srv;
    ASSERT_FALSE(srv.failure);
    auto lines = log_texts_since(before);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[HỆ THỐNG] Có tác vụ chạy dở từ lần trước, tự chạy tiếp.");
    EXPECT_EQ(lines[1], ready);
    zrtest::HttpTestClient c(srv.port);
    auto st = ojson::parse(c.get("/api/status").body);
    EXPECT_EQ(st["dispatching"], true);
    EXPECT_EQ(st["counts"]["queued"], 1);
    EXPECT_TRUE(wait_for_log(before, "[CẬP NHẬT] Chưa kiểm tra được bản mới: mạng hỏng"));
    EXPECT_TRUE(wait_for_log(before, "[HỆ THỐNG] Lỗi bộ điều phối: bảng hỏng"));
    zrtest::eventually([&] { return pass_calls >= 3; }, std::chrono::seconds(4), std::chrono::milliseconds(10));
    EXPECT_GE(pass_calls.load(), 3);
  }
  int failures = 0;
  for (auto& t : log_texts_since(before)) failures += t.rfind("[HỆ THỐNG] Lỗi bộ điều phối: ", 0) == 0;
  EXPECT_EQ(failures, 1);
  worker::runner().dispatching = false;
  worker::runner().dispatch_pass = nullptr;
}

TEST_F(ApiHooks, FailingStartupStepStopsBeforeTheReadyLine) {
  api::startup_parts().stats_init = [] { throw std::runtime_error("cannot create stats_daily"); };
  bool later_step_ran = false;
  api::startup_parts().stats_loop = [&]() -> boost::asio::awaitable<void> {
    later_step_ran = true;
    co_return;
  };
  int64_t before = last_log_id();
  Running srv;
  ASSERT_TRUE(srv.failure);
  try {
    std::rethrow_exception(srv.failure);
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("cannot create stats_daily"), std::string::npos);
  }
  EXPECT_EQ(srv.port, 0);
  EXPECT_FALSE(later_step_ran);
  EXPECT_TRUE(log_texts_since(before).empty());
}

TEST(ApiRouteTable, RegisteredOnceInTheFixedOrder) {
  base_dir();
  auto& app = api::build_app();
  EXPECT_EQ(&app, &api::build_app());
  std::vector<std::string> seen;
  for (const auto& r : app.routes()) seen.push_back(r->method + " " + r->pattern);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], "GET /api/status");
  EXPECT_EQ(seen[1], "GET /api/logs");
  EXPECT_EQ(seen[2], "DELETE /api/logs");
  auto pos = [&](const std::string& key) {
    auto it = std::find(seen.begin(), seen.end(), key);
    return it == seen.end() ? -1 : static_cast<int>(it - seen.begin());
  };
  // Settings and guides come before the language and the page, which come before the front end.
  ASSERT_GE(pos("POST /api/settings"), 0);
  ASSERT_GE(pos("POST /api/lang"), 0);
  EXPECT_LT(pos("POST /api/settings"), pos("GET /api/guides"));
  EXPECT_LT(pos("GET /api/guides"), pos("POST /api/lang"));
  EXPECT_LT(pos("POST /api/lang"), pos("GET /"));
  // After the index page come only the feature route groups, then the front-end files.
  const int index = pos("GET /");
  ASSERT_GE(index, 0);
  for (int i = index + 1; i < static_cast<int>(seen.size()); ++i) {
    const std::string& s = seen[static_cast<std::size_t>(i)];
    const auto path = s.substr(s.find(' ') + 1);
    const bool group = path.rfind("/api/am/", 0) == 0 || path.rfind("/api/writer/", 0) == 0 ||
                       path == "/api/autofilm" || path.rfind("/api/autofilm/", 0) == 0;
    EXPECT_TRUE(group || (s == "GET /{name}" && i + 1 == static_cast<int>(seen.size()))) << s;
  }
  EXPECT_GT(pos("GET /api/am/accounts"), index);
  EXPECT_EQ(pos("POST /api/am/merge") - pos("GET /api/am/accounts"), 12);
  // The group's own addition comes after the routes above, keeping their order.
  EXPECT_EQ(pos("POST /api/am/save_frame"), pos("POST /api/am/merge") + 1);
  EXPECT_TRUE(app.startup_hook());
  EXPECT_TRUE(app.shutdown_hook());
}

TEST(ApiWindowHooks, EmptyUntilSetAndClearedByAnEmptyFunction) {
  EXPECT_EQ(api::pick_folder(), nullptr);
  api::set_pick_folder([] { return std::optional<std::string>("/tmp/x"); });
  auto h = api::pick_folder();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ((*h)(), "/tmp/x");
  api::set_pick_folder({});
  EXPECT_EQ(api::pick_folder(), nullptr);
  // A reader holding the old hook keeps a complete one.
  EXPECT_EQ((*h)(), "/tmp/x");
}

}  // namespace
