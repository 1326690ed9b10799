// One task execution from readiness to its recorded outcome.
#include <atomic>
#include <future>
#include <optional>
#include <set>

#include "test_worker_fake.h"
#include "zrstudio/base/files.h"

using namespace wtest;

namespace {

// Fixture for running one task through the runner against a fake Muse. A test queues scripts for
// the coming waits, runs the loop with drain() or with dispatch() and wait_idle(), then compares
// the stored rows, the log lines and the calls the fake world recorded. Scripts are used up in the
// order they were pushed, one per wait, and a wait with no script left succeeds with a default
// result.
class Execution : public RunnerTest {
 protected:
  // The base fixture comes first, since the account and the project are rows in the store it
  // prepares. Their names show up in the expectations as "[Acc A]" and "P/P_001".
  void SetUp() override {
    RunnerTest::SetUp();
    account("A", 1);
    pid = project("P");
  }
  // A failure thrown by the next wait.
  template <class E>
  void wait_throws(E e) {
    // The closure keeps its own copy of the exception, because the script runs long after this
    // call returned. The template keeps the exact type for the runner's catch clauses, and the
    // return type is spelled out because a body that only throws would be deduced as void.
    world->waits.push_back([e]() -> std::vector<Json> { throw e; });
  }
  void wait_returns(std::vector<Json> items) {
    world->waits.push_back([items] { return items; });
  }
  // The hopeless flag decides the road: false lets the runner answer Muse and wait again, true
  // ends the attempt without an answer.
  muse::NoMediaReply text_only(bool hopeless) {
    muse::NoMediaReply e("Muse trả lời nhưng không có file: bạn muốn gì?");
    e.hopeless = hopeless;
    return e;
  }
  std::string pid;
};

}  // namespace

TEST_F(Execution, FinishedTaskSavesEveryFileInOrder) {
  auto id = task(pid, 1, "image");
  // Three files from one task share a base name: the first gets none, the later ones get _2 and
  // _3, and the extension follows the mime type.
  wait_returns({Json{{"path", "/a"}, {"mime", "image/webp"}}, Json{{"path", "/b"}, {"mime", "image/webp"}},
                Json{{"path", "/c"}, {"mime", "image/webp"}}});
  drain();
  auto t = row("tasks", id);
  EXPECT_EQ(t["status"], "done");
  EXPECT_EQ(t["progress"], 100);
  EXPECT_EQ(t["message"], "Hoàn tất");
  // The column holds JSON text, so the comparison covers the separators and the order of the files
  // as well as their names.
  EXPECT_EQ(t["outputs"], "[\"P/P_001.webp\", \"P/P_001_2.webp\", \"P/P_001_3.webp\"]");
  EXPECT_EQ(t["session_id"], "sess-1-abcdefgh");
  EXPECT_EQ(t["last_session"], "sess-1-abcdefgh");
  EXPECT_EQ(t["last_account"], "A");
  EXPECT_EQ(zrstudio::files::read_file(dir / "out" / "P" / "P_001_2.webp"), "bytes of /b");
  // Log lines show only the first eight characters of a conversation id: sess-1-abcdefgh becomes
  // sess-1-a.
  EXPECT_EQ(log_count("[Acc A] Tác vụ #1: đã gửi, chat sess-1-a"), 1);
  EXPECT_EQ(log_count("[Acc A] ✅ Tác vụ #1 xong ảnh: P/P_001.webp, P/P_001_2.webp, P/P_001_3.webp"), 1);
  // Statistics get one record per task carrying the number of files, not one record per file.
  EXPECT_EQ(stats, (std::vector<std::string>{"image 3"}));
  // No reading was ever made: a quiet one follows, and writes no line.
  ASSERT_TRUE(wait_until([&] { return on_loop([&] { return world->saw("A quota"); }); }));
  // The request reaches the fake before its answer is stored, so the column is polled on its own
  // instead of being read right after the call was seen.
  EXPECT_TRUE(wait_until([&] { return col("accounts", "A", "quota_checked_at") != "<null>"; }));
  for (auto& l : logs()) EXPECT_EQ(l.find("Hạn mức"), std::string::npos);
  // The wait got the task's kind, time limit and creation time.
  auto w = on_loop([&] { return world->wait_args.at(0); });
  EXPECT_EQ(w["kind"], "image");
  EXPECT_EQ(w["timeout"], 300.0);
  EXPECT_EQ(w["since_ms"], 1000000);
  // A first wait is not a continuing one. The flag turns true only for a wait that follows an
  // answer to Muse's question.
  EXPECT_EQ(w["continuing"], false);
}

TEST_F(Execution, RecentQuotaReadingIsNotRepeatedAndAccountTurnsOk) {
  // The reading is 60 seconds old by the runner's own clock, which is fresh enough to skip a new
  // one. The account starts in error to show that a finished task resets its status and clears its
  // message.
  db::x("UPDATE accounts SET status='error', status_msg='x', quota_checked_at=?", {r->now() - 60});
  auto id = task(pid, 1, "video");
  // With out_no set, the file is named from that number and the prompt, "4. prompt 1.mp4", instead
  // of from the project name and the task number.
  db::update("tasks", id, {{"out_no", 4}});
  wait_returns({Json{{"path", "/v"}, {"mime", "video/mp4"}}});
  drain();
  EXPECT_EQ(col("tasks", id, "outputs"), "[\"P/4. prompt 1.mp4\"]");
  EXPECT_EQ(col("accounts", "A", "status"), "ok");
  EXPECT_EQ(col("accounts", "A", "status_msg"), "");
  EXPECT_FALSE(on_loop([&] { return world->saw("A quota"); }));
  EXPECT_EQ(stats, (std::vector<std::string>{"video 1"}));
}

TEST_F(Execution, RetryThenError) {
  auto id = task(pid, 1, "image");
  wait_throws(muse::GenerationError("Quá 5 giây chưa có kết quả"));
  wait_throws(muse::GenerationError("Quá 5 giây chưa có kết quả"));
  // One dispatch followed by wait_idle() runs a single attempt, so the row can be read between the
  // failure and its retry. drain() would run on to the final outcome.
  dispatch();
  wait_idle();
  auto t = row("tasks", id);
  EXPECT_EQ(t["status"], "queued");
  EXPECT_EQ(t["message"], "Thử lại lần 1: Quá 5 giây chưa có kết quả");
  // The counter holds failed attempts. With one retry allowed it reads 1 while the task is queued
  // again and 2 once the retry has failed too.
  EXPECT_EQ(t["attempts"], 1);
  // The conversation is dropped before a retry, because a row that still names one would be
  // followed instead of sent again.
  EXPECT_TRUE(t["session_id"].is_null());
  EXPECT_EQ(log_count("[Acc A] Tác vụ #1 lỗi, thử lại (1/1): Quá 5 giây chưa có kết quả"), 1);
  drain();
  t = row("tasks", id);
  EXPECT_EQ(t["status"], "error");
  EXPECT_EQ(t["message"], "Quá 5 giây chưa có kết quả");
  EXPECT_EQ(t["attempts"], 2);
  EXPECT_EQ(t["session_id"], "sess-2-abcdefgh");  // kept on a final failure
  EXPECT_EQ(log_count("[Acc A] ❌ Tác vụ #1 lỗi: Quá 5 giây chưa có kết quả"), 1);
  EXPECT_EQ(on_loop([&] { return world->count_prefix("A submit"); }), 2);
}

TEST_F(Execution, FailureTextsAreCutWhereStored) {
  // An empty setting gives no retries here: each case below ends in error with attempts at 1.
  db::set_setting("max_retries", "");
  // A GenerationError is stored as its bare text, cut from 600 to 500 characters. Other exceptions
  // carry their kind in front, as in "Exception: bad", and an empty text leaves the kind alone.
  struct Case {
    std::function<void()> script;
    std::string message;
  } cases[] = {
      {[&] { wait_throws(muse::GenerationError(std::string(600, 'x'))); }, std::string(500, 'x')},
      {[&] { wait_throws(std::runtime_error("")); }, "RuntimeError"},
      {[&] { wait_throws(std::logic_error("bad")); }, "Exception: bad"},
  };
  int seq = 0;
  for (auto& c : cases) {
    auto id = task(pid, ++seq);
    c.script();
    drain();
    EXPECT_EQ(col("tasks", id, "status"), "error");
    EXPECT_EQ(col("tasks", id, "message"), c.message);
    EXPECT_EQ(col("tasks", id, "attempts"), "1");
  }
  // A time-out setting that is not a number fails the attempt with the kind of the failure.
  db::set_setting("image_timeout", "soon");
  auto id = task(pid, ++seq);
  drain();
  EXPECT_EQ(col("tasks", id, "message"), "ValueError: could not convert string to float: 'soon'");
  // A retry message keeps 200 characters, the log line the whole text.
  db::set_setting("image_timeout", "300");
  db::set_setting("max_retries", "1");
  // This is the fifth task: three from the table, one for the bad time-out and this one, hence
  // "#5" in the log line below.
  id = task(pid, ++seq);
  wait_throws(muse::GenerationError(std::string(250, 'y')));
  dispatch();
  wait_idle();
  EXPECT_EQ(col("tasks", id, "message"), "Thử lại lần 1: " + std::string(200, 'y'));
  EXPECT_EQ(log_count("[Acc A] Tác vụ #5 lỗi, thử lại (1/1): " + std::string(250, 'y')), 1);
}

TEST_F(Execution, ClarifyingQuestionsAreAnsweredTwice) {
  // Without retries, an attempt that runs out of answers shows as an error at once instead of
  // going back to the queue.
  db::set_setting("max_retries", "0");
  auto ok = task(pid, 1, "video");
  wait_throws(text_only(false));
  wait_throws(text_only(false));
  wait_returns({Json{{"path", "/v"}, {"mime", "video/mp4"}}});
  // These keys stand for files already in the conversation when the runner answers. They are
  // stored in cont_skip and handed to the next wait as "skip", so that an earlier file is not
  // taken for the new result.
  world->media = {"x.mp4|5", "y.mp4|6"};
  drain();
  EXPECT_EQ(col("tasks", ok, "status"), "done");
  EXPECT_EQ(on_loop([&] { return world->count_prefix("A say sess-1-abcdefgh Được, hãy làm video đi."); }), 2);
  EXPECT_EQ(log_count("[Acc A] Tác vụ #1: Muse chưa làm video mà hỏi lại → đã trả lời \"Được, hãy làm\" (lần 2/2)"), 1);
  EXPECT_EQ(col("tasks", ok, "cont_skip"), "[\"x.mp4|5\", \"y.mp4|6\"]");
  auto later = on_loop([&] { return world->wait_args.back(); });
  EXPECT_EQ(later["continuing"], true);
  EXPECT_EQ(later["skip"], Json::parse("[\"x.mp4|5\", \"y.mp4|6\"]"));

  // A third text-only reply ends the attempt; a hopeless one ends it at once.
  auto three = task(pid, 2, "image");
  // Two of the three replies use up the two answers allowed, and the third ends the attempt with
  // its own text as the message.
  for (int i = 0; i < 3; ++i) wait_throws(text_only(false));
  drain();
  EXPECT_EQ(col("tasks", three, "status"), "error");
  EXPECT_EQ(col("tasks", three, "message"), "Muse trả lời nhưng không có file: bạn muốn gì?");
  auto hopeless = task(pid, 3, "image");
  wait_throws(text_only(true));
  // The fake's record grows over the whole test, so the count is taken before the run and must be
  // unchanged after it.
  int says = on_loop([&] { return world->count_prefix("A say"); });
  drain();
  EXPECT_EQ(col("tasks", hopeless, "status"), "error");
  EXPECT_EQ(col("tasks", hopeless, "cont_skip"), "<null>");
  EXPECT_EQ(on_loop([&] { return world->count_prefix("A say"); }), says);
}

TEST_F(Execution, FollowAndContinueRoads) {
  account("B", 2);
  auto follow = task(pid, 1, "image");
  // A row that already names a conversation is followed without a send. The marker "x" shows that
  // following leaves last_session alone.
  db::update("tasks", follow, {{"session_id", "oldsession99"}, {"account_id", "A"}, {"last_session", "x"}});
  auto cont = task(pid, 2, "image");
  // cont_session without session_id means a new prompt sent into an existing conversation, so this
  // task does submit, and from the account it is tied to.
  db::update("tasks", cont, {{"cont_session", "conv-7"}, {"account_id", "B"}});
  drain();
  EXPECT_EQ(log_count("[Acc A] Theo dõi tiếp tác vụ #1 (chat oldsessi)"), 1);
  EXPECT_EQ(col("tasks", follow, "last_session"), "x");
  EXPECT_EQ(col("tasks", follow, "status"), "done");
  EXPECT_EQ(on_loop([&] { return world->count_prefix("A submit"); }), 0);
  EXPECT_TRUE(on_loop([&] { return world->saw("B submit image prompt 2 into conv-7 refs 0"); }));
  // Files the continued conversation already held are noted for skipping, or an old picture could
  // pass as this task's result.
  EXPECT_EQ(col("tasks", cont, "cont_skip"), "[\"old.png|10\"]");
  EXPECT_EQ(col("tasks", cont, "account_id"), "B");
}

TEST_F(Execution, LostSignIn) {
  account("B", 2);
  db::set_setting("account_mode", "sequential");
  auto fresh = task(pid, 1);
  // The sign-in fails while the account is being made ready, before the prompt is sent. Nothing
  // exists at Muse yet, so the task loses its account, counts no attempt and may go to B.
  world->ready_fail["A"] = [] { throw muse::NotLoggedIn("Phiên đăng nhập Muse đã hết"); };
  dispatch();
  wait_idle();
  auto t = row("tasks", fresh);
  EXPECT_EQ(t["status"], "queued");
  EXPECT_EQ(t["message"], "Chờ tài khoản khác");
  EXPECT_TRUE(t["account_id"].is_null());
  EXPECT_EQ(t["attempts"], 0);
  EXPECT_EQ(col("accounts", "A", "status"), "logged_out");
  EXPECT_EQ(col("accounts", "A", "status_msg"), "Phiên đăng nhập Muse đã hết");
  EXPECT_EQ(log_count("[Acc A] ⚠ Phiên đăng nhập Muse đã hết. Tác vụ #1 trả về hàng chờ."), 1);
  drain();
  EXPECT_EQ(col("tasks", fresh, "status"), "done");
  EXPECT_EQ(col("tasks", fresh, "account_id"), "B");

  // Signed out after the prompt was sent: the conversation is B's, so the task waits for B.
  auto sent = task(pid, 2);
  world->waits.push_back([]() -> std::vector<Json> { throw muse::NotLoggedIn("Tài khoản chưa đăng nhập Muse"); });
  dispatch();
  wait_idle();
  t = row("tasks", sent);
  EXPECT_EQ(t["status"], "queued");
  EXPECT_EQ(t["message"], "Chờ Acc B đăng nhập lại");
  EXPECT_EQ(t["account_id"], "B");
  // Keeping both the account and the conversation is what lets the later run follow the chat
  // instead of sending the prompt a second time.
  EXPECT_FALSE(t["session_id"].is_null());
  // Both accounts become usable again, so the task landing on B below shows that it is tied to B
  // and not merely left with one choice.
  db::x("UPDATE accounts SET status='ok'");
  world->ready_fail.clear();
  drain();
  EXPECT_EQ(col("tasks", sent, "status"), "done");
  EXPECT_EQ(col("tasks", sent, "account_id"), "B");
}

TEST_F(Execution, CancellationMarksStoppedOrKeepsRunningAtExit) {
  // Stopped before its first step: no cancel request, row stopped.
  auto early = task(pid, 1);
  // Dispatch and stop share one job on the loop. The new execution cannot take its first step
  // between them, which makes "stopped before it began" certain rather than a matter of timing.
  auto n = on_loop([&] {
    r->_dispatch();
    return r->stop(std::vector<std::string>{early});
  });
  EXPECT_EQ(n, 1);
  wait_idle();
  EXPECT_EQ(col("tasks", early, "status"), "stopped");
  EXPECT_EQ(on_loop([&] { return world->count_prefix("A cancel"); }), 0);

  // Stopped twice while it waits: one cancel request, and the row still leaves "running".
  auto twice = task(pid, 2);
  // Holding the waits behind a cleared gate keeps an execution parked inside its wait for as long
  // as the test needs.
  on_loop([&] {
    world->hold = true;
    world->gate->clear();
  });
  dispatch();
  ASSERT_TRUE(wait_until([&] { return on_loop([&] { return world->count_prefix("A wait"); }) == 1; }));
  EXPECT_EQ(r->stop(std::vector<std::string>{twice}), 1);
  // The second stop must arrive while the first is still being carried out, so the test first
  // waits until the cancel request has gone out.
  ASSERT_TRUE(wait_until([&] { return on_loop([&] { return world->count_prefix("A cancel"); }) == 1; }));
  r->stop(std::vector<std::string>{twice});
  wait_idle();
  auto t = row("tasks", twice);
  EXPECT_EQ(t["status"], "stopped");
  EXPECT_EQ(t["message"], "Đã dừng");
  EXPECT_EQ(t["progress"], 0);
  // A stopped task forgets its conversation, so running it again starts with a new send.
  EXPECT_TRUE(t["session_id"].is_null());
  EXPECT_TRUE(on_loop([&] { return world->saw("A cancel sess-1-abcdefgh"); }));

  // At exit the rows stay running with their conversation, and every client is closed.
  auto a = task(pid, 3), b = task(pid, 4);
  dispatch();
  // The count covers the whole test: one wait from the task stopped twice plus one from each of
  // these two. The task stopped early never reached a wait.
  ASSERT_TRUE(wait_until([&] { return on_loop([&] { return world->count_prefix("A wait"); }) == 3; }));
  async::run_on_loop([&]() -> awaitable<void> { co_await r->shutdown(); });
  wait_idle();
  EXPECT_EQ(col("tasks", a, "status"), "running");
  EXPECT_EQ(col("tasks", b, "status"), "running");
  EXPECT_NE(col("tasks", a, "session_id"), "<null>");
  // Still the single request from the earlier stop. Shutting down does not cancel at Muse, so the
  // work there goes on and can be followed at the next start.
  EXPECT_EQ(on_loop([&] { return world->count_prefix("A cancel"); }), 1);
  EXPECT_TRUE(on_loop([&] { return world->saw("A close"); }));
}

TEST_F(Execution, BookkeepingFailureAfterDoneLeavesTheTaskDone) {
  // The statistics hook throws once the result is already saved. If that counted as a failed
  // attempt, the task would be queued and its prompt sent again, so attempts must stay 0 with one
  // submit.
  zrstudio::worker::set_stats_record([](const std::string&, std::int64_t) { throw std::runtime_error("counts unavailable"); });
  auto id = task(pid, 1, "image");
  drain();
  auto t = row("tasks", id);
  EXPECT_EQ(t["status"], "done");
  EXPECT_EQ(t["attempts"], 0);
  EXPECT_EQ(on_loop([&] { return world->count_prefix("A submit"); }), 1);
}

TEST_F(Execution, StoppedBeforeItsFirstStepOnTheFollowRoadForgetsTheConversation) {
  // A task that follows a conversation already at Muse, stopped before its execution began.
  auto id = task(pid, 1);
  // The row names a conversation before any step has run, so unlike a fresh task this stop has
  // something to cancel at Muse.
  db::update("tasks", id, {{"session_id", "sess-old-abcdefgh"}, {"account_id", "A"}});
  auto n = on_loop([&] {
    r->_dispatch();
    return r->stop(std::vector<std::string>{id});
  });
  EXPECT_EQ(n, 1);
  wait_idle();
  // The cancel request may still be on its way when the runner turns idle, so it is polled for.
  ASSERT_TRUE(wait_until([&] { return on_loop([&] { return world->saw("A cancel sess-old-abcdefgh"); }); }));
  auto t = row("tasks", id);
  EXPECT_EQ(t["status"], "stopped");
  EXPECT_EQ(t["message"], "Đã dừng");
  EXPECT_TRUE(t["session_id"].is_null());
  // Run again, it sends its prompt anew instead of following the old conversation.
  r->run(std::vector<std::string>{id});
  drain();
  EXPECT_EQ(col("tasks", id, "status"), "done");
  EXPECT_EQ(on_loop([&] { return world->count_prefix("A submit"); }), 1);
  EXPECT_FALSE(on_loop([&] { return world->saw("A wait sess-old-abcdefgh image"); }));
}

TEST_F(Execution, AFailingStoreWriteAtTheEndStillTakesTheRowOutOfRunning) {
  // Scaling the loop's sleeps to a thousandth keeps the pauses between repeated writes from
  // slowing the test. The scale is set through a free function and outlasts the test unless put
  // back.
  async::set_time_scale(0.001);
  // The store refuses the retry row the failure branch writes, every time.
  db::x("CREATE TRIGGER refuse_retry BEFORE UPDATE OF status ON tasks "
        "WHEN NEW.status='queued' AND NEW.message LIKE 'Thử lại%' "
        "BEGIN SELECT RAISE(ABORT, 'database is locked'); END");
  auto id = task(pid, 1, "image");
  wait_throws(muse::GenerationError("Quá 5 giây chưa có kết quả"));
  dispatch();
  wait_idle();
  async::set_time_scale(1.0);
  auto t = row("tasks", id);
  // The trigger matches only a queued row whose message begins with the retry text. A write with
  // status "error" therefore gets through, and its message carries the store's refusal.
  EXPECT_EQ(t["status"], "error");
  EXPECT_NE(t["message"].get<std::string>().find("database is locked"), std::string::npos) << t["message"];
  EXPECT_EQ(t["progress"], 0);
}

TEST_F(Execution, SavingAResultLeavesTheLoopFree) {
  // Another thread holds the store while the result is saved: the save waits for it, and the
  // loop must go on serving everything else meanwhile.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  std::thread holder;
  // This hook runs between the arrival of the file and its saving. It starts a thread that takes
  // the store's lock, then sleeps in short steps until the lock is really held, so the save cannot
  // slip in first. Sleeping by co_await leaves the loop free during that time.
  world->after_download = [&]() -> awaitable<void> {
    holder = std::thread([&] {
      auto lk = db::lock();
      holding = true;
      released.wait();
    });
    while (!holding) co_await async::sleep_for(std::chrono::milliseconds(1));
  };
  auto id = task(pid, 1, "image");
  dispatch();
  ASSERT_TRUE(wait_until([&] { return holding.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the execution reaches the save
  // An empty job serves as a probe: if the save blocked the loop's thread, the job could not run
  // and its future would not be ready within three seconds.
  auto fut = async::post_to_loop([] {});
  const bool free = fut.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  // The lock is released and the thread joined before the result is judged. The save can then
  // finish in either case, and no joinable std::thread is left to be destroyed, which would end
  // the process.
  release.set_value();
  holder.join();
  EXPECT_TRUE(free) << "the loop was held by the save";
  wait_idle();
  EXPECT_EQ(col("tasks", id, "status"), "done");
  EXPECT_EQ(col("tasks", id, "outputs"), "[\"P/P_001.png\"]");
}

TEST_F(Execution, TheTimeLimitCountsFromTheSendAcrossRestarts) {
  // The clock stands still at 10000, so elapsed is exactly 10000 minus wait_since: 9960 gives 40
  // and 9000 gives 1000. The latter is past the limit of 300, yet the task is still waited for and
  // finishes. It is atomic because the loop's thread reads it.
  std::atomic<double> clock{10000};
  r->clock = [&] { return clock.load(); };
  struct Case {
    std::string name;
    bool sent_before;                 // the row already names its conversation (a restart)
    std::optional<double> wait_since;  // as stored before this execution
    bool muse_asks;                   // the first wait ends with a question Muse asks
    double elapsed;                   // handed to the (last) wait
    double stored;                    // wait_since once the task is done
  } cases[] = {
      {"a new send starts the clock", false, std::nullopt, false, 0, 10000},
      {"followed 40 s after its send", true, 9960, false, 40, 9960},
      {"followed long after its limit", true, 9000, false, 1000, 9000},
      {"followed, no send time kept by an older row: the clock starts now", true, std::nullopt, false, 0, 10000},
      {"an answer to Muse's question starts the clock again", true, 9960, true, 0, 10000},
  };
  int seq = 0;
  for (const auto& cs : cases) {
    auto id = task(pid, ++seq, "image");
    if (cs.sent_before) db::update("tasks", id, {{"session_id", "sess-old-" + std::to_string(seq)}, {"account_id", "A"}});
    // Without a value the column stays null, which is the state of a row that kept no send time.
    if (cs.wait_since) db::update("tasks", id, {{"wait_since", *cs.wait_since}});
    if (cs.muse_asks) wait_throws(text_only(false));
    // wait_args collects the waits of all cases, so each case counts from where the previous one
    // ended.
    const std::size_t waits_before = on_loop([&] { return world->wait_args.size(); });
    drain();
    EXPECT_EQ(col("tasks", id, "status"), "done") << cs.name;
    auto waits = on_loop([&] { return world->wait_args; });
    ASSERT_EQ(waits.size(), waits_before + (cs.muse_asks ? 2 : 1)) << cs.name;
    EXPECT_EQ(waits.back()["elapsed"], cs.elapsed) << cs.name;
    EXPECT_EQ(waits.back()["timeout"], 300.0) << cs.name;
    // The first wait still counts from the earlier send, 10000 - 9960 = 40. Only the answer moves
    // the start to now, so the second wait gets 0.
    if (cs.muse_asks) EXPECT_EQ(waits[waits_before]["elapsed"], 40.0) << cs.name;
    EXPECT_EQ(row("tasks", id)["wait_since"], cs.stored) << cs.name;
  }
  // Of the five cases only the first sends a prompt; the other four follow a conversation their
  // row already names.
  EXPECT_EQ(on_loop([&] { return world->submits; }), 1);
}

// The program ends (killed, or quit) while the second of two result files is on its way; at the
// next start the task follows its conversation, keeps the first file and fetches only the second,
// under the name it would have had.
TEST_F(Execution, AResultSavedBeforeARestartIsKeptAndOnlyTheRestIsFetched) {
  // Path and size together make the key by which a saved file is known again: /a with 5 bytes
  // becomes "/a|5".
  const std::vector<Json> two = {Json{{"path", "/a"}, {"bytes", 5}, {"kind", "image"}, {"mime", "image/png"}},
                                 Json{{"path", "/b"}, {"bytes", 6}, {"kind", "image"}, {"mime", "image/png"}}};
  auto id = task(pid, 4, "image");
  wait_returns(two);
  std::atomic<bool> at_second{false};
  world->after_download = [&]() -> awaitable<void> {
    // The hook runs after each download. Parking it at the second one leaves the first file saved
    // and recorded while the second has arrived but is not yet saved.
    if (world->count_prefix("A download") == 2) {
      at_second = true;
      co_await world->gate->wait();  // never set before the program ends
    }
  };
  dispatch();
  ASSERT_TRUE(wait_until([&] { return at_second.load(); }));
  // The first file is on disk and recorded on the task before the second one has come.
  EXPECT_TRUE(fs::is_regular_file(dir / "out" / "P" / "P_004.png"));
  EXPECT_EQ(col("tasks", id, "saved_files"), "[{\"key\": \"/a|5\", \"path\": \"P/P_004.png\"}]");
  async::run_on_loop([&]() -> awaitable<void> { co_await r->shutdown(); });
  wait_idle();
  ASSERT_EQ(col("tasks", id, "status"), "running");

  // The next start: the store's repair queues the task again, a new runner takes it up.
  async::run_on_loop([&]() -> awaitable<void> { co_await r->end_dispatch_loop(); });
  // The new runner needs the same client factory to reach this fake world, so it is taken out
  // before the old runner is destroyed. The dispatch loop has ended by then, so no coroutine goes
  // on using the old object.
  auto factory = r->client_factory;
  on_loop([&] { r.reset(); });
  db::init(dir / "studio.db");
  ASSERT_EQ(col("tasks", id, "status"), "queued");
  r = std::make_unique<worker::Runner>();
  r->client_factory = factory;
  // The hook would park the second download again, so it is removed before the new run.
  world->after_download = nullptr;
  // Muse reports the full list again. The first entry is skipped by its recorded key and the
  // second is downloaded.
  wait_returns(two);
  drain();

  auto t = row("tasks", id);
  ASSERT_EQ(t["status"], "done") << t["message"];
  EXPECT_EQ(t["outputs"], "[\"P/P_004.png\", \"P/P_004_2.png\"]");
  // Once outputs holds the final list, the interim record is cleared.
  EXPECT_TRUE(t["saved_files"].is_null());
  EXPECT_EQ(on_loop([&] { return world->submits; }), 1);
  EXPECT_EQ(on_loop([&] { return world->count_prefix("A download /a"); }), 1);
  // One download was cut off by the shutdown and one was made after it; /a was fetched only before
  // it.
  EXPECT_EQ(on_loop([&] { return world->count_prefix("A download /b"); }), 2);
  // Nothing else in the folder: no second copy of the first file, no file named by no task.
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(dir / "out" / "P")) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"P_004.png", "P_004_2.png"}));
  EXPECT_EQ(zrstudio::files::read_file(dir / "out" / "P" / "P_004_2.png"), "bytes of /b");
  EXPECT_EQ(log_count("[Acc A] ✅ Tác vụ #4 xong ảnh: P/P_004.png, P/P_004_2.png"), 1);
  // The count includes the file saved before the restart.
  EXPECT_EQ(stats, (std::vector<std::string>{"image 2"}));
}

TEST_F(Execution, ARecordedResultThatIsGoneIsFetchedAgainUnderItsOwnName) {
  // Recorded before a restart, then removed (or the output folder changed): fetched again, and
  // a record that cannot be read counts as none.
  for (const std::string stored : {"[{\"key\": \"/a|5\", \"path\": \"P/P_001.png\"}]", "{not json"}) {
    // Removing the output folder makes the recorded file missing in the first round. It also frees
    // the name P_001.png, so both rounds can expect the same output.
    fs::remove_all(dir / "out");
    auto id = task(pid, 1, "image");
    db::x("UPDATE tasks SET session_id='sess-old', account_id='A', saved_files=? WHERE id=?", {stored, id});
    wait_returns({Json{{"path", "/a"}, {"bytes", 5}, {"kind", "image"}, {"mime", "image/png"}}});
    drain();
    EXPECT_EQ(col("tasks", id, "status"), "done") << stored;
    EXPECT_EQ(col("tasks", id, "outputs"), "[\"P/P_001.png\"]") << stored;
    EXPECT_EQ(zrstudio::files::read_file(dir / "out" / "P" / "P_001.png"), "bytes of /a") << stored;
    db::x("DELETE FROM tasks WHERE id=?", {id});
  }
  EXPECT_EQ(on_loop([&] { return world->count_prefix("A download /a"); }), 2);
}

TEST_F(Execution, AFileWrittenJustBeforeTheProgramEndedIsTakenAsTheTasksOwn) {
  // The program ended after a result was written and before it was recorded. Taken up again,
  // the task finds its own bytes under the name it would have had and keeps that file; a file
  // of other bytes there is someone else's and is left alone. A new send never takes a file.
  struct Case {
    std::string name;
    bool followed;
    std::map<std::string, std::string> before;  // file name -> bytes, in the project folder
    // When the plain name is taken by other bytes, the next name tried adds _lan2: P_001.png, then
    // P_001_lan2.png. The same check for the task's own bytes applies at each name.
    std::string output;
    std::set<std::string> after;
  } cases[] = {
      {"its own bytes under its name", true, {{"P_001.png", "bytes of /a"}}, "P/P_001.png", {"P_001.png"}},
      {"other bytes under its name", true, {{"P_001.png", "someone else"}}, "P/P_001_lan2.png",
       {"P_001.png", "P_001_lan2.png"}},
      {"its own bytes under the next free name", true, {{"P_001.png", "someone else"}, {"P_001_lan2.png", "bytes of /a"}},
       "P/P_001_lan2.png", {"P_001.png", "P_001_lan2.png"}},
      {"a new send", false, {{"P_001.png", "bytes of /a"}}, "P/P_001_lan2.png", {"P_001.png", "P_001_lan2.png"}},
  };
  for (const auto& cs : cases) {
    fs::remove_all(dir / "out");
    fs::create_directories(dir / "out" / "P");
    for (const auto& [n, b] : cs.before) zrstudio::files::atomic_write(dir / "out" / "P" / n, b);
    auto id = task(pid, 1, "image");
    // Only a task that follows a conversation may have written a file before the restart, so only
    // then is a file with matching bytes taken over.
    if (cs.followed) db::update("tasks", id, {{"session_id", "sess-old"}, {"account_id", "A"}});
    // The size is real here: "bytes of /a" has 11 characters, so it agrees with the file already
    // on disk, while "someone else" has 12.
    wait_returns({Json{{"path", "/a"}, {"bytes", 11}, {"kind", "image"}, {"mime", "image/png"}}});
    drain();
    EXPECT_EQ(col("tasks", id, "outputs"), "[\"" + cs.output + "\"]") << cs.name;
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(dir / "out" / "P")) names.insert(e.path().filename().string());
    EXPECT_EQ(names, cs.after) << cs.name;
    // Files present beforehand must keep their bytes in every case, whether they were taken over
    // or left alone.
    for (const auto& [n, b] : cs.before) EXPECT_EQ(zrstudio::files::read_file(dir / "out" / "P" / n), b) << cs.name;
    db::x("DELETE FROM tasks WHERE id=?", {id});
  }
}

namespace {

// Wall-clock seconds with a fraction, the unit of send_at. Times in Muse's lists and histories are
// milliseconds, so the tests multiply by 1000.
double now_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Json conv(const std::string& id, double updated_ms) {
  return Json{{"id", id}, {"status", "idle"}, {"title", "t"}, {"updatedAt", updated_ms}};
}

// A conversation's history whose first message is `text`.
Json opened_by(const std::string& text, double at_ms) {
  return Json{{"id", "h"}, {"status", "idle"},
              {"events", Json::array({Json{{"id", "e1"}, {"type", "user"}, {"text", text}, {"at", at_ms}},
                                      Json{{"id", "e2"}, {"type", "text"}, {"text", "Đây"}, {"at", at_ms + 10}}})}};
}

// Covers a send whose outcome is unknown: the row carries send_at and send_account but no
// conversation. The runner then searches the account's conversations at Muse and sends again only
// if none of them opens with this task's message.
class UnrecordedSend : public Execution {
 protected:
  void TearDown() override {
    // Restoring the scale here also covers a test that an ASSERT ended early.
    async::set_time_scale(1.0);
    Execution::TearDown();
  }
  // A task of account A whose send began at `at` and whose conversation was never recorded.
  std::string unsettled(int seq, const std::string& prompt, double at) {
    auto id = task(pid, seq, "image", "queued", prompt);
    // These two columns are the mark of a send that began. account_id ties the task to A, the one
    // account whose conversation list can show whether the prompt arrived.
    db::update("tasks", id, {{"account_id", "A"}, {"send_at", at}, {"send_account", "A"}});
    return id;
  }
  int submits() {
    return on_loop([&] { return world->count_prefix("A submit"); });
  }
};

}  // namespace

TEST_F(UnrecordedSend, IsFollowedWhenMuseHasItAndSentAnewOnlyWhenMuseDoesNot) {
  const std::string prompt = "Một con mèo";
  // The expected opening is built with the runner's own message function, so the comparison is
  // with the full text that would be sent and not the bare prompt.
  const std::string text = muse::build_message("image", prompt, "9:16");
  struct Case {
    const char* what;
    Json list;
    Json history;
    bool followed;
  };
  // All cases share this send time. A conversation updated 500 ms after it may be the task's,
  // while one updated 600000 ms, ten minutes, before it cannot be.
  const double t0 = now_s();
  const std::vector<Case> cases = {
      {"opened by the task's message since the send began", Json::array({conv("c-hit", t0 * 1000 + 500)}),
       opened_by(text, t0 * 1000 + 400), true},
      // c-hit is the first task's conversation now.
      {"another task's conversation", Json::array({conv("c-hit", t0 * 1000 + 500)}), opened_by(text, t0 * 1000 + 400),
       false},
      {"last updated long before the send", Json::array({conv("c-old", t0 * 1000 - 600000)}),
       opened_by(text, t0 * 1000 - 600000), false},
      {"opened by another message", Json::array({conv("c-other", t0 * 1000 + 500)}),
       opened_by(muse::build_message("image", "Một con chó", "9:16"), t0 * 1000 + 400), false},
      {"nothing at Muse", Json::array(), Json(), false},
  };
  int seq = 0;
  for (const auto& c : cases) {
    // Earlier rows stay in the store on purpose: the second case relies on the first task still
    // owning c-hit.
    auto id = unsettled(++seq, prompt, t0);
    const int before = submits();
    on_loop([&] {
      world->sessions["A"] = c.list;
      if (!c.list.empty()) world->histories[c.list[0]["id"].get<std::string>()] = c.history;
    });
    drain();
    auto t = row("tasks", id);
    EXPECT_EQ(t["status"], "done") << c.what;
    EXPECT_TRUE(t["send_at"].is_null()) << c.what;
    EXPECT_TRUE(t["send_account"].is_null()) << c.what;
    // Looking for the conversation is not an attempt, so it uses up no retry even when the prompt
    // has to be sent anew.
    EXPECT_EQ(t["attempts"], 0) << c.what;
    EXPECT_EQ(submits() - before, c.followed ? 0 : 1) << c.what;
    if (c.followed) {
      EXPECT_EQ(t["session_id"], "c-hit") << c.what;
      EXPECT_EQ(t["last_session"], "c-hit") << c.what;
      EXPECT_TRUE(on_loop([&] { return world->saw("A wait c-hit image"); })) << c.what;
    } else {
      // The fresh send must give a conversation of its own. With an empty list the comparison is
      // with null, which checks that one was recorded at all.
      EXPECT_NE(t["session_id"], c.list.empty() ? Json() : c.list[0]["id"]) << c.what;
    }
  }
  EXPECT_EQ(log_count("[Acc A] Tác vụ #1: Muse đã nhận prompt gửi dở (chat c-hit) → theo dõi tiếp, không gửi lại"), 1);
  EXPECT_EQ(log_count("[Acc A] Tác vụ #2: Muse chưa nhận prompt gửi dở → gửi lại"), 1);
}

TEST_F(UnrecordedSend, TwoTasksOfOnePromptNeverTakeTheSameConversation) {
  const std::string prompt = "Hai con mèo";
  const std::string text = muse::build_message("image", prompt, "9:16");
  const double t0 = now_s();
  auto a = unsettled(1, prompt, t0), b = unsettled(2, prompt, t0);
  on_loop([&] {
    // Both conversations open with the same text after the same send time, so either fits either
    // task. Only the rule that a conversation belongs to one task keeps them apart.
    world->sessions["A"] = Json::array({conv("c-2", t0 * 1000 + 900), conv("c-1", t0 * 1000 + 800)});
    world->histories["c-1"] = opened_by(text, t0 * 1000 + 100);
    world->histories["c-2"] = opened_by(text, t0 * 1000 + 200);
  });
  drain();
  EXPECT_EQ(col("tasks", a, "status"), "done");
  EXPECT_EQ(col("tasks", b, "status"), "done");
  // Which task gets which is left open. A shared conversation would shrink the set to one entry
  // and fail the comparison.
  std::set<std::string> taken = {col("tasks", a, "session_id"), col("tasks", b, "session_id")};
  EXPECT_EQ(taken, (std::set<std::string>{"c-1", "c-2"}));
  EXPECT_EQ(submits(), 0);
}

TEST_F(UnrecordedSend, WaitsWhileTheAccountCannotBeReadAndIsNeverSentMeanwhile) {
  async::set_time_scale(0.001);
  const std::string prompt = "Con cáo";
  const double t0 = now_s();
  auto id = unsettled(1, prompt, t0);
  auto failures = std::make_shared<int>(2);
  on_loop([&] {
    // The browser cannot be opened twice, then Muse's list cannot be read twice.
    world->ready_fail["A"] = [failures] {
      // The counter starts at 2, so the first two openings throw and the third passes. It is
      // shared because the closure is stored in the fake world and has to keep its count between
      // calls.
      if ((*failures)-- > 0) throw std::runtime_error("Chrome không mở được cổng điều khiển");
    };
    for (int i = 0; i < 2; ++i)
      world->sessions_fail.push_back([] { throw zrstudio::engine::cdp::CDPError("Mất kết nối với Chrome"); });
    world->sessions["A"] = Json::array({conv("c-fox", t0 * 1000 + 500)});
    world->histories["c-fox"] = opened_by(muse::build_message("image", prompt, "9:16"), t0 * 1000 + 400);
  });
  drain();
  auto t = row("tasks", id);
  EXPECT_EQ(t["status"], "done");
  EXPECT_EQ(t["session_id"], "c-fox");
  EXPECT_EQ(t["attempts"], 0);
  EXPECT_EQ(submits(), 0);
  // The browser fails to open twice, but the notice is written once.
  EXPECT_EQ(log_count("[Acc A] Tác vụ #1: chưa mở được Muse (Chrome không mở được cổng điều khiển) → chờ tài khoản, "
                      "không gửi lại prompt"),
            1);
  // Two failed readings and the one that succeeded.
  EXPECT_EQ(on_loop([&] { return world->count_prefix("A sessions"); }), 3);

  // A lost sign-in puts it back in the queue for this account, still unsent.
  auto out = unsettled(2, "Con sói", t0);
  on_loop([&] { world->ready_fail["A"] = [] { throw muse::NotLoggedIn("Phiên đăng nhập Muse đã hết"); }; });
  dispatch();
  wait_idle();
  t = row("tasks", out);
  EXPECT_EQ(t["status"], "queued");
  EXPECT_EQ(t["message"], "Chờ Acc A đăng nhập lại");
  EXPECT_EQ(t["account_id"], "A");
  // The mark stays, so once A is signed in again the runner looks at Muse before it sends
  // anything.
  EXPECT_FALSE(t["send_at"].is_null());
  EXPECT_EQ(submits(), 0);

  // An account deleted while its browser cannot be opened is not waited for.
  db::x("UPDATE accounts SET status='ok'");
  on_loop([&] { world->ready_fail["A"] = [] { throw std::runtime_error("Chrome không mở được cổng điều khiển"); }; });
  dispatch();
  // The account may be deleted only once the execution is known to be waiting for it. The message
  // on the row shows that state.
  ASSERT_TRUE(wait_until([&] { return col("tasks", out, "message").rfind("Chờ Muse của Acc A: ", 0) == 0; }));
  db::x("DELETE FROM accounts WHERE id='A'");
  wait_idle();
  // The deleted account ends the wait as an ordinary failed attempt, which puts the task back in
  // the queue for its first retry.
  EXPECT_EQ(col("tasks", out, "message"), "Thử lại lần 1: Tài khoản này đã bị xoá");
  EXPECT_EQ(submits(), 0);
}

TEST_F(UnrecordedSend, ASendCutOffByALostPageIsLookedForAtMuse) {
  async::set_time_scale(0.001);
  using zrstudio::engine::cdp::CDPError;
  // The runner stamps the send time itself, so the test cannot know it beforehand. An hour ahead
  // is later than any send made here.
  const double later = (now_s() + 3600) * 1000;
  // Muse took the message before the page went: its conversation is followed.
  auto took = task(pid, 1, "image", "queued", "Con mèo");
  on_loop([&] {
    world->submit_fail.push_back({[] { throw CDPError("Mất kết nối với Chrome"); }, true});
    world->sessions["A"] = Json::array({conv("c-took", later)});
    world->histories["c-took"] = opened_by(muse::build_message("image", "Con mèo", "9:16"), later);
  });
  drain();
  auto t = row("tasks", took);
  EXPECT_EQ(t["status"], "done");
  EXPECT_EQ(t["session_id"], "c-took");
  EXPECT_EQ(t["attempts"], 0);
  // The cut-off send is the only one counted, so nothing was sent a second time.
  EXPECT_EQ(submits(), 1);
  EXPECT_EQ(log_count("[Acc A] Tác vụ #1: mất trang Muse khi đang gửi (Mất kết nối với Chrome) → xem Muse đã nhận chưa"), 1);

  // Muse never got it: the attempt fails as before and its retry sends anew.
  auto lost = task(pid, 2, "image", "queued", "Con chó");
  // Muse's list still holds c-took, but it opens with another prompt and belongs to the first
  // task, so this task finds no match.
  on_loop([&] { world->submit_fail.push_back({[] { throw CDPError("Mất kết nối với Chrome"); }, false}); });
  drain();
  t = row("tasks", lost);
  EXPECT_EQ(t["status"], "done");
  EXPECT_EQ(t["attempts"], 1);
  EXPECT_TRUE(t["send_at"].is_null());
  // One send for the first task, then the cut-off send and its retry for this one.
  EXPECT_EQ(submits(), 3);

  // A refusal is Muse's own answer: the mark goes at once.
  db::set_setting("max_retries", "0");
  auto refused = task(pid, 3, "image", "queued", "Con gà");
  on_loop([&] { world->submit_fail.push_back({[] { throw muse::GenerationError("Muse không nhận yêu cầu: x"); }, false}); });
  drain();
  t = row("tasks", refused);
  EXPECT_EQ(t["status"], "error");
  EXPECT_EQ(t["message"], "Muse không nhận yêu cầu: x");
  EXPECT_TRUE(t["send_at"].is_null());
  EXPECT_TRUE(t["send_account"].is_null());
}

TEST_F(UnrecordedSend, APageLostWhileMuseWorksIsOpenedAgainAndFollowed) {
  async::set_time_scale(0.001);
  using zrstudio::engine::cdp::CDPError;
  auto id = task(pid, 1);
  wait_throws(CDPError("Chrome của tài khoản đã đóng"));
  // The update time of 1 ms lies far in the past and does not matter: the row already knows its
  // conversation, so it only has to be in the list.
  on_loop([&] { world->sessions["A"] = Json::array({conv("sess-1-abcdefgh", 1)}); });
  drain();
  auto t = row("tasks", id);
  EXPECT_EQ(t["status"], "done");
  // Losing the browser is not a failure of the generation, so it costs no attempt. The same
  // conversation is waited for a second time after the reopening.
  EXPECT_EQ(t["attempts"], 0);
  EXPECT_EQ(t["session_id"], "sess-1-abcdefgh");
  EXPECT_EQ(submits(), 1);
  EXPECT_EQ(on_loop([&] { return world->count_prefix("A wait sess-1-abcdefgh image"); }), 2);
  EXPECT_EQ(log_count("[Acc A] Tác vụ #1: mất Chrome khi Muse đang tạo (Chrome của tài khoản đã đóng) → mở lại, "
                      "theo dõi tiếp chat sess-1-a"),
            1);

  // Muse no longer lists the conversation: that is Muse's word, and the attempt fails.
  db::set_setting("max_retries", "0");
  auto gone = task(pid, 2);
  wait_throws(CDPError("Chrome của tài khoản đã đóng"));
  on_loop([&] { world->sessions["A"] = Json::array(); });
  drain();
  t = row("tasks", gone);
  EXPECT_EQ(t["status"], "error");
  EXPECT_EQ(t["message"], "Muse không còn cuộc trò chuyện sess-2-a");
  // One send per task: a conversation that is gone from Muse's list ends the attempt without a
  // second prompt.
  EXPECT_EQ(submits(), 2);
}
