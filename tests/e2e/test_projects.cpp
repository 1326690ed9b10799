// Project routes against the real server on loopback: list, create, rename, delete, renumber.
#include <atomic>

#include "test_routes_harness.h"
#include "zrstudio/api/project_routes.h"
#include "zrstudio/runner/worker.h"

namespace {

using namespace routes_test;
namespace db = zrstudio::db;

// Every test gets a fresh database and its own server carrying only the project routes. Tests
// write rows straight into the database to set up states, then act through HTTP and check both the
// reply and the stored rows. A fresh database already holds one default project, which the
// expected counts include.
class Projects : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh_db();
    srv = std::make_unique<Server>([](zrstudio::api::App& a) { zrstudio::api::register_project_routes(a); });
  }
  void TearDown() override { srv.reset(); }

  // Inserts directly because the tests need to choose created_at, on which the order of the list
  // depends.
  std::string add_project(const std::string& name, double created) {
    std::string id = db::new_id();
    db::x("INSERT INTO projects(id, name, created_at) VALUES(?,?,?)", {id, name, created});
    return id;
  }
  // The caller picks seq freely, so gaps and duplicates can be set up. created also fills
  // updated_at, which lets a test notice a route that changes that column.
  std::string add_task(const std::string& pid, std::int64_t seq, double created, const std::string& status = "idle") {
    std::string id = db::new_id();
    db::x("INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, status, created_at, updated_at) "
          "VALUES(?,?,?,?,?,?,?,?,?)",
          {id, pid, seq, "image", "p", "9:16", status, created, created});
    return id;
  }
  Res patch(const std::string& path, const std::string& body) { return call("PATCH", srv->url(path), body); }

  std::unique_ptr<Server> srv;
};

TEST_F(Projects, CreateTrimsTheNameAndListsTheNewProjectLastWithNoTasks) {
  // Outer blanks are cut and inner ones kept; a name that is blank or empty after trimming becomes
  // the default name.
  const std::vector<std::pair<std::string, std::string>> cases = {{"  Phim Tết  ", "Phim Tết"}, {"   ", "Dự án mới"}, {"", "Dự án mới"}};
  for (const auto& [given, stored] : cases) {
    auto r = srv->post("/api/projects", ojson{{"name", given}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = r.json();
    EXPECT_EQ(j["ok"], true);
    const std::string id = j["id"];
    EXPECT_EQ(id.size(), 12u);
    auto list = srv->get("/api/projects").json();
    EXPECT_FALSE(list.contains("ok"));
    // Each round adds a project to the same database, so the newest one must be at the end every
    // time.
    auto last = list["projects"].back();
    EXPECT_EQ(last["id"], id);
    EXPECT_EQ(last["name"], stored) << "given '" << given << "'";
    EXPECT_EQ(last["n"], 0);
    // Keys are read by position, so their order in the reply counts and not just their presence.
    // Only the first four are compared.
    EXPECT_EQ(std::vector<std::string>({"id", "name", "created_at", "n"}),
              (std::vector<std::string>{last.begin().key(), std::next(last.begin()).key(),
                                        std::next(last.begin(), 2).key(), std::next(last.begin(), 3).key()}));
  }
  // A body without a name does not fit the record.
  EXPECT_EQ(srv->post("/api/projects", "{}").status, 422);
}

TEST_F(Projects, ListCountsEveryTaskRowOldestProjectFirst) {
  // The later project is inserted first, so a list in insertion order would fail. Read as Unix
  // time, 2e9 falls in 2033, which puts the default project between 1.0 and 2e9.
  std::string later = add_project("B", 2e9), earlier = add_project("A", 1.0);
  add_task(later, 1, 1);
  add_task(later, 2, 1, "done");
  // Written by hand because add_task does not set origin. The expected count of 3 shows that merge
  // rows are counted like the others.
  db::x("INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, status, created_at, updated_at, origin) "
        "VALUES('m1',?,3,'video','','16:9','done',1,1,'merge')",
        {later});
  auto list = srv->get("/api/projects").json()["projects"];
  ASSERT_EQ(list.size(), 3u);  // A, the default project (made now), B
  EXPECT_EQ(list[0]["id"], earlier);
  EXPECT_EQ(list[2]["id"], later);
  EXPECT_EQ(list[2]["n"], 3);
}

TEST_F(Projects, RenameTrimsFallsBackAndIgnoresUnknownIds) {
  std::string p = add_project("Cũ", 5);
  EXPECT_EQ(patch("/api/projects/" + p, R"({"name":"  Mới  "})").json(), ojson({{"ok", true}}));
  EXPECT_EQ(db::one("SELECT name FROM projects WHERE id=?", {p}).value()["name"], "Mới");
  patch("/api/projects/" + p, R"({"name":" "})");
  // A blank name on rename falls back to "Dự án", not to the "Dự án mới" used on creation.
  EXPECT_EQ(db::one("SELECT name FROM projects WHERE id=?", {p}).value()["name"], "Dự án");
  auto r = patch("/api/projects/nosuchid0000", R"({"name":"x"})");
  EXPECT_EQ(r.status, 200);
  // An unknown id answers 200, so the count is what proves that no row was renamed or created.
  EXPECT_EQ(db::one("SELECT COUNT(*) n FROM projects WHERE name='x'").value()["n"], 0);
}

TEST_F(Projects, TheLastProjectCannotBeDeleted) {
  std::string only = db::one("SELECT id FROM projects").value()["id"];
  // The queued task shows whether a refused delete has side effects: its status must stay as it
  // was, so the refusal has to come before any work is cancelled.
  std::string t = add_task(only, 1, 1, "queued");
  auto r = srv->del("/api/projects/" + only);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json(), ojson({{"detail", "Phải giữ lại ít nhất 1 dự án"}}));
  EXPECT_TRUE(db::one("SELECT id FROM projects WHERE id=?", {only}));
  EXPECT_EQ(db::one("SELECT status FROM tasks WHERE id=?", {t}).value()["status"], "queued");

  // With two projects an unknown id deletes nothing and still answers ok.
  add_project("Hai", 9);
  r = srv->del("/api/projects/000000000000");
  EXPECT_EQ(r.json(), ojson({{"ok", true}}));
  EXPECT_EQ(db::one("SELECT COUNT(*) n FROM projects").value()["n"], 2);
}

TEST_F(Projects, DeleteCancelsRunningWorkAndRemovesTheTasks) {
  // Together with the default project there are three, so the rule about keeping the last one does
  // not get in the way.
  std::string keep = add_project("Giữ", 1), gone = add_project("Xoá", 2);
  std::string running = add_task(gone, 1, 1, "running"), queued = add_task(gone, 2, 1, "queued");
  std::string other = add_task(keep, 1, 1, "running");
  // The callbacks may run on a server thread while the test thread reads the counters, hence
  // atomics. Counting instead of setting a flag also catches a task cancelled twice.
  std::atomic<int> cancelled{0}, other_cancelled{0};
  auto& runner = zrstudio::worker::runner();
  // The status column alone gives the route nothing to call; the callback has to be registered
  // with the runner under the task's id. The queued task has none and only its row must go.
  runner.add_active(running, [&] { ++cancelled; });
  runner.add_active(other, [&] { ++other_cancelled; });
  auto r = srv->del("/api/projects/" + gone);
  // The callbacks hold references to local counters and the runner outlives this test, so they are
  // taken out before those locals disappear, and before any check.
  runner.remove_active(running);
  runner.remove_active(other);
  EXPECT_EQ(r.json(), ojson({{"ok", true}}));
  EXPECT_EQ(cancelled.load(), 1);
  EXPECT_EQ(other_cancelled.load(), 0);
  EXPECT_FALSE(db::one("SELECT id FROM projects WHERE id=?", {gone}));
  EXPECT_EQ(db::one("SELECT COUNT(*) n FROM tasks WHERE project_id=?", {gone}).value()["n"], 0);
  EXPECT_EQ(db::one("SELECT status FROM tasks WHERE id=?", {other}).value()["status"], "running");
}

TEST_F(Projects, RenumberCloseGapsInCreationOrderWithoutTouchingOtherColumns) {
  std::string p = add_project("R", 1), q = add_project("Q", 2);
  // The old seq decides first and creation time does not override it: a (seq 3, made at 10), b (3,
  // 20) and c (7, 5) become 1, 2 and 3. Pure creation order would have put c first. The tie
  // between a and b goes to a, the older one, which was also inserted first.
  std::string a = add_task(p, 3, 10), b = add_task(p, 3, 20), c = add_task(p, 7, 5);
  std::string untouched = add_task(q, 9, 1);
  auto r = srv->post("/api/projects/" + p + "/reseq", "");
  EXPECT_EQ(r.json(), ojson({{"ok", true}}));
  auto rows = db::q("SELECT id, seq, updated_at FROM tasks WHERE project_id=? ORDER BY seq", {p});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["id"], a);
  EXPECT_EQ(rows[1]["id"], b);
  EXPECT_EQ(rows[2]["id"], c);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rows[i]["seq"], i + 1);
  // Renumbering does not count as an edit, so updated_at keeps the value 10 given at insertion.
  EXPECT_EQ(rows[0]["updated_at"], 10.0);
  // The other project keeps its lone 9, which shows that the update is limited to the project in
  // the path.
  EXPECT_EQ(db::one("SELECT seq FROM tasks WHERE id=?", {untouched}).value()["seq"], 9);
  // Unknown project: nothing to do, still ok.
  EXPECT_EQ(srv->post("/api/projects/nothing/reseq", "").json(), ojson({{"ok", true}}));
}

}  // namespace
