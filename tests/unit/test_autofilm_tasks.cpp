// The automatic film's tasks: inserting a batch, waiting with fresh re-runs of failed tasks, and
// the stored names of film characters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "zrstudio/api/app.h"
#include "zrstudio/base/async.h"
#include "zrstudio/characters.h"
#include "zrstudio/db.h"
#include "zrstudio/film/autofilm_tasks.h"
#include "zrstudio/paths.h"

using namespace zrstudio;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Exercises the automatic film's task helpers against a real database in a temporary folder. The
// suite setup opens that database and starts the background loop once; each test then begins with
// empty tasks, logs and characters and a new project. The test thread plays the worker: start_wait
// puts a wait on the loop, and the test changes task rows by SQL and polls until the wait has
// reacted. The job object is written by the wait on the loop, so the test thread reads it through
// run_on_loop.
class AutofilmTasks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps two runs at the same time out of each other's folder; a folder left
    // over under a reused id is removed next.
    base = fs::temp_directory_path() / ("zr_autofilm_" + std::to_string(::getpid()));
    fs::remove_all(base);
    paths::init_for_tests(base);
    db::init(paths::DB_FILE());
    async::start_loop_thread();
    autofilm::WAIT_POLL = 0.02;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // The error_code overload does not throw, so a folder that cannot be removed does not fail the
    // suite.
    fs::remove_all(base, ec);
  }
  void SetUp() override {
    db::x("DELETE FROM tasks");
    db::x("DELETE FROM logs");
    db::x("DELETE FROM characters");
    // Projects are not cleared between tests, so each test needs an id of its own.
    pid = db::new_id();
    db::x("INSERT INTO projects(id, name, created_at) VALUES(?, 'Phim', 1)", {pid});
  }
  void set(const std::string& id, const std::string& status, const std::string& msg = "") {
    db::x("UPDATE tasks SET status=?, message=? WHERE id=?", {status, msg, id});
  }
  // The row must exist: the result is dereferenced unchecked, so this cannot be asked about a
  // deleted task.
  std::string status(const std::string& id) { return (*db::one("SELECT status FROM tasks WHERE id=?", {id}))["status"]; }
  std::string progress() {
    // Gives "" until the wait has written its first progress, which lets a test poll from the very
    // start.
    return async::run_on_loop([this] { return job.contains("progress") ? job["progress"].get<std::string>() : ""; });
  }
  template <class P>
  static bool eventually(P p) {
    // Gives up after 1000 tries 5 ms apart, so at least 5 s, and a wait that never reacts fails
    // the test instead of hanging it.
    for (int i = 0; i < 1000; ++i) {
      if (p()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Starts a wait on the loop; the future gives its rows or its failure.
  std::future<std::vector<ojson>> start_wait(std::vector<std::string> ids) {
    // Shared, because the coroutine goes on using the promise after this function has returned.
    auto p = std::make_shared<std::promise<std::vector<ojson>>>();
    auto fut = p->get_future();
    async::run_on_loop([&, ids, p] {
      // Everything is passed as a parameter, since parameters are kept in the coroutine frame
      // while captures would die with the lambda object at the first suspension. The job is passed
      // by address, so a test must see its future ready before the fixture goes away.
      async::spawn([](ojson* j, std::vector<std::string> ids, std::shared_ptr<std::promise<std::vector<ojson>>> p)
                       -> boost::asio::awaitable<void> {
        try {
          auto w = autofilm::_wait(*j, ids, "cảnh video");
          p->set_value(co_await std::move(w));
        } catch (...) {
          p->set_exception(std::current_exception());
        }
      }(&job, ids, p));
    });
    return fut;
  }
  static inline fs::path base;
  std::string pid;
  ojson job = ojson::object();
};

}  // namespace

TEST_F(AutofilmTasks, InsertAppendsAfterTheLastTask) {
  auto ids = autofilm::_insert(pid, "image", "9:16", {{"a", ojson::array()}, {"b", ojson::array()}, {"c", ojson::array()}});
  ASSERT_EQ(ids.size(), 3u);
  auto rows = db::q("SELECT id, seq, status, message, refs, kind, ratio FROM tasks ORDER BY seq");
  ASSERT_EQ(rows.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i]["id"], ids[i]);
    EXPECT_EQ(rows[i]["seq"], i + 1);
    EXPECT_EQ(rows[i]["status"], "queued");
    EXPECT_EQ(rows[i]["message"], "Chờ chạy");
  }
  // With the last task moved to 7 the next one must get 8; numbering by count would give 4.
  db::x("UPDATE tasks SET seq=7 WHERE id=?", {ids[2]});
  const ojson refs = ojson::array({{{"path", "/c/Lan.png"}, {"role", "character"}, {"label", "Lân"}}});
  auto more = autofilm::_insert(pid, "video", "16:9", {{"x", refs}});
  auto row = *db::one("SELECT seq, refs, kind FROM tasks WHERE id=?", {more[0]});
  EXPECT_EQ(row["seq"], 8);
  EXPECT_EQ(row["kind"], "video");
  // Compares the stored text itself: member order, the space after each separator and unescaped
  // UTF-8 all count.
  EXPECT_EQ(row["refs"], R"([{"path": "/c/Lan.png", "role": "character", "label": "Lân"}])");
}

TEST_F(AutofilmTasks, WaitReRunsFailedTasksTwiceThenFails) {
  auto ids = autofilm::_insert(pid, "video", "9:16", {{"a", ojson::array()}, {"b", ojson::array()}});
  auto fut = start_wait(ids);
  // Seeing "0/2" proves that the wait is running before any status changes under it.
  EXPECT_TRUE(eventually([&] { return progress() == "0/2"; }));
  set(ids[1], "done");
  set(ids[0], "stopped");  // stopped by the user: re-run fresh
  // Nothing in the test sets "queued" again, so seeing it means the wait has re-queued the same
  // row, keeping its id.
  EXPECT_TRUE(eventually([&] { return status(ids[0]) == "queued"; }));
  EXPECT_EQ(progress(), "1/2");
  set(ids[0], "error", "lỗi một");
  EXPECT_TRUE(eventually([&] { return status(ids[0]) == "queued"; }));
  set(ids[0], "error", std::string(200, 'x'));
  // The stop and the first error used up both re-runs, so this third failure ends the wait.
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  try {
    fut.get();
    ADD_FAILURE();
  } catch (const zrstudio::Refusal& e) {
    EXPECT_EQ(api::status_of(e), 400);
    // The count covers failed tasks only, 1 of the 2, and the 200-character task message is cut to
    // 160.
    EXPECT_EQ(std::string(e.what()), "1 cảnh video lỗi sau 2 lần thử: " + std::string(160, 'x'));
  }
  std::vector<std::string> logs;
  for (auto& r : db::logs_since(0, 100)) logs.push_back(r["text"]);
  // One line for each re-run and none for the final failure.
  EXPECT_EQ(logs, (std::vector<std::string>{"[Làm phim] Tạo lại 1 cảnh video bị lỗi", "[Làm phim] Tạo lại 1 cảnh video bị lỗi"}));
}

TEST_F(AutofilmTasks, WaitReturnsRowsInOrderAndNoticesDeletion) {
  auto ids = autofilm::_insert(pid, "image", "9:16", {{"a", ojson::array()}, {"b", ojson::array()}});
  auto fut = start_wait(ids);
  set(ids[1], "done");
  set(ids[0], "done");
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto rows = fut.get();
  ASSERT_EQ(rows.size(), 2u);
  // The second task was marked done first, yet the rows keep the order of the ids given.
  EXPECT_EQ(rows[0]["id"], ids[0]);
  EXPECT_EQ(rows[0]["outputs"], ojson::array());  // decoded
  EXPECT_EQ(progress(), "2/2");

  auto more = autofilm::_insert(pid, "image", "9:16", {{"c", ojson::array()}, {"d", ojson::array()}});
  auto fut2 = start_wait(more);
  db::x("DELETE FROM tasks WHERE id=?", {more[0]});
  ASSERT_EQ(fut2.wait_for(5s), std::future_status::ready);
  try {
    fut2.get();
    ADD_FAILURE();
  } catch (const zrstudio::Refusal& e) {
    // These are image tasks: the words "cảnh video" come from the label start_wait passes, not
    // from the kind of task.
    EXPECT_EQ(std::string(e.what()), "Một số tác vụ cảnh video đã bị xoá — dừng làm phim");
  }
}

TEST_F(AutofilmTasks, CharacterNamesNeverClash) {
  EXPECT_EQ(autofilm::_char_name("Lan", "Chuyến đi"), "Lan");
  const fs::path pic = base / "p.png";
  std::ofstream(pic) << "x";
  characters::create("LAN", {pic.string()});
  // "LAN" blocks "Lan", so names are compared without regard to case, and the film title is added
  // to tell them apart.
  EXPECT_EQ(autofilm::_char_name("Lan", "Chuyến đi"), "Lan (Chuyến đi)");
  characters::create("Lan (Chuyến đi)", {pic.string()});
  EXPECT_EQ(autofilm::_char_name("Lan", "Chuyến đi"), "Lan (Chuyến đi) 2");
  characters::create("lan (chuyến đi) 2", {pic.string()});
  // The lower-case "lan (chuyến đi) 2" takes number 2 as well, so counting goes on to 3.
  EXPECT_EQ(autofilm::_char_name("Lan", "Chuyến đi"), "Lan (Chuyến đi) 3");
  // Of a 40-character title only the first 30 go into the name.
  EXPECT_EQ(autofilm::_char_name("Lan", std::string(40, 'T')), "Lan (" + std::string(30, 'T') + ")");
}
