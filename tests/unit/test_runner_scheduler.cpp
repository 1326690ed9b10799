// Dealing queued tasks over accounts, the dispatch loop, and run control.
#include "test_worker_fake.h"

#include <sqlite3.h>

using namespace wtest;

namespace {

class Scheduler : public RunnerTest {
 protected:
  // account_id of each task, in the order given.
  std::vector<std::string> owners(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (auto& id : ids) out.push_back(col("tasks", id, "account_id"));
    return out;
  }
  std::vector<std::string> statuses(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (auto& id : ids) out.push_back(col("tasks", id, "status"));
    return out;
  }
  void hold() {
    on_loop([&] {
      world->hold = true;
      world->gate->clear();
    });
  }
  void release() {
    on_loop([&] {
      world->hold = false;
      world->gate->set();
    });
  }
  void waiting(int n) {
    ASSERT_TRUE(wait_until([&] { return on_loop([&] { return world->count_prefix("A wait") + world->count_prefix("B wait") + world->count_prefix("C wait"); }) >= n; }));
  }
};

}  // namespace

TEST_F(Scheduler, AccountThreadLimitsPerGroup) {
  account("A", 1, 2, 1);
  auto p = project("P");
  std::vector<std::string> imgs;
  for (int i = 1; i <= 4; ++i) imgs.push_back(task(p, i, "image"));
  auto vid = task(p, 5, "video");
  auto remix = task(p, 6, "remix");
  hold();
  dispatch();
  // A launched row already reads as running on its account before its execution starts.
  {
    auto t = row("tasks", imgs[0]);
    EXPECT_EQ(t["status"], "running");
    EXPECT_EQ(t["progress"], 5);
    EXPECT_EQ(t["message"], "Đang gửi tới Muse");
    EXPECT_EQ(t["account_id"], "A");
  }
  EXPECT_EQ(statuses(imgs), (std::vector<std::string>{"running", "running", "queued", "queued"}));
  // Video and remix share the one video slot.
  EXPECT_EQ(col("tasks", vid, "status"), "running");
  EXPECT_EQ(col("tasks", remix, "status"), "queued");
  EXPECT_EQ(r->active_count(), 3u);
  EXPECT_EQ(on_loop([&] { return r->_load("image", "A"); }), 2);
  EXPECT_EQ(on_loop([&] { return r->_load("remix", "A"); }), 1);
  waiting(3);
  dispatch();  // full: nothing more
  EXPECT_EQ(r->active_count(), 3u);
  release();
  drain();
  EXPECT_EQ(statuses(imgs), (std::vector<std::string>(4, "done")));
  EXPECT_EQ(col("tasks", remix, "status"), "done");
}

TEST_F(Scheduler, ALimitOfZeroClosesTheGroupToTheAccount) {
  // A takes no images, B no videos: each group goes only to the other account, even while the
  // closed account has nothing running at all.
  account("A", 1, 0, 1);
  account("B", 2, 1, 0);
  auto p = project("P");
  auto img1 = task(p, 1, "image");
  auto img2 = task(p, 2, "image");
  auto vid = task(p, 3, "video");
  hold();
  dispatch();
  EXPECT_EQ(owners({img1, vid}), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(col("tasks", img2, "status"), "queued");
  EXPECT_EQ(col("tasks", img2, "account_id"), "<null>");
  release();
  drain();
  EXPECT_EQ(statuses({img1, img2, vid}), (std::vector<std::string>(3, "done")));
  EXPECT_EQ(owners({img1, img2, vid}), (std::vector<std::string>{"B", "B", "A"}));
}

TEST_F(Scheduler, DealingModes) {
  struct Case {
    std::string mode;
    int tasks;
    std::vector<std::string> expect;
    std::int64_t rr;
  } cases[] = {
      {"sequential", 5, {"A", "A", "B", "B", "C"}, 0},
      {"rotate", 3, {"A", "B", "C"}, 3},
      {"", 4, {"A", "B", "C", "A"}, 4},
  };
  for (auto& c : cases) {
    db::x("DELETE FROM tasks");
    db::x("DELETE FROM accounts");
    account("A", 1), account("B", 2), account("C", 3);
    on_loop([&] { r->rr = 0; });
    db::set_setting("account_mode", c.mode);
    auto p = project("P" + c.mode);
    std::vector<std::string> ids;
    for (int i = 1; i <= c.tasks; ++i) ids.push_back(task(p, i));
    hold();
    dispatch();
    EXPECT_EQ(owners(ids), c.expect) << c.mode;
    EXPECT_EQ(on_loop([&] { return r->rr; }), c.rr) << c.mode;
    release();
    drain();
  }
}

TEST_F(Scheduler, OneDealingOrderOverBothGroups) {
  // Projects in the order of their id text, not of their making; within one, by seq, whatever
  // the kinds. Rotation hands out accounts in that one order, so the owners show it.
  account("A", 1), account("B", 2), account("C", 3);
  db::x("INSERT INTO projects (id, name, created_at) VALUES ('p2', 'Made first', 1), ('p1', 'Made second', 2)");
  auto late = task("p2", 1, "image");
  auto v2 = task("p1", 2, "video");
  auto i4 = task("p1", 4, "image");
  auto i1 = task("p1", 1, "image");
  auto r3 = task("p1", 3, "remix");
  hold();
  dispatch();
  EXPECT_EQ(owners({i1, v2, r3, i4, late}), (std::vector<std::string>{"A", "B", "C", "A", "B"}));
  EXPECT_EQ(on_loop([&] { return r->rr; }), 5);
  release();
  drain();
}

TEST_F(Scheduler, AFullGroupHoldsUpOnlyItself) {
  // The account has one slot per group. However long the queue of one full group, a task of the
  // other group behind it still gets its slot in the same pass.
  struct Case {
    std::vector<std::string> kinds;
    std::vector<std::string> expect;
  } cases[] = {
      {{"image", "image", "image", "image", "video"}, {"running", "queued", "queued", "queued", "running"}},
      {{"video", "remix", "video", "image"}, {"running", "queued", "queued", "running"}},
  };
  int n = 0;
  for (auto& c : cases) {
    db::x("DELETE FROM tasks");
    db::x("DELETE FROM accounts");
    account("A", 1, 1, 1);
    auto p = project("P" + std::to_string(++n));
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < c.kinds.size(); ++i) ids.push_back(task(p, static_cast<int>(i) + 1, c.kinds[i]));
    hold();
    dispatch();
    EXPECT_EQ(statuses(ids), c.expect) << c.kinds.front();
    release();
    drain();
    EXPECT_EQ(statuses(ids), std::vector<std::string>(ids.size(), "done"));
  }
}

TEST_F(Scheduler, LaunchesLeaveTheStoreDurabilityAsItWas) {
  // Marking launched rows does not wait for the disk, but every other write still does.
  account("A", 1);
  auto p = project("P");
  auto t = task(p, 1);
  auto level = db::one("PRAGMA synchronous").value()["synchronous"];
  hold();
  dispatch();
  EXPECT_EQ(col("tasks", t, "status"), "running");
  EXPECT_EQ(db::one("PRAGMA synchronous").value()["synchronous"], level);
  release();
  drain();
}

TEST_F(Scheduler, GlobalLimits) {
  account("A", 1), account("B", 2), account("C", 3);
  auto p = project("P");
  std::vector<std::string> ids;
  for (int i = 1; i <= 7; ++i) ids.push_back(task(p, i));
  db::set_setting("max_total_threads", "3");
  hold();
  dispatch();
  dispatch();
  EXPECT_EQ(r->active_count(), 3u);
  release();
  // Over the whole run the cap holds after every pass.
  std::size_t most = 0;
  for (int i = 0; i < 40; ++i) {
    dispatch();
    most = std::max(most, r->active_count());
    wait_idle();
  }
  EXPECT_LE(most, 3u);
  EXPECT_EQ(statuses(ids), std::vector<std::string>(7, "done"));

  // One account at a time: the second account gets nothing while the first is busy.
  db::set_setting("max_total_threads", "");
  db::set_setting("max_parallel_accounts", "1");
  std::vector<std::string> more;
  for (int i = 10; i < 14; ++i) more.push_back(task(p, i));
  hold();
  dispatch();
  auto o = owners(more);
  EXPECT_EQ(std::count(o.begin(), o.end(), "<null>"), 2);
  EXPECT_EQ(o[0], o[1]);
  release();
  drain();
}

TEST_F(Scheduler, BoundTasksWaitForTheirAccountAndConversation) {
  account("A", 1), account("B", 2);
  auto p = project("P");
  auto sent = task(p, 1);
  db::update("tasks", sent, {{"session_id", "conv-old"}, {"account_id", "B"}});
  auto c1 = task(p, 2), c2 = task(p, 3);
  db::update("tasks", c1, {{"cont_session", "conv-x"}, {"account_id", "A"}});
  db::update("tasks", c2, {{"cont_session", "conv-x"}, {"account_id", "A"}});
  auto loose = task(p, 4);
  db::update("tasks", loose, {{"session_id", "conv-y"}});  // a conversation but no account
  // A send from B whose conversation was never recorded: it is looked for at B, and only at B.
  auto unsure = task(p, 5);
  db::update("tasks", unsure, {{"send_at", 1000.0}, {"send_account", "B"}});
  on_loop([&] { world->sessions["B"] = Json::array(); });
  db::x("UPDATE accounts SET enabled=0 WHERE id='B'");
  hold();
  dispatch();
  EXPECT_EQ(statuses({sent, c1, c2, loose, unsure}),
            (std::vector<std::string>{"queued", "running", "queued", "running", "queued"}));
  waiting(2);
  db::x("UPDATE accounts SET enabled=1 WHERE id='B'");
  dispatch();
  EXPECT_EQ(col("tasks", sent, "status"), "running");
  EXPECT_EQ(col("tasks", sent, "account_id"), "B");
  EXPECT_EQ(col("tasks", unsure, "status"), "running");
  EXPECT_EQ(col("tasks", unsure, "account_id"), "B");
  EXPECT_EQ(col("tasks", c2, "status"), "queued");  // its conversation is still in use
  release();
  drain();
  EXPECT_EQ(statuses({sent, c1, c2, loose, unsure}), std::vector<std::string>(5, "done"));
  EXPECT_EQ(col("tasks", c2, "account_id"), "A");
}

TEST_F(Scheduler, QuotaDecidesWhoTakesWork) {
  account("A", 1, 1), account("B", 2, 1);
  db::x("UPDATE accounts SET quota_pct=100 WHERE id='A'");
  auto p = project("P");
  auto t1 = task(p, 1), t2 = task(p, 2), t3 = task(p, 3);
  hold();
  dispatch();
  // B has quota and takes the first; A, out of quota, takes work only while B is full.
  EXPECT_EQ(owners({t1, t2, t3}), (std::vector<std::string>{"B", "A", "<null>"}));
  release();
  drain();

  db::x("UPDATE accounts SET quota_pct=100");
  db::set_setting("video_when_out", "0");
  auto t4 = task(p, 4);
  dispatch();
  wait_idle();
  EXPECT_EQ(col("tasks", t4, "status"), "queued");
  db::set_setting("video_when_out", "1");
  drain();
  EXPECT_EQ(col("tasks", t4, "status"), "done");
}

TEST_F(Scheduler, ChangesToAccountsAndSettingsBetweenPassesDecideTheNextPass) {
  // Each first pass can launch nothing; the change made before the second one lets it launch on
  // A, whether it was made here or by another program on the file.
  struct Case {
    const char* what;
    std::vector<std::string> before, change;
    bool one_running = false;  // an execution of another task already runs
  } cases[] = {
      {"thread limit raised", {"UPDATE accounts SET image_threads=0"}, {"UPDATE accounts SET image_threads=1"}},
      {"account enabled", {"UPDATE accounts SET enabled=0"}, {"UPDATE accounts SET enabled=1"}},
      {"account signed in", {"UPDATE accounts SET status='logged_out'"}, {"UPDATE accounts SET status='ok'"}},
      {"account added",
       {"DELETE FROM accounts"},
       {"INSERT INTO accounts (id, seq, name, enabled, status, created_at) VALUES ('A', 1, 'Acc A', 1, 'ok', 1)"}},
      {"used-up accounts allowed",
       {"UPDATE accounts SET quota_pct=100", "INSERT INTO settings (key, value) VALUES ('video_when_out', '0')"},
       {"UPDATE settings SET value='1' WHERE key='video_when_out'"}},
      {"total cap raised",
       {"INSERT INTO settings (key, value) VALUES ('max_total_threads', '1')"},
       {"UPDATE settings SET value='2' WHERE key='max_total_threads'"},
       true},
  };
  for (bool other_program : {false, true}) {
    for (auto& c : cases) {
      const std::string what = std::string(c.what) + (other_program ? ", by another program" : "");
      db::x("DELETE FROM tasks");
      db::x("DELETE FROM accounts");
      db::x("DELETE FROM settings WHERE key IN ('video_when_out', 'max_total_threads')");
      account("A", 1);
      for (auto& sql : c.before) db::x(sql);
      auto t = task(project("P"), 1);
      if (c.one_running) r->add_active("elsewhere", [] {});
      dispatch();
      EXPECT_EQ(col("tasks", t, "status"), "queued") << what;
      for (auto& sql : c.change) {
        if (!other_program) {
          db::x(sql);
          continue;
        }
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "studio.db").c_str(), &other), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << what;
        sqlite3_close(other);
      }
      hold();
      dispatch();
      EXPECT_EQ(col("tasks", t, "status"), "running") << what;
      EXPECT_EQ(col("tasks", t, "account_id"), "A") << what;
      release();
      r->remove_active("elsewhere");
      drain();
      // A finished task may re-read A's quota and write its row: done before the next case.
      ASSERT_TRUE(wait_until([&] { return r->ops_running("A") == 0; })) << what;
    }
  }
}

TEST_F(Scheduler, NoUsableAccountLeavesEverythingAsItIs) {
  account("A", 1);
  db::x("UPDATE accounts SET status='logged_out'");
  auto p = project("P");
  auto t = task(p, 1);
  r->dispatching = true;
  auto before = logs().size();
  dispatch();
  EXPECT_EQ(col("tasks", t, "status"), "queued");
  EXPECT_TRUE(r->dispatching);
  EXPECT_EQ(logs().size(), before);
}

TEST_F(Scheduler, LoopEndsDispatchingOnceTheQueueIsEmpty) {
  account("A", 1);
  auto p = project("P");
  auto t = task(p, 1);
  r->period = std::chrono::milliseconds(5);
  on_loop([&] { r->start(); });
  r->dispatching = true;
  ASSERT_TRUE(wait_until([&] { return !r->dispatching.load(); }));
  EXPECT_EQ(col("tasks", t, "status"), "done");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(log_count("[HỆ THỐNG] Đã chạy hết hàng chờ."), 1);

  // A pass that keeps failing is written once while the failure lasts.
  db::set_setting("max_total_threads", "abc");
  task(p, 2);
  r->dispatching = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int failures = 0;
  for (auto& l : logs()) failures += l.rfind("[HỆ THỐNG] Lỗi bộ điều phối: ", 0) == 0;
  EXPECT_EQ(failures, 1);
  db::set_setting("max_total_threads", "8");
  ASSERT_TRUE(wait_until([&] { return !r->dispatching.load(); }));
}

// ---------------------------------------------------------------------------------------
// Run control

TEST_F(Scheduler, RunQueuesOnlyWhatMayRun) {
  auto p = project("P");
  auto running = task(p, 1, "image", "running"), queued = task(p, 2, "image", "queued");
  auto done = task(p, 3, "video", "done");
  db::update("tasks", done, {{"outputs", "[\"P/1. a.mp4\"]"}, {"out_no", 1}, {"attempts", 2}});
  EXPECT_EQ(r->run(std::vector<std::string>{running, queued}), 0);
  EXPECT_TRUE(r->dispatching);
  r->dispatching = false;
  EXPECT_EQ(r->run(std::vector<std::string>{done}), 1);
  auto d = row("tasks", done);
  EXPECT_EQ(d["status"], "queued");
  EXPECT_EQ(d["message"], "Chờ chạy");
  EXPECT_EQ(d["attempts"], 0);
  EXPECT_EQ(d["outputs"], "[\"P/1. a.mp4\"]");
  EXPECT_EQ(d["out_no"], 1);
  EXPECT_EQ(r->run(std::vector<std::string>{}), 0);

  auto v = task(p, 4, "video", "idle"), rx = task(p, 5, "remix", "idle"), st = task(p, 6, "video", "stopped");
  auto merged = task(p, 7, "video", "idle");
  db::update("tasks", merged, {{"origin", "merge"}});
  EXPECT_EQ(r->run(std::nullopt, p, {"idle", "stopped"}, std::string("video")), 2);
  EXPECT_EQ(col("tasks", v, "status"), "queued");
  EXPECT_EQ(col("tasks", st, "status"), "queued");
  EXPECT_EQ(col("tasks", rx, "status"), "idle");
  EXPECT_EQ(col("tasks", merged, "status"), "idle");
}

TEST_F(Scheduler, HaltPauseAndStop) {
  account("A", 1, 2);
  auto p = project("P");
  auto r1 = task(p, 1), r2 = task(p, 2);
  hold();
  dispatch();
  waiting(2);
  std::vector<std::string> waitq;
  for (int i = 3; i <= 9; ++i) waitq.push_back(task(p, i));
  r->dispatching = true;
  auto [n, running] = r->halt();
  EXPECT_EQ(n, 7);
  EXPECT_EQ(running, 2);
  EXPECT_FALSE(r->dispatching);
  EXPECT_EQ(log_count("[HỆ THỐNG] Đã dừng: 7 prompt chưa gửi sẽ không chạy, 2 tác vụ đang chạy sẽ chạy nốt."), 1);
  EXPECT_EQ(col("tasks", waitq[0], "message"), "Đã dừng — chưa gửi");

  r->pause();
  EXPECT_EQ(log_count("[HỆ THỐNG] Tạm dừng: không giao tác vụ mới, tác vụ đang chạy vẫn chạy nốt."), 1);

  // Stopping a list that names nothing running changes nothing.
  r->dispatching = true;
  EXPECT_EQ(r->stop(std::vector<std::string>{}), 0);
  EXPECT_EQ(r->stop(std::vector<std::string>{waitq[0]}), 0);
  EXPECT_TRUE(r->dispatching);

  EXPECT_EQ(r->run(std::nullopt, p), 7);
  EXPECT_EQ(r->stop(), 2);
  EXPECT_FALSE(r->dispatching);
  wait_idle();
  EXPECT_EQ(statuses({r1, r2}), (std::vector<std::string>{"stopped", "stopped"}));
  EXPECT_EQ(col("tasks", r1, "message"), "Đã dừng");
  EXPECT_EQ(col("tasks", r1, "session_id"), "<null>");
  EXPECT_EQ(col("tasks", waitq[0], "status"), "idle");
  EXPECT_EQ(col("tasks", waitq[0], "message"), "");
  // Each stopped generation was asked to stop on Muse.
  EXPECT_EQ(on_loop([&] { return world->count_prefix("A cancel sess-"); }), 2);
}
