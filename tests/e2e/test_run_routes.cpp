// Run control routes against the real server on loopback: run a project, halt, pause, stop.
#include <atomic>

#include "test_routes_harness.h"
#include "zrstudio/api/run_routes.h"
#include "zrstudio/runner/worker.h"

namespace {

using namespace routes_test;
namespace db = zrstudio::db;

// Posts run-control requests to a server built anew for each test, then checks the task rows, the
// reply counts, the log and the runner's dispatching flag. Tasks are inserted directly in the
// state a case needs, across two projects, so that a request's reach can be seen. The runner is
// shared by the process and is not rebuilt with the server, so SetUp switches its flag off and a
// test that registers active work has to remove it again.
class RunRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh_db();
    srv = std::make_unique<Server>([](zrstudio::api::App& a) { zrstudio::api::register_run_routes(a); });
    // Relies on fresh_db leaving a project behind; value() throws if there is none.
    pid = db::one("SELECT id FROM projects").value()["id"];
    other = db::new_id();
    db::x("INSERT INTO projects(id, name, created_at) VALUES(?,?,?)", {other, "Khác", 2.0});
    zrstudio::worker::runner().dispatching.store(false);
  }
  void TearDown() override { srv.reset(); }

  // Starts from an idle video task in the main project and lets cols replace or add columns:
  // {"status", "error"} changes just the status. The returned id is what task() and status() look
  // up.
  std::string add_task(const ojson& cols) {
    ojson row = {{"id", db::new_id()}, {"project_id", pid}, {"seq", 1},      {"kind", "video"},
                 {"prompt", "p"},     {"ratio", "9:16"},   {"status", "idle"}, {"created_at", 1.0},
                 {"updated_at", 1.0}};
    for (auto& [k, v] : cols.items()) row[k] = v;
    return insert_row("tasks", row);
  }
  db::Row task(const std::string& id) { return db::one("SELECT * FROM tasks WHERE id=?", {id}).value(); }
  std::string status(const std::string& id) { return task(id)["status"]; }
  void add_account(bool enabled) {
    db::x("INSERT INTO accounts(id, seq, name, enabled, created_at) VALUES(?,?,?,?,?)",
          {db::new_id(), 1, "A", enabled ? 1 : 0, 1.0});
  }

  std::unique_ptr<Server> srv;
  std::string pid, other;
};

TEST_F(RunRoutes, WhatChoosesTheStatusesThatAreQueued) {
  struct Case {
    ojson what;
    std::vector<bool> queued;  // idle, stopped, error
  };
  // Flags follow the order idle, stopped, error. "errors" takes failed tasks alone, "failed" adds
  // stopped ones, and an unrecognised word behaves like "all".
  const std::vector<Case> cases = {{"all", {true, true, true}},
                                   {"errors", {false, false, true}},
                                   {"failed", {false, true, true}},
                                   {"anything", {true, true, true}}};
  add_account(true);
  for (const auto& k : cases) {
    db::x("DELETE FROM tasks");
    // The first three rows are the candidates; the others must stay as they are. The merge and
    // elsewhere rows have status error too, so what excludes them is their origin or project, not
    // their status.
    std::string idle = add_task({}), stopped = add_task({{"status", "stopped"}, {"session_id", "s1"}, {"account_id", "a"}}),
                error = add_task({{"status", "error"}}), done = add_task({{"status", "done"}}),
                running = add_task({{"status", "running"}, {"session_id", "live"}}),
                merge = add_task({{"status", "error"}, {"origin", "merge"}}),
                elsewhere = add_task({{"status", "error"}, {"project_id", other}});
    auto r = srv->post("/api/run", ojson{{"project_id", pid}, {"what", k.what}}.dump());
    // Booleans add up as 0 or 1, so "failed" gives 0 + 1 + 1 = 2.
    const int want = k.queued[0] + k.queued[1] + k.queued[2];
    EXPECT_EQ(r.body, R"({"ok":true,"n":)" + std::to_string(want) + "}") << k.what;
    const std::vector<std::string> ids = {idle, stopped, error};
    const std::vector<std::string> before = {"idle", "stopped", "error"};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(status(ids[i]), k.queued[i] ? "queued" : before[i]) << k.what << " " << before[i];
    if (k.queued[2]) {
      EXPECT_EQ(task(error)["message"], "Chờ chạy");
      EXPECT_EQ(task(error)["attempts"], 0);
    }
    // Stopped tasks start over without their conversation, whatever is queued.
    EXPECT_TRUE(task(stopped)["session_id"].is_null()) << k.what;
    EXPECT_TRUE(task(stopped)["account_id"].is_null()) << k.what;
    EXPECT_EQ(status(done), "done");
    EXPECT_EQ(status(running), "running");
    EXPECT_EQ(task(running)["session_id"], "live");
    EXPECT_EQ(status(merge), "error");
    EXPECT_EQ(status(elsewhere), "error");
    EXPECT_TRUE(zrstudio::worker::runner().dispatching.load());
  }
}

TEST_F(RunRoutes, KindFilterAppliesOnlyForKnownKinds) {
  add_account(true);
  // "gif", the empty string and null do not filter, so both tasks are queued and n is 2. With
  // "video" n is 1, and the remix task keeps its error status and its session.
  for (const ojson& kind : {ojson("video"), ojson("gif"), ojson(""), ojson(nullptr)}) {
    db::x("DELETE FROM tasks");
    std::string v = add_task({{"kind", "video"}}), rx = add_task({{"kind", "remix"}, {"status", "error"}, {"session_id", "s"}});
    auto r = srv->post("/api/run", ojson{{"project_id", pid}, {"kind", kind}}.dump()).json();
    const bool filtered = kind == "video";
    EXPECT_EQ(r["n"], filtered ? 1 : 2) << kind;
    EXPECT_EQ(status(v), "queued");
    EXPECT_EQ(status(rx), filtered ? "error" : "queued") << kind;
    EXPECT_EQ(task(rx)["session_id"].is_null(), !filtered) << kind;
  }
}

TEST_F(RunRoutes, FreshForgetsTheConversationOfAStoppedContinuation) {
  add_account(true);
  // cont_session makes this a continuation. Unlike the ordinary stopped task in the test above, it
  // keeps its account on a normal run, and loses it when fresh is true.
  const ojson cont = {{"status", "stopped"}, {"account_id", "a"}, {"session_id", "s"}, {"cont_session", "c"}, {"cont_skip", "[]"}};
  std::string t = add_task(cont);
  srv->post("/api/run", ojson{{"project_id", pid}}.dump());
  EXPECT_EQ(task(t)["account_id"], "a");
  EXPECT_EQ(task(t)["cont_session"], "c");
  // The first run queued the task, so it is put back to stopped for the second run to pick it up.
  db::x("UPDATE tasks SET status='stopped'");
  srv->post("/api/run", ojson{{"project_id", pid}, {"fresh", true}}.dump());
  for (const char* c : {"account_id", "cont_session", "cont_skip", "session_id"}) EXPECT_TRUE(task(t)[c].is_null()) << c;
  EXPECT_EQ(status(t), "queued");
}

TEST_F(RunRoutes, WarnsWhenNoAccountIsEnabledButStillQueues) {
  const std::string warn = "⚠ Chưa có tài khoản nào đang dùng. Vào tab Tài khoản để thêm và đăng nhập.";
  // A disabled account is present, so the warning must depend on the enabled flag and not on the
  // table being empty.
  add_account(false);
  std::string t = add_task({});
  auto r = srv->post("/api/run", ojson{{"project_id", pid}}.dump());
  EXPECT_EQ(r.body, R"({"ok":true,"n":1})");
  EXPECT_EQ(status(t), "queued");
  EXPECT_EQ(log_texts().back(), warn);

  add_account(true);
  const auto n = log_texts().size();
  srv->post("/api/run", ojson{{"project_id", pid}}.dump());
  // With an enabled account the run adds no log line at all, so the count stays equal.
  EXPECT_EQ(log_texts().size(), n);

  // Nothing to queue: n 0, dispatching on all the same; an unknown project the same.
  zrstudio::worker::runner().dispatching.store(false);
  EXPECT_EQ(srv->post("/api/run", ojson{{"project_id", "nope"}}.dump()).body, R"({"ok":true,"n":0})");
  EXPECT_TRUE(zrstudio::worker::runner().dispatching.load());
  EXPECT_EQ(srv->post("/api/run", "{}").status, 422);
}

TEST_F(RunRoutes, HaltPauseAndStopReportTheirCounts) {
  auto& runner = zrstudio::worker::runner();
  EXPECT_EQ(srv->post("/api/halt", "").body, R"({"ok":true,"pending":0,"running":0})");

  // One queued and one running task sit in each project, so the totals of 2 show that halt is not
  // limited to one project.
  std::string q1 = add_task({{"status", "queued"}}), q2 = add_task({{"status", "queued"}, {"project_id", other}});
  std::string run1 = add_task({{"status", "running"}}), run2 = add_task({{"status", "running"}, {"project_id", other}});
  // Atomic because the callbacks may run on a thread other than the test's.
  std::atomic<int> cancels{0};
  runner.add_active(run1, [&] { ++cancels; });
  runner.add_active(run2, [&] { ++cancels; });
  runner.dispatching.store(true);
  EXPECT_EQ(srv->post("/api/halt", "").body, R"({"ok":true,"pending":2,"running":2})");
  EXPECT_FALSE(runner.dispatching.load());
  EXPECT_EQ(status(q2), "stopped");
  EXPECT_EQ(task(q1)["message"], "Đã dừng — chưa gửi");
  // Halt stops what is still waiting but lets running work finish, so no cancel callback has
  // fired.
  EXPECT_EQ(cancels.load(), 0);

  runner.dispatching.store(true);
  EXPECT_EQ(srv->post("/api/pause", "").body, R"({"ok":true})");
  EXPECT_FALSE(runner.dispatching.load());

  // Halt left both tasks stopped; they are queued again so that stop has waiting work to act on.
  db::x("UPDATE tasks SET status='queued' WHERE id IN (?,?)", {q1, q2});
  runner.dispatching.store(true);
  auto r = srv->post("/api/stop", "");
  // The callbacks refer to the local cancels while the runner outlives the test, so both are
  // removed before it returns.
  runner.remove_active(run1);
  runner.remove_active(run2);
  EXPECT_EQ(r.body, R"({"ok":true,"n":2})");
  EXPECT_EQ(cancels.load(), 2);  // running work of every project
  EXPECT_FALSE(runner.dispatching.load());
  // Stop returns waiting tasks to idle with an empty message, whereas halt marked them stopped
  // with a note.
  EXPECT_EQ(status(q1), "idle");
  EXPECT_EQ(task(q2)["message"], "");
}

}  // namespace
