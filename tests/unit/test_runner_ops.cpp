// Account operations, the sign-in wait, browser windows, conversation owners and the client cache.
#include "test_worker_fake.h"

using namespace wtest;

namespace {

// Fixture with one account A in the store before each test. Tests drive the runner through run_op,
// then read the rows, the log lines and the events the fake world recorded.
class Ops : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    account("A", 1);
  }
  // The time scale outlives a test, so it goes back to 1.0 here; otherwise the shortened waits of
  // SignInWait would carry over into the next test.
  void TearDown() override {
    async::set_time_scale(1.0);
    RunnerTest::TearDown();
  }
  // Blocks until the operation has ended, so the expectations after a call see its finished
  // writes. An exception from the operation reaches the caller, which BrowserWindows relies on.
  void run_op(std::function<awaitable<void>()> op) {
    async::run_on_loop([op]() -> awaitable<void> { co_await op(); });
  }
};

}  // namespace

// Each case makes the page check succeed or throw, and the exception type picks the status. The
// stored message is cut to 300 characters while the log line keeps all 500.
TEST_F(Ops, SignInCheckOutcomes) {
  struct Case {
    std::function<void()> fail;
    std::string status, msg, line;
  } cases[] = {
      {nullptr, "ok", "Đã đăng nhập", "[Acc A] Đã đăng nhập Muse."},
      {[] { throw muse::NotLoggedIn("Tài khoản chưa đăng nhập Muse"); }, "logged_out", "Tài khoản chưa đăng nhập Muse",
       "[Acc A] Chưa đăng nhập Muse."},
      {[] { throw muse::GenerationError(std::string(500, 'e')); }, "error", std::string(300, 'e'),
       "[Acc A] Lỗi kiểm tra: " + std::string(500, 'e')},
  };
  for (auto& c : cases) {
    world->ready_fail["A"] = c.fail;
    run_op([this] { return r->check_account("A"); });
    EXPECT_EQ(col("accounts", "A", "status"), c.status);
    EXPECT_EQ(col("accounts", "A", "status_msg"), c.msg);
    // col gives "<null>" for an SQL NULL, so this asks that a check time is present, after a
    // failed check as well.
    EXPECT_NE(col("accounts", "A", "checked_at"), "<null>");
    EXPECT_EQ(log_count(c.line), 1) << c.line;
  }
  // An unknown account: nothing is written.
  auto before = logs().size();
  run_op([this] { return r->check_account("nobody"); });
  // The count is compared rather than a text, so a log line of any wording would fail here.
  EXPECT_EQ(logs().size(), before);
}

TEST_F(Ops, QuotaReadingStoresTheColumns) {
  struct Case {
    Json reply;
    // Used share of the top-up in percent, rounded and held within 0 to 100. 8 with 7 left is
    // 12.5, stored as 12; 3 with 1 left is 66.7, stored as 67; 9 left of 5 gives 0 and -1 left
    // gives 100. A null balance counts as nothing left, and a zero or absent total gives null
    // instead of a division.
    Json topup_pct;
    // The subtitle wins; an empty one falls back to the label, and with neither the column is an
    // empty string.
    std::string label;
  } cases[] = {
      {{{"pct", 40}, {"topupTotal", 8}, {"topupBalance", 7}, {"subtitle", "Còn 3 ngày"}}, 12, "Còn 3 ngày"},
      {{{"pct", 40}, {"topupTotal", 3}, {"topupBalance", 1}, {"subtitle", ""}, {"label", "Free"}}, 67, "Free"},
      {{{"topupTotal", 5}, {"topupBalance", 9}}, 0, ""},
      {{{"topupTotal", 5}, {"topupBalance", -1}}, 100, ""},
      {{{"topupTotal", 5}, {"topupBalance", nullptr}}, 100, ""},
      {{{"topupTotal", 0}, {"topupBalance", 3}}, nullptr, ""},
      {{{"pct", 100}}, nullptr, ""},
  };
  for (auto& c : cases) {
    world->quota["A"] = c.reply;
    run_op([this] { return r->check_quota("A", true); });
    auto a = row("accounts", "A");
    EXPECT_EQ(a["topup_pct"], c.topup_pct) << c.reply.dump();
    EXPECT_EQ(a["quota_label"], c.label) << c.reply.dump();
    EXPECT_EQ(a["status"], "ok");
    EXPECT_FALSE(a["quota_checked_at"].is_null());
  }
  for (auto& l : logs()) EXPECT_EQ(l.find("Hạn mức"), std::string::npos) << l;  // quiet

  world->quota["A"] = Json{{"pct", 40}, {"resetsAt", 1700000000.5}, {"status", "ACTIVE"}, {"tier", "free"},
                           {"subtitle", "Còn 3 ngày"}, {"topupTotal", 8}, {"topupBalance", 7}};
  run_op([this] { return r->check_quota("A", false); });
  auto a = row("accounts", "A");
  EXPECT_EQ(a["quota_pct"], 40);
  EXPECT_EQ(a["quota_reset"], 1700000000.5);
  EXPECT_EQ(a["quota_status"], "ACTIVE");
  EXPECT_EQ(a["quota_tier"], "free");
  EXPECT_EQ(log_count("[Acc A] Hạn mức: free · đã dùng 40% · Còn 3 ngày · token bổ sung: None"), 1);

  // A reading with a total but no balance fails without touching the row.
  world->quota["A"] = Json{{"pct", 10}, {"topupTotal", 8}};
  run_op([this] { return r->check_quota("A", false); });
  // Still 40 from the reading before, not the 10 in this reply: the missing key is hit before
  // anything is written.
  EXPECT_EQ(row("accounts", "A")["quota_pct"], 40);
  EXPECT_EQ(log_count("[Acc A] Lỗi đọc hạn mức: 'topupBalance'"), 1);

  world->ready_fail["A"] = [] { throw muse::NotLoggedIn("Phiên đăng nhập Muse đã hết"); };
  run_op([this] { return r->check_quota("A", true); });
  EXPECT_EQ(col("accounts", "A", "status"), "logged_out");
  // Quiet mode drops the line for a good reading but not this one, since the call above passed
  // true.
  EXPECT_EQ(log_count("[Acc A] Chưa đăng nhập, không đọc được hạn mức."), 1);
}

TEST_F(Ops, SessionRefresh) {
  run_op([this] { return r->refresh_session("A"); });
  EXPECT_EQ(col("accounts", "A", "status_msg"), "Phiên tốt (vừa làm mới)");
  EXPECT_EQ(log_count("[Acc A] Đã làm mới phiên Muse."), 1);
  // The last field of an open, start or adopt event is the proxy host, or "-" for an account
  // without a proxy.
  EXPECT_TRUE(on_loop([&] { return world->saw("A open hidden -"); }));
  world->ready_fail["A"] = [] { throw std::runtime_error(std::string(400, 'z')); };
  run_op([this] { return r->refresh_session("A"); });
  EXPECT_EQ(col("accounts", "A", "status"), "error");
  EXPECT_EQ(col("accounts", "A", "status_msg"), std::string(300, 'z'));
}

// Covers three states: nothing to stop, a row left at checking with no operation behind it, and
// live work that has to be cancelled.
TEST_F(Ops, StopOpsCancelsPendingWorkAndResetsChecks) {
  EXPECT_EQ(r->stop_ops(), 0);
  account("B", 2);
  db::x("UPDATE accounts SET status='checking' WHERE id='B'");
  // The result counts cancelled work, not repaired rows: B is reset although nothing was running
  // for it, so this is 0.
  EXPECT_EQ(r->stop_ops(), 0);
  EXPECT_EQ(col("accounts", "B", "status"), "unknown");
  EXPECT_EQ(col("accounts", "B", "status_msg"), "Đã dừng kiểm tra");

  // A sign-in wait that never sees a signed-in page, and an operation filed beside it.
  world->states["A"] = {Json{{"connected", true}, {"hasChat", false}}};
  EXPECT_TRUE(on_loop([&] { return r->start_login("A"); }));
  // A second wait for the same account is refused while the first is pending.
  EXPECT_FALSE(on_loop([&] { return r->start_login("A"); }));
  // start_login returns before the wait has marked the row, so the test holds on until the status
  // shows that it is under way.
  ASSERT_TRUE(wait_until([&] { return col("accounts", "A", "status") == "checking"; }));
  on_loop([&] {
    r->spawn_op("A", [this]() -> awaitable<void> { co_await async::sleep_for(std::chrono::hours(1)); });
  });
  // The sign-in wait is not counted among the operations; it shows only through login_pending.
  EXPECT_EQ(r->ops_running("A"), 1u);
  EXPECT_TRUE(r->login_pending("A"));
  // One sign-in wait plus one filed operation makes 2.
  EXPECT_EQ(r->stop_ops(), 2);
  // Cancelled coroutines unwind on the loop after stop_ops has returned, so their end is waited
  // for instead of checked at once.
  ASSERT_TRUE(wait_until([&] { return r->ops_running("A") == 0 && !r->login_pending("A"); }));
  EXPECT_EQ(col("accounts", "A", "status"), "unknown");
  EXPECT_EQ(col("accounts", "A", "status_msg"), "Đã dừng kiểm tra");
  EXPECT_EQ(r->stop_ops(), 0);
}

TEST_F(Ops, SignInWait) {
  async::set_time_scale(0.001);
  Json out{{"connected", false}}, form{{"connected", true}, {"hasChat", false}}, in{{"connected", true}, {"hasChat", true}};
  // One entry is used up per poll. Being connected is not enough: both form entries keep the wait
  // going, and only hasChat ends it, hence exactly four state reads below.
  world->states["A"] = {out, form, form, in};
  run_op([this] { return r->login("A"); });
  EXPECT_EQ(col("accounts", "A", "status"), "ok");
  EXPECT_EQ(col("accounts", "A", "status_msg"), "Đã đăng nhập");
  EXPECT_EQ(on_loop([&] { return world->count_prefix("A state"); }), 4);
  EXPECT_TRUE(on_loop([&] { return world->saw("A open visible -") && world->saw("A visible off"); }));
  EXPECT_EQ(log_count("[Acc A] Mở Chrome để đăng nhập Muse…"), 1);
  EXPECT_EQ(log_count("[Acc A] ✅ Đăng nhập Muse thành công, đã ẩn Chrome."), 1);

  // Nobody signs in: logged out after the limit, check time untouched, no line, window left shown.
  async::set_time_scale(0.00005);
  // A recognisable old value, so that a timeout writing the check time would show up.
  db::x("UPDATE accounts SET checked_at=5");
  // A single entry keeps being returned, so the wait can only end at its limit. Fifteen minutes
  // are 900 s, which the scale of 0.00005 turns into about 45 ms.
  world->states["A"] = {form};
  auto before = logs().size();
  run_op([this] { return r->login("A"); });
  EXPECT_EQ(col("accounts", "A", "status"), "logged_out");
  EXPECT_EQ(col("accounts", "A", "status_msg"), "Hết 15 phút chờ đăng nhập");
  EXPECT_EQ(col("accounts", "A", "checked_at"), "5.0");
  EXPECT_EQ(logs().size(), before + 1);  // only the opening line
  // The one event is the "visible off" of the successful sign-in above; the timeout adds none.
  EXPECT_EQ(on_loop([&] { return world->count_prefix("A visible"); }), 1);

  world->ready_fail["A"] = [] { throw std::runtime_error("Không tìm thấy Google Chrome hoặc Edge trên máy"); };
  run_op([this] { return r->login("A"); });
  EXPECT_EQ(col("accounts", "A", "status"), "error");
  EXPECT_EQ(log_count("[Acc A] Lỗi mở Chrome đăng nhập: Không tìm thấy Google Chrome hoặc Edge trên máy"), 1);
}

TEST_F(Ops, BrowserWindows) {
  // Never attached: nothing is shown or started.
  run_op([this] { return r->show_browser("A", true); });
  EXPECT_EQ(on_loop([&] { return world->count_prefix("A visible"); }), 0);
  world->has_session["A"] = true;
  run_op([this] { return r->show_browser("A", true); });
  EXPECT_TRUE(on_loop([&] { return world->saw("A visible on"); }));

  std::string err;
  try {
    run_op([this] { return r->open_thread("gone", "https://muse.test/thread/1"); });
  } catch (const std::exception& e) {
    err = e.what();
  }
  EXPECT_EQ(err, "Tài khoản tạo hội thoại này đã bị xoá");

  db::x("INSERT INTO proxies (id, host, port, created_at) VALUES ('px', '10.1.1.1', 80, 1)");
  // No WHERE is needed while A is the only account. B is made later and so has no proxy, which its
  // adopt event shows as "-".
  db::x("UPDATE accounts SET proxy_id='px'");
  run_op([this] { return r->open_thread("A", "https://muse.test/thread/1"); });
  EXPECT_TRUE(on_loop([&] { return world->saw("A start hidden 10.1.1.1") && world->saw("A view https://muse.test/thread/1"); }));

  account("B", 2);
  // A browser already listening on this port can be taken over, so opening the thread must attach
  // to it and not start a second one.
  world->adoptable["B"] = 9333;
  run_op([this] { return r->open_thread("B", "https://muse.test/thread/2"); });
  EXPECT_TRUE(on_loop([&] { return world->saw("B adopt 9333 -") && world->saw("B view https://muse.test/thread/2"); }));
  EXPECT_EQ(on_loop([&] { return world->count_prefix("B start"); }), 0);
  // Now known and answering: used as it is.
  run_op([this] { return r->open_thread("B", "https://muse.test/thread/3"); });
  // The total of 1 is the adoption from the previous call; this call added neither an adopt nor a
  // start.
  EXPECT_EQ(on_loop([&] { return world->count_prefix("B adopt") + world->count_prefix("B start"); }), 1);
}

// Accounts are asked in order until every id has an owner. An account that fails is logged and
// passed over, and a disabled one is not asked.
TEST_F(Ops, OwnersOfConversations) {
  account("B", 2), account("C", 3), account("D", 4), account("E", 5);
  db::x("UPDATE accounts SET enabled=0 WHERE id='E'");
  world->sessions["A"] = Json::parse(R"([{"id": "x"}, {"id": "q"}])");
  world->ready_fail["B"] = [] { throw zrstudio::engine::cdp::CDPError("trang lỗi"); };
  world->sessions["C"] = Json::parse(R"([{"id": "x"}, {"id": "y"}])");
  world->sessions["E"] = Json::parse(R"([{"id": "z"}])");
  std::map<std::string, db::Row> found;
  run_op([this, &found]() -> awaitable<void> {
    // The repeated x must not yield a second entry. Both A and C list x, and A wins because it is
    // asked first.
    std::vector<std::string> ids{"x", "y", "x"};
    found = co_await r->owners_of(std::move(ids));
  });
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found["x"]["id"], "A");
  EXPECT_EQ(found["y"]["id"], "C");
  EXPECT_EQ(log_count("[Acc B] Không kiểm tra được hội thoại: trang lỗi"), 1);
  // C supplied y, the last id without an owner, so D is never contacted.
  EXPECT_EQ(on_loop([&] { return world->count_prefix("D "); }), 0);

  std::map<std::string, db::Row> none;
  run_op([this, &none]() -> awaitable<void> {
    std::vector<std::string> ids{"z", "x"};
    none = co_await r->owners_of(std::move(ids));
  });
  EXPECT_EQ(none.size(), 1u);  // z only on the disabled account
  EXPECT_EQ(on_loop([&] { return world->count_prefix("E "); }), 0);
  // With z still unowned the search goes on past C, so this time D is asked.
  EXPECT_TRUE(on_loop([&] { return world->saw("D sessions"); }));
  std::map<std::string, db::Row> filtered;
  run_op([this, &filtered]() -> awaitable<void> {
    std::vector<std::string> ids{"z"};
    // Naming an account narrows the search but does not lift the rule on disabled accounts.
    std::string only = "E";
    filtered = co_await r->owners_of(std::move(ids), only);
  });
  EXPECT_TRUE(filtered.empty());
}

TEST_F(Ops, ClientCacheAndShutdown) {
  db::set_setting("touch_vpn", "1");
  auto first = on_loop([&] { return r->client("A"); });
  db::set_setting("touch_vpn", "0");
  db::set_setting("vpn_location", "de");
  auto second = on_loop([&] { return r->client("A"); });
  // The cached client is handed out again, and the changed settings are written into it instead of
  // a new one being built.
  EXPECT_EQ(first.get(), second.get());
  EXPECT_FALSE(fakes["A"]->vpn);
  EXPECT_EQ(fakes["A"]->vpn_location, "de");
  db::set_setting("touch_vpn", "1");
  // Reaches clients already in the cache: the flag changes below with no client() call in between.
  on_loop([&] { r->push_vpn(nullptr, nullptr); });
  EXPECT_TRUE(fakes["A"]->vpn);
  EXPECT_FALSE(fakes["A"]->vpn_port);

  run_op([this] { return r->close_account("A"); });
  // Closing an account that has no client must pass without an exception.
  run_op([this] { return r->close_account("never"); });
  EXPECT_TRUE(on_loop([&] { return world->saw("A shutdown"); }));
  auto third = on_loop([&] { return r->client("A"); });
  // The variable first still holds the old client, so a new one cannot land on the same address
  // and the comparison is meaningful.
  EXPECT_NE(third.get(), first.get());

  // One client failing to close does not keep the next one open.
  account("bad-close", 3);
  account("C", 4);
  on_loop([&] {
    r->client("bad-close");
    r->client("C");
  });
  run_op([this] { return r->shutdown(); });
  EXPECT_TRUE(r->shutting_down);
  EXPECT_TRUE(on_loop([&] { return world->saw("bad-close close") && world->saw("C close"); }));
}

TEST_F(Ops, RetiringAnAccountEndsItsOperationsAndNeverMakesItAClientAgain) {
  // The runner's own quiet quota reading after a task, caught while it waits on the page.
  on_loop([&] {
    world->hold = true;
    world->gate->clear();
    r->spawn_op("A", [this]() -> awaitable<void> {
      while (world->hold) co_await world->gate->wait();
      co_await r->check_quota("A", true);
    });
  });
  EXPECT_EQ(r->ops_running("A"), 1u);
  on_loop([&] { r->client("A"); });
  run_op([this] { return r->retire_account("A"); });
  // Checked without waiting: retire_account returns only after the account's operations have
  // ended.
  EXPECT_EQ(r->ops_running("A"), 0u);
  EXPECT_TRUE(on_loop([&] { return world->saw("A shutdown"); }));
  // Opens the gate after the retirement. An operation that had survived would wake here and read
  // the quota, which the last expectation would catch.
  on_loop([&] {
    world->hold = false;
    world->gate->set();
  });
  // Nothing filed later brings the browser back.
  on_loop([&] { r->spawn_op("A", [this] { return r->check_quota("A", true); }); });
  EXPECT_EQ(r->ops_running("A"), 0u);
  EXPECT_THROW(on_loop([&] { return r->client("A"); }), std::runtime_error);
  EXPECT_TRUE(r->client_ids().empty());
  EXPECT_FALSE(on_loop([&] { return world->saw("A quota"); }));
}

TEST_F(Ops, UnknownAccountsGetNoClient) {
  // Showing the browser of an account the store does not have, or no longer has, does nothing.
  for (int i = 0; i < 50; ++i) run_op([this, i] { return r->show_browser("ghost" + std::to_string(i), true); });
  EXPECT_TRUE(r->client_ids().empty());
  std::string err;
  try {
    on_loop([&] { return r->client("ghost"); });
  } catch (const std::exception& e) {
    err = e.what();
  }
  // client() itself throws for an unknown account, whereas show_browser above returns quietly.
  EXPECT_EQ(err, "Không có tài khoản này");
  EXPECT_TRUE(r->client_ids().empty());

  on_loop([&] { r->client("A"); });
  run_op([this] { return r->retire_account("A"); });
  db::x("DELETE FROM accounts WHERE id='A'");
  run_op([this] { return r->show_browser("A", true); });
  EXPECT_TRUE(r->client_ids().empty());
  EXPECT_EQ(on_loop([&] { return world->count_prefix("A visible"); }), 0);
}
