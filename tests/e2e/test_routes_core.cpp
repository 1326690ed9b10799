// Status and activity-log routes over the real server and a fresh database.
#include <sqlite3.h>

#include <condition_variable>
#include <mutex>

#include "test_routes_harness.h"
#include "zrstudio/api/core_routes.h"
#include "zrstudio/paths.h"
#include "zrstudio/runner/worker.h"

using namespace routes_test;
using namespace zrstudio;

namespace {

// Holds every request to /test/hold in its handler (on the server's worker pool) until let go.
struct Hold {
  // Guards inside and go. The condition variable below carries signals both ways: a handler that
  // has entered wakes the test, and the test that sets go wakes the handlers.
  std::mutex m;
  std::condition_variable cv;
  // Counts entries and is not lowered when a handler leaves, so a test that uses the route must
  // reset it, together with go, before the first request.
  int inside = 0;
  bool go = false;
};
Hold hold;

class CoreRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fresh_db();
    server = new Server([](api::App& a) {
      api::register_core(a);
      a.get("/test/hold", [](api::Request&) {
        std::unique_lock lk(hold.m);
        ++hold.inside;
        hold.cv.notify_all();
        // Waiting releases the mutex, so further handlers can enter and be counted while this one
        // stays blocked.
        hold.cv.wait(lk, [] { return hold.go; });
        return api::ok();
      });
    });
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    db::x("DELETE FROM tasks");
    db::x("DELETE FROM logs");
  }
  static Server* server;
};
Server* CoreRoutes::server = nullptr;

void add_task(const std::string& status) {
  // Goes on rising over the whole process, so tasks of different tests get different seq values
  // although SetUp empties the table.
  static int n = 0;
  // No project is inserted here, so the fresh database must already hold one.
  auto pid = db::one("SELECT id FROM projects LIMIT 1");
  ASSERT_TRUE(pid);
  db::x("INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, status, created_at, updated_at) "
        "VALUES(?,?,?,?,?,?,?,?,?)",
        {db::new_id(), (*pid)["id"], ++n, "image", "p", "9:16", status, 1.0, 1.0});
}

// The status reply as the count query gives it at this moment, written as a reply tree.
std::string status_as_counted() {
  // The ordered object keeps the row order of the query, so comparing the texts also compares the
  // order of the statuses.
  ojson counts = ojson::object();
  for (const auto& row : db::q("SELECT status, COUNT(*) n FROM tasks GROUP BY status"))
    counts[row["status"].get<std::string>()] = row["n"];
  auto& run = worker::runner();
  ojson out = ojson::object();
  out["version"] = paths::VERSION;
  out["dispatching"] = run.dispatching.load();
  out["active"] = run.active_count();
  out["counts"] = std::move(counts);
  return api::Reply(out).body;
}

}  // namespace

TEST_F(CoreRoutes, StatusOnEmptyTableHasNoCounts) {
  auto r = server->get("/api/status");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  auto& run = worker::runner();
  std::string expect = std::string("{\"version\":\"0.3.22\",\"dispatching\":") +
                       (run.dispatching ? "true" : "false") + ",\"active\":" + std::to_string(run.active_count()) +
                       ",\"counts\":{}}";
  EXPECT_EQ(r.body, expect);
}

TEST_F(CoreRoutes, StatusCountsEveryStatusPresentAndReadsTheRunner) {
  for (auto s : {"done", "queued", "done", "error", "done"}) add_task(s);
  auto& run = worker::runner();
  run.dispatching = false;
  run.add_active("t1", [] {});  // a paused runner may still have executions running
  auto j = server->get("/api/status").json();
  // The runner is shared by the process, so the entry is taken out before any check; left in, it
  // would still be counted in later tests.
  run.remove_active("t1");
  EXPECT_EQ(j["dispatching"], false);
  EXPECT_EQ(j["active"], 1);
  // Five tasks give done 3, error 1 and queued 1. A status without rows is absent rather than
  // zero, as the next check shows for idle.
  EXPECT_EQ(j["counts"], ojson::parse(R"({"done":3,"error":1,"queued":1})"));
  EXPECT_FALSE(j["counts"].contains("idle"));
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "dispatching", "active", "counts"}));
}

TEST_F(CoreRoutes, StatusBytesEqualTheCountQueryAfterEachChange) {
  // Holds the function, not its result, so each call below counts the table anew.
  auto expected = status_as_counted;
  for (auto s : {"queued", "idle", "done", "queued", "error", "stopped", "running"}) add_task(s);
  EXPECT_EQ(server->get("/api/status").body, expected());
  db::x("UPDATE tasks SET status='done' WHERE status='queued'");
  auto r = server->get("/api/status");
  EXPECT_EQ(r.body, expected());
  // The two queued rows have joined the one done row, which makes done 3, and queued has vanished
  // from the object.
  EXPECT_NE(r.body.find(R"("counts":{"done":3,"error":1,"idle":1,"running":1,"stopped":1})"), std::string::npos) << r.body;
  db::x("DELETE FROM tasks WHERE status<>'idle'");
  EXPECT_EQ(server->get("/api/status").body, expected());
}

TEST_F(CoreRoutes, StatusIsAnsweredWhileEveryPoolWorkerIsHeld) {
  {
    std::lock_guard lk(hold.m);
    hold.inside = 0;
    hold.go = false;
  }
  for (auto s : {"queued", "done", "done"}) add_task(s);
  // As many held requests as the server (default options) has pool workers, and one more queued.
  const int workers = static_cast<int>(api::ServeOptions{}.workers);
  // A future from std::async waits for its thread when destroyed, so let_go must have run before
  // any return from here on, or the test would hang on the held requests.
  std::vector<std::future<Res>> held;
  for (int i = 0; i <= workers; ++i)
    held.push_back(std::async(std::launch::async, [] { return server->get("/test/hold"); }));
  auto let_go = [&] {
    // Setting go under the mutex keeps a handler from missing the signal between testing the flag
    // and going to sleep.
    std::lock_guard lk(hold.m);
    hold.go = true;
    hold.cv.notify_all();
  };
  {
    std::unique_lock lk(hold.m);
    const bool full = hold.cv.wait_for(lk, std::chrono::seconds(20), [&] { return hold.inside >= workers; });
    // let_go takes the same non-recursive mutex, so it has to be released first.
    lk.unlock();
    if (!full) let_go();
    ASSERT_TRUE(full) << hold.inside << " of " << workers << " workers held";
  }
  // A change committed while the pool is full is in the answer, byte for byte as counted.
  db::x("UPDATE tasks SET status='running' WHERE status='queued'");
  auto status = std::async(std::launch::async, [] { return server->get("/api/status"); });
  const bool answered = status.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  {
    std::lock_guard lk(hold.m);
    EXPECT_EQ(hold.inside, workers);  // nothing held was let go meanwhile
  }
  // Comes before the assertion, because a failed one returns and then waits for the held futures.
  let_go();
  ASSERT_TRUE(answered) << "the status poll waited behind the held workers";
  auto r = status.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, status_as_counted());
  EXPECT_NE(r.body.find(R"("counts":{"done":2,"running":1})"), std::string::npos) << r.body;
  for (auto& h : held) EXPECT_EQ(h.get().status, 200);
}

TEST_F(CoreRoutes, StatusSeesCommitsOfAnotherConnectionToTheFile) {
  for (auto s : {"queued", "queued", "done"}) add_task(s);
  EXPECT_EQ(server->get("/api/status").body, status_as_counted());
  // Another writer of the same file (as another program would be): the counts follow shortly,
  // and a commit of this process right after is seen at once.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(paths::DB_FILE().c_str(), &other), SQLITE_OK);
  // Lets the write wait up to 5 seconds for a lock held by another connection instead of failing
  // at once with SQLITE_BUSY.
  sqlite3_busy_timeout(other, 5000);
  ASSERT_EQ(sqlite3_exec(other, "UPDATE tasks SET status='error' WHERE status='queued'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  const std::string want = status_as_counted();
  ASSERT_NE(want.find(R"("counts":{"done":1,"error":2})"), std::string::npos) << want;
  std::string got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((got = server->get("/api/status").body) != want && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(got, want);
  // A write through this process's own database layer gets no retry loop: the very next poll must
  // show it.
  db::x("UPDATE tasks SET status='done' WHERE status='error'");
  EXPECT_EQ(server->get("/api/status").body, status_as_counted());
}

TEST_F(CoreRoutes, LogsArePagedAfterTheGivenId) {
  for (int i = 0; i < 305; ++i) db::log("[HỆ THỐNG] dòng " + std::to_string(i));
  auto first = server->get("/api/logs").json()["logs"];
  ASSERT_EQ(first.size(), 300u);
  EXPECT_EQ(first[0]["text"], "[HỆ THỐNG] dòng 0");
  EXPECT_TRUE(first[0]["t"].is_number_float());
  // The id is read from the reply, as ids need not start at 1. Rows 0 to 299 fill the first page,
  // so 300 to 304 remain: five.
  auto last = first[299]["id"].get<int64_t>();
  auto rest = server->get("/api/logs?since=" + std::to_string(last)).json()["logs"];
  ASSERT_EQ(rest.size(), 5u);
  EXPECT_EQ(rest[4]["text"], "[HỆ THỐNG] dòng 304");
  auto newest = rest[4]["id"].get<int64_t>();
  EXPECT_EQ(server->get("/api/logs?since=" + std::to_string(newest + 10)).body, R"({"logs":[]})");
  // A negative since starts from the beginning, like none at all.
  EXPECT_EQ(server->get("/api/logs?since=-5").json()["logs"].size(), 300u);
}

TEST_F(CoreRoutes, SinceThatIsNotAnIntegerIsRefused) {
  db::log("x");
  // The text 1.5 starts with a valid integer, so a parser that stopped at the dot would take it as
  // 1.
  for (std::string bad : {"abc", "1.5"}) {
    auto r = server->get("/api/logs?since=" + bad);
    ASSERT_EQ(r.status, 422) << bad;
    auto issue = r.json()["detail"][0];
    EXPECT_EQ(issue["loc"], ojson::parse(R"(["query","since"])"));
  }
}

TEST_F(CoreRoutes, ClearEmptiesTheLogAndIdsKeepGrowing) {
  db::log("a");
  db::log("b");
  auto before = server->get("/api/logs").json()["logs"];
  auto last = before.back()["id"].get<int64_t>();
  auto r = server->del("/api/logs");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(server->get("/api/logs").body, R"({"logs":[]})");
  db::log("after");
  // A client keeps polling with the last id it saw. Were ids to restart after the clearing, the
  // new row could get a number at or below it and be missed.
  auto since_last = server->get("/api/logs?since=" + std::to_string(last)).json()["logs"];
  ASSERT_EQ(since_last.size(), 1u);
  EXPECT_EQ(since_last[0]["text"], "after");
  EXPECT_GT(since_last[0]["id"].get<int64_t>(), last);
  EXPECT_EQ(server->get("/api/logs?since=0").json()["logs"], since_last);
}

TEST_F(CoreRoutes, WrongMethodOnAKnownPath) {
  auto r = server->del("/api/status");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, R"({"detail":"Method Not Allowed"})");
}
