// The update routes on the real server: check, status, download and apply with their refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app_harness.h"
#include "test_routes_harness.h"
#include "testca.h"
#include "update_standin.h"
#include "zrstudio/api/app.h"
#include "zrstudio/api/hooks.h"
#include "zrstudio/base/async.h"
#include "zrstudio/db.h"
#include "zrstudio/runner/worker.h"
#include "zrstudio/update/install.h"
#include "zrstudio/update/routes.h"
#include "zrstudio/update/updater.h"

using namespace zrstudio;
using namespace routes_test;
using namespace std::chrono_literals;

namespace {

zrtest::UpdateStandin* server = nullptr;

// A reply without "detail" gives "", so a comparison with an expected message fails plainly
// instead of throwing.
std::string detail(const Res& r) { return r.json().value("detail", ""); }

class UpdateRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new zrtest::UpdateStandin(ZR_UPDATE_TEST_KEY);
    setenv("TARVO_UPDATE_URL", server->update_url().c_str(), 1);
    const auto key = nlohmann::json::parse(zrtest::read_file(ZR_UPDATE_TEST_KEY));
    update::install({true, key["pub"].get<std::string>()});
    // Names the script the tests pack, so an apply starts that script and not a real program.
    updater::_set_program_name("relaunch.sh");
  }
  static void TearDownTestSuite() { delete server; }
  void SetUp() override {
    fresh_db();
    srv = std::make_unique<Server>([](api::App& a) { updater::register_routes(a); });
    // The updater state is global to the process; without this reset a "ready" left by one test
    // would change the refusals in the next.
    updater::update_state([](updater::State& s) { s = updater::State{}; });
    // Starts switched on, so a later false shows that the apply turned it off, and a true shows
    // that a refusal left it alone.
    worker::runner().dispatching.store(true);
  }
  void TearDown() override { worker::runner().dispatching.store(false); }
  std::unique_ptr<Server> srv;
};

}  // namespace

TEST_F(UpdateRoutes, ApplyIsRefusedUnlessReadyAndIdle) {
  for (const char* st : {"idle", "checking", "downloading", "error"}) {
    updater::update_state([st](updater::State& s) { s.state = st; });
    auto r = srv->post("/api/update/apply", "{}");
    EXPECT_EQ(r.status, 400) << st;
    EXPECT_EQ(detail(r), "Chưa tải xong bản cập nhật") << st;
    EXPECT_TRUE(worker::runner().dispatching.load()) << st;
  }
  updater::update_state([](updater::State& s) { s.state = "ready"; });
  // A "ready" state alone is not enough: one active task must block the apply too.
  async::run_on_loop([] { worker::runner().add_active("t1", [] {}); });
  auto r = srv->post("/api/update/apply", "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "Đang có tác vụ chạy — bấm Dừng hoặc đợi chạy xong rồi cập nhật");
  EXPECT_TRUE(worker::runner().dispatching.load());
  // Without this removal the next apply would get the busy refusal again and never reach the
  // installation.
  async::run_on_loop([] { worker::runner().remove_active("t1"); });

  // Ready, but nothing verified is staged: the installation fails, dispatching stays off.
  r = srv->post("/api/update/apply", "{}");
  EXPECT_EQ(r.status, 500);
  // Only the prefix is compared, since the reason after it may vary.
  EXPECT_EQ(detail(r).rfind("Không thay được file: ", 0), 0u) << detail(r);
  EXPECT_FALSE(worker::runner().dispatching.load());
}

TEST_F(UpdateRoutes, DownloadAndStatus) {
  auto r = srv->post("/api/update/download", "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "Chưa có bản mới để tải");
  r = srv->get("/api/update/status");
  // The raw body is compared, not parsed JSON, so key order, the null version and 0.0 rather than
  // 0 are fixed as well.
  EXPECT_EQ(r.body, R"({"state":"idle","progress":0,"message":"","checked_at":0.0,"version":null,"notes":"","current":"0.3.22"})");
}

TEST_F(UpdateRoutes, CheckDownloadApplyInServerOnlyMode) {
  zrtest::TempDir v2;
  put(v2.path() / "lib" / "x.so", "new code");
  // The script writes its arguments beside itself, under data/, which gives the test a file to
  // read after the relaunch.
  put(v2.path() / "relaunch.sh", "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/data/relaunched\"\n");
  server->store(v2.path(), "0.3.23", "Ghi chú");
  put(app_base() / "lib" / "x.so", "old code");
  // The check has to come first: a download with no known new version gets the 400 seen in
  // DownloadAndStatus.
  auto r = srv->get("/api/update/check");
  ASSERT_EQ(r.status, 200) << r.body;
  r = srv->post("/api/update/download", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  ojson st;
  // The download reply comes before the files are in. Polling also ends on "error", so a failure
  // is shown with its state instead of after the full 10 s.
  zrtest::eventually(
      [&] {
        st = srv->get("/api/update/status").json();
        return st["state"] == "ready" || st["state"] == "error";
      },
      10s, 50ms);
  ASSERT_EQ(st["state"], "ready") << st.dump();
  EXPECT_EQ(st["progress"], 100);
  // The 2 files are lib/x.so and relaunch.sh.
  EXPECT_EQ(st["message"], "Đã tải xong bản 0.3.23 (2 file)");
  EXPECT_EQ(st["version"], "0.3.23");
  EXPECT_EQ(st["notes"], "Ghi chú");

  // A server-only run: the new copy is started as one too.
  api::set_server_only(true);
  r = srv->post("/api/update/apply", "{}");
  // Reset before the assertion, because a failing ASSERT leaves the test at once and would keep
  // the flag set for later tests.
  api::set_server_only(false);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(slurp(app_base() / "lib" / "x.so"), "new code");
  EXPECT_FALSE(worker::runner().dispatching.load());
  auto logs = log_texts();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back(), "[CẬP NHẬT] Đã cài bản mới, đang mở lại app…");
  // The relaunched script is a separate process, so its file may appear after the reply.
  zrtest::eventually([&] { return fs::exists(app_base() / "data/relaunched"); }, 5s, 50ms);
  EXPECT_EQ(slurp(app_base() / "data/relaunched"), "--server --after-update\n");
  // No quit hook in server-only mode: still serving.
  EXPECT_EQ(srv->get("/api/update/status").status, 200);
}

TEST_F(UpdateRoutes, AnInstallationRunsOffTheLoopAndIsTheOnlyOne) {
  zrtest::TempDir v2;
  put(v2.path() / "lib" / "y.so", "new y");
  put(v2.path() / "relaunch.sh", "#!/bin/sh\nexit 0\n");
  server->store(v2.path(), "0.3.23", "");
  ASSERT_EQ(srv->get("/api/update/check").status, 200);
  ASSERT_EQ(srv->post("/api/update/download", "{}").status, 200);
  ojson st;
  zrtest::eventually([&] {
    st = srv->get("/api/update/status").json();
    return st["state"] == "ready" || st["state"] == "error";
  }, 10s, 50ms);
  ASSERT_EQ(st["state"], "ready") << st.dump();

  // The installation is held at its first rename (after it hashed every staged file).
  std::promise<void> entered, release;
  // A shared future can be copied, which the std::function holding the hook requires of its
  // captures.
  auto released = release.get_future().share();
  std::atomic<bool> holding{false};
  updater::_before_rename = [&, released](int n) {
    // Later renames pass straight through; a second set_value on the same promise would throw.
    if (n != 1) return;
    holding = true;
    entered.set_value();
    // The limit frees the installation even if the test leaves early; otherwise the destructor of
    // `first` would wait forever.
    released.wait_for(30s);
    holding = false;
  };
  // The post blocks until the installation ends, so it needs its own thread.
  auto first = std::async(std::launch::async, [&] { return srv->post("/api/update/apply", "{}"); });
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);
  // The loop still serves requests meanwhile...
  auto r = srv->get("/api/update/status");
  EXPECT_EQ(r.status, 200);
  // Still true means the reply came during the hold, not after the 30 s limit had let the
  // installation go on.
  EXPECT_TRUE(holding.load()) << "the status waited for the installation";
  // ...and refuses a second installation and a download that would empty the staging folder.
  r = srv->post("/api/update/apply", "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "Đang cài bản cập nhật — đợi cài xong rồi thử lại");
  r = srv->post("/api/update/download", "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "Đang cài bản cập nhật — đợi cài xong rồi thử lại");
  // Shows that both refusals were given while the first installation was still held.
  EXPECT_TRUE(holding.load());
  release.set_value();
  r = first.get();
  // Cleared only after the first apply has returned, and before the locals the hook refers to go
  // out of scope.
  updater::_before_rename = nullptr;
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(slurp(app_base() / "lib" / "y.so"), "new y");
  // Once it is over, a download may start again.
  EXPECT_FALSE(updater::state().installing);
}
