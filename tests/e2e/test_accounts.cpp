// Account routes over the real server, a fresh database and the real task runner, whose Muse
// clients are replaced by a scripted one: every page step waits on one gate that the test opens,
// so operations stay "running" for as long as a test needs them to.
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "test_routes_harness.h"
#include "zrstudio/api/account_routes.h"
#include "zrstudio/api/proxy_routes.h"
#include "zrstudio/base/async.h"
#include "zrstudio/runner/worker.h"

using namespace routes_test;
using namespace zrstudio;

namespace {

template <class T = void>
using awaitable = boost::asio::awaitable<T>;

// What the scripted clients did, in order ("ready:<aid>", "cancelled:<aid>", "shutdown:<aid>",
// "visible:<aid>:1", ...).
struct Script {
  // Guards events, which client coroutines append to on the loop while the test thread reads them.
  std::mutex m;
  std::vector<std::string> events;
  async::AsyncEvent gate;  // loop only
  // Atomic because the test thread sets these flags while client code on the loop reads them.
  std::atomic<bool> session{false};
  std::atomic<bool> fail_shutdown{false};

  void note(std::string e) {
    std::lock_guard lk(m);
    events.push_back(std::move(e));
  }
  // Returns a copy and leaves the list as it is; SetUp is what empties it. Calling this twice
  // therefore shows the earlier events again, and counts in a test run from its start.
  std::vector<std::string> take() {
    std::lock_guard lk(m);
    return events;
  }
  bool has(const std::string& e) {
    auto ev = take();
    return std::find(ev.begin(), ev.end(), e) != ev.end();
  }
  // Index of the first event equal to `e` (-1 when absent).
  int index(const std::string& e) {
    // Works on one copy, so the position stays right even if a client adds events meanwhile. Two
    // indexes from separate calls can still be compared, because events are only appended during a
    // test.
    auto ev = take();
    auto it = std::find(ev.begin(), ev.end(), e);
    return it == ev.end() ? -1 : static_cast<int>(it - ev.begin());
  }
};
// One script shared by all fake clients and all tests, made on first use. Clients are created
// inside the runner, so this global is how a test reaches them.
Script& script() {
  static Script s;
  return s;
}

// Stands in for the browser client of one account. Steps that would touch the page either wait on
// the gate or return fixed data at once, and those a test must observe leave an event carrying the
// account id.
class FakeClient : public worker::Client {
 public:
  explicit FakeClient(std::string aid) : aid_(std::move(aid)) {}

  void set_vpn(bool, const std::string&) override {}
  void clear_vpn_port() override {}

  // The event is noted before the wait, so a test that has seen "ready:<aid>" knows the operation
  // has begun and will be held as long as the gate is closed.
  awaitable<worker::Json> ensure_ready(std::optional<worker::ProxyRecord>) override {
    script().note("ready:" + aid_);
    co_await pass_gate();
    co_return worker::Json::object();
  }
  // Does not wait on the gate. A sign-in thus gets past opening its window and is held at its
  // first call of state() instead.
  awaitable<void> open(std::optional<worker::ProxyRecord>, bool visible) override {
    script().note("open:" + aid_ + ":" + (visible ? "1" : "0"));
    co_return;
  }
  // Once the gate is open this reports a signed-in page with a chat, which is what takes an
  // account to status "ok".
  awaitable<worker::Json> state() override {
    co_await pass_gate();
    co_return worker::Json{{"connected", true}, {"hasChat", true}};
  }
  // The 10 here is the quota_pct that the quota test waits for in the account's row.
  awaitable<worker::Json> quota() override { co_return worker::Json{{"pct", 10}, {"tier", "Pro"}}; }
  awaitable<void> refresh_session() override { co_return; }
  awaitable<worker::Json> sessions() override { co_return worker::Json::array(); }
  // Keeps a task execution waiting while the gate is closed. With an open gate it fails, so no
  // test can get a finished generation out of this client.
  awaitable<std::string> submit(std::string, std::string, std::string, std::vector<worker::Ref>,
                                std::optional<std::string>) override {
    co_await pass_gate();
    throw std::runtime_error("not scripted");
  }
  awaitable<void> say(std::string, std::string) override { co_return; }
  awaitable<std::vector<std::string>> media_paths(std::string) override { co_return std::vector<std::string>{}; }
  awaitable<std::vector<worker::Json>> wait_result(std::string, std::string, double, ProgressFn,
                                                   std::vector<std::string>, bool, long long, double) override {
    throw std::runtime_error("not scripted");
  }
  awaitable<std::string> download(std::string) override { throw std::runtime_error("not scripted"); }
  awaitable<worker::Json> cancel(std::string) override { co_return worker::Json::object(); }
  awaitable<void> close() override { co_return; }
  // Noted before the scripted failure, so the event means that a shutdown was attempted, not that
  // it succeeded.
  awaitable<void> shutdown() override {
    script().note("shutdown:" + aid_);
    if (script().fail_shutdown.load()) throw std::runtime_error("không tắt được trình duyệt");
    co_return;
  }
  bool has_session() const override { return script().session.load(); }
  awaitable<void> set_visible(bool visible) override {
    script().note("visible:" + aid_ + ":" + (visible ? "1" : "0"));
    co_return;
  }
  std::optional<int> browser_port() const override { return std::nullopt; }
  bool browser_reachable(std::optional<int>) const override { return false; }
  std::optional<int> adoptable_port() override { return std::nullopt; }
  void adopt(int, std::optional<worker::ProxyRecord>) override {}
  awaitable<void> browser_start(std::optional<worker::ProxyRecord>, bool) override { co_return; }
  awaitable<void> open_view(std::string) override { co_return; }

 private:
  // Waits for the gate and records when the wait ends by an exception, which is how a cancelled
  // coroutine leaves it. The rethrow matters: swallowing the exception would let a cancelled
  // operation carry on as if the gate had opened.
  awaitable<void> pass_gate() {
    try {
      co_await script().gate.wait();
    } catch (...) {
      script().note("cancelled:" + aid_);
      throw;
    }
  }
  std::string aid_;
};

// Shares one server and one runner across the suite, while the store, the gate and the script
// start afresh for each test. Operations outlive the request that started them, so both ends of a
// test have to deal with background work.
class Accounts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app_base();
    // Installed before the server exists, so no request can make the runner build a real client.
    worker::runner().client_factory = [](const std::string& aid, std::function<void(const std::string&)>) {
      return std::make_shared<FakeClient>(aid);
    };
    server = new Server([](api::App& a) {
      api::register_account_routes(a);
      api::register_proxy_routes(a);
    });
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    fresh_db();
    // The gate belongs to the loop, so it is closed there and not from the test thread. Every test
    // starts with it closed and opens it when operations may finish.
    async::run_on_loop([] { script().gate.clear(); });
    script().session = false;
    script().fail_shutdown = false;
    std::lock_guard lk(script().m);
    script().events.clear();
  }
  void TearDown() override {
    // Nothing of this test may still run when the next one opens a fresh store.
    server->post("/api/accounts/stop", "");
    // Lets through whatever the stop did not end; work still held at the gate would keep the wait
    // below going until its limit.
    open_gate();
    // Asks about the ids still in the accounts table, so an account deleted by the test is not
    // waited for.
    wait_until([] {
      for (auto& a : db::q("SELECT id FROM accounts"))
        if (worker::runner().ops_running(a["id"].get<std::string>())) return false;
      return true;
    });
  }

  static void open_gate() {
    async::run_on_loop([] { script().gate.set(); });
  }
  // Polls every 10 ms up to 1000 times, so a condition that never holds costs about ten seconds,
  // plus the time of its own calls. The last call after the loop catches a change during the final
  // sleep. The result must be asserted by the caller.
  template <class F>
  static bool wait_until(F f) {
    for (int i = 0; i < 1000; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
  }
  // Adds an account through the route and returns its id. A failed status is reported without
  // ending the test, so reading the id may then throw.
  static std::string add() {
    auto r = server->post("/api/accounts", "");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["id"].get<std::string>();
  }
  static ojson list() {
    auto r = server->get("/api/accounts");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  // The account as the list route shows it, including figures such as busy_ops and running that
  // come from the runner. Gives JSON null when the id is not listed.
  static ojson account(const std::string& id) {
    ojson j = list();
    for (auto& a : j["accounts"])
      if (a["id"] == id) return a;
    return nullptr;
  }
  // The stored row, read past the API, or JSON null when it is gone. Use it for columns the route
  // may compute or leave out, and to prove that a deletion reached the store.
  static ojson row(const std::string& id) {
    auto r = db::one("SELECT * FROM accounts WHERE id=?", {id});
    return r ? *r : ojson(nullptr);
  }
  static Res patch(const std::string& id, const std::string& body) {
    return call("PATCH", server->url("/api/accounts/" + id), body);
  }
  // Inserts a task directly, so a test can choose any status without running it. It hangs on a
  // project that must already exist, else value() throws. Absent cont and session are stored as
  // NULL, which separates a fresh task from one continuing a conversation.
  static std::string task(const std::string& status, const std::string& aid, std::optional<std::string> cont,
                          std::optional<std::string> session = std::nullopt) {
    std::string id = db::new_id();
    std::string project = db::one("SELECT id FROM projects").value()["id"].get<std::string>();
    db::x("INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, status, account_id, session_id, cont_session, "
          "created_at, updated_at) VALUES(?,?,1,'image','p','9:16',?,?,?,?,1,1)",
          {id, project, status, aid, session ? ojson(*session) : ojson(nullptr), cont ? ojson(*cont) : ojson(nullptr)});
    return id;
  }
  static ojson task_row(const std::string& id) { return db::one("SELECT * FROM tasks WHERE id=?", {id}).value(); }

  static Server* server;
};
Server* Accounts::server = nullptr;

// Keeps the object's own key order, so comparing with a list checks the order of a reply's fields
// as well as their names.
std::vector<std::string> keys_of(const ojson& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

// ---- Records ---------------------------------------------------------------------------------

TEST_F(Accounts, ListAndAdd) {
  auto j = list();
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"accounts", "mode", "max_parallel_accounts", "max_total_threads",
                                                  "use_topup", "video_when_out", "touch_vpn", "vpn_location",
                                                  "vpn_locations"}));
  EXPECT_EQ(j["accounts"], ojson::array());
  EXPECT_EQ(j["mode"], "rotate");
  EXPECT_EQ(j["max_parallel_accounts"], 0);
  EXPECT_EQ(j["max_total_threads"], 8);
  EXPECT_EQ(j["use_topup"], true);
  EXPECT_EQ(j["touch_vpn"], true);
  EXPECT_EQ(j["vpn_location"], "random-us");
  EXPECT_EQ(j["vpn_locations"].size(), 28u);

  // A body is ignored.
  auto r = server->post("/api/accounts", "{not json");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(keys_of(r.json()), (std::vector<std::string>{"ok", "id"}));
  std::string id = r.json()["id"];
  EXPECT_EQ(id.size(), 12u);
  auto a = account(id);
  EXPECT_EQ(keys_of(a), (std::vector<std::string>{
                            "id", "seq", "name", "email", "enabled", "image_threads", "video_threads", "proxy_id",
                            "status", "status_msg", "checked_at", "created_at", "quota_pct", "quota_reset",
                            "quota_status", "quota_tier", "quota_label", "topup_pct", "topup_label",
                            "quota_checked_at", "quota_out", "on_topup", "slow_video", "busy_ops", "running"}));
  EXPECT_EQ(a["seq"], 1);
  EXPECT_EQ(a["name"], "Tài khoản 1");
  EXPECT_EQ(a["enabled"], 1);
  EXPECT_EQ(a["image_threads"], 2);
  EXPECT_TRUE(a["proxy_id"].is_null());
  EXPECT_EQ(a["status"], "unknown");
  EXPECT_EQ(a["busy_ops"], 0);
  EXPECT_EQ(a["running"], 0);

  // A freed seq is used again only when it was the largest.
  std::string b = add();
  // Leaves a gap on purpose. After the deletion of seq 2 the store holds 1 and 5, and the next
  // account must get 6: the largest plus one, neither the freed 2 nor the account count plus one.
  db::x("INSERT INTO accounts(id, seq, name, created_at) VALUES('fivefivefive', 5, 'x', 1)");
  db::x("DELETE FROM accounts WHERE id=?", {b});
  std::string c = add();
  EXPECT_EQ(row(c)["seq"], 6);
  EXPECT_EQ(row(c)["name"], "Tài khoản 6");
  std::vector<int64_t> seqs;
  ojson all = list();
  for (auto& x : all["accounts"]) seqs.push_back(x["seq"].get<int64_t>());
  EXPECT_EQ(seqs, (std::vector<int64_t>{1, 5, 6}));
}

// Six threads with four adds each make 24 accounts. 24 distinct numbers with a largest of 24 leave
// no room for a gap or a repeat, so this also fails if an add was refused or two adds read the
// same maximum.
TEST_F(Accounts, ConcurrentAddsNeverShareASeq) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i)
    ts.emplace_back([] {
      for (int k = 0; k < 4; ++k) call("POST", server->url("/api/accounts"));
    });
  for (auto& t : ts) t.join();
  std::set<int64_t> seqs;
  for (auto& r : db::q("SELECT seq FROM accounts")) seqs.insert(r["seq"].get<int64_t>());
  EXPECT_EQ(seqs.size(), 24u);
  EXPECT_EQ(*seqs.rbegin(), 24);
}

TEST_F(Accounts, EditStoresOnlyGivenFieldsWithinLimits) {
  std::string id = add();
  // Gives the columns known values first; otherwise "left alone" and "written as nothing" could
  // not be told apart in the cases below.
  db::update("accounts", id, {{"proxy_id", "p1"}, {"email", "a@b"}});
  struct Case {
    const char* body;
    const char* column;
    ojson want;
  };
  // The cases run in order on one account, so each starts from what the previous one stored. 15
  // threads are cut to 10 and -3 is raised to 0, while 7 passes unchanged. A null proxy_id and a
  // missing one both keep "p1".
  const Case cases[] = {
      {R"({"image_threads": 15})", "image_threads", 10},
      {R"({"video_threads": -3})", "video_threads", 0},
      {R"({"image_threads": 7})", "image_threads", 7},
      {R"({"enabled": false})", "enabled", 0},
      {R"({"enabled": true})", "enabled", 1},
      {R"({"name": ""})", "name", ""},
      {R"({"name": "Chính"})", "name", "Chính"},
      {R"({"proxy_id": null})", "proxy_id", "p1"},
      {R"({})", "proxy_id", "p1"},
      {R"({"proxy_id": "p2"})", "proxy_id", "p2"},
      {R"({"proxy_id": ""})", "proxy_id", nullptr},
      {R"({"email": ""})", "email", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = patch(id, c.body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), (ojson{{"ok", true}}));
    EXPECT_EQ(row(id)[c.column], c.want);
  }
  // Wrong types are refused and change nothing.
  auto before = row(id);
  // The second body pairs a number for a boolean with a valid name. Comparing the full row
  // afterwards shows that the good field was not stored on its own.
  EXPECT_EQ(patch(id, R"({"image_threads": "3"})").status, 422);
  EXPECT_EQ(patch(id, R"({"enabled": 1, "name": "x"})").status, 422);
  EXPECT_EQ(row(id), before);
  // An unknown id changes nothing and is no error.
  EXPECT_EQ(patch("nobody", R"({"name": "x"})").json(), (ojson{{"ok", true}}));
}

TEST_F(Accounts, LimitsAndModeAreClampedAndNormalised) {
  struct Limit {
    const char* body;
    const char* parallel;
    const char* total;
  };
  // Also cumulative: the "200" expected in the second case was stored by the first, which cut 500
  // down to it. The last case shows that null counts as not given, since parallel stays "3" while
  // total becomes "12".
  const Limit limits[] = {
      {R"({"max_total_threads": 500})", "0", "200"},
      {R"({"max_parallel_accounts": 3})", "3", "200"},
      {R"({"max_total_threads": -1})", "3", "0"},
      {R"({})", "3", "0"},
      {R"({"max_parallel_accounts": null, "max_total_threads": 12})", "3", "12"},
  };
  for (const auto& l : limits) {
    SCOPED_TRACE(l.body);
    EXPECT_EQ(server->post("/api/accounts/limits", l.body).json(), (ojson{{"ok", true}}));
    EXPECT_EQ(db::get_setting("max_parallel_accounts"), l.parallel);
    EXPECT_EQ(db::get_setting("max_total_threads"), l.total);
  }
  EXPECT_EQ(list()["max_total_threads"], 12);
  EXPECT_EQ(server->post("/api/accounts/limits", R"({"max_total_threads": "5"})").status, 422);

  // "anything" follows "sequential", so its "rotate" must really be written and cannot be left
  // over from before. "Sequential" shows that the comparison minds upper and lower case.
  const std::pair<const char*, const char*> modes[] = {
      {"sequential", "sequential"}, {"rotate", "rotate"}, {"Sequential", "rotate"},
      {"sequential", "sequential"}, {"anything", "rotate"}, {"", "rotate"}};
  for (auto [in, want] : modes) {
    EXPECT_EQ(server->post("/api/accounts/mode", ojson{{"mode", in}}.dump()).json(), (ojson{{"ok", true}}));
    EXPECT_EQ(db::get_setting("account_mode"), want) << in;
  }
  EXPECT_EQ(list()["mode"], "rotate");
  EXPECT_EQ(server->post("/api/accounts/mode", "{}").status, 422);
}

TEST_F(Accounts, SettingsReadAsTheListDefinesThem) {
  // Written straight into the settings, past the routes that would normalise them. The word "true"
  // does not count as on for touch_vpn, so the list reports false.
  db::set_setting("touch_vpn", "true");
  db::set_setting("use_topup", "");
  db::set_setting("video_when_out", "0");
  db::set_setting("max_parallel_accounts", "");
  db::set_setting("vpn_location", "Japan - Tokyo");
  auto j = list();
  EXPECT_EQ(j["touch_vpn"], false);
  EXPECT_EQ(j["use_topup"], true);
  EXPECT_EQ(j["video_when_out"], false);
  EXPECT_EQ(j["max_parallel_accounts"], 0);
  EXPECT_EQ(j["vpn_location"], "Japan - Tokyo");
}

TEST_F(Accounts, QuotaStateOfEachAccount) {
  // Reset times in seconds since 1970: 1000 lies within that year's first hour, 4e9 near the end
  // of this century, so the cases do not depend on when the test runs.
  const double past = 1000, future = 4e9;
  struct Case {
    const char* name;
    ojson pct, reset, status, topup;
    const char* use_topup;
    const char* video_when_out;
    bool out, on_topup, slow;
  };
  // An account is out when its quota is used up, the reset lies ahead and no usable top-up
  // remains. At 100 with top-up at 40 it is on top-up; with use_topup "0" the same figures make it
  // out. slow_video then follows video_when_out. The state word alone is enough, even at 20
  // percent.
  const Case cases[] = {
      {"used up, reset passed", 100, past, "", nullptr, "1", "1", false, false, false},
      {"used up, on top-up", 100, future, "", 40, "1", "1", false, true, false},
      {"used up, top-up switched off", 100, future, "", 40, "0", "1", true, false, true},
      {"same, no video when out", 100, future, "", 40, "0", "0", true, false, false},
      {"top-up used up too", 100, future, "", 100, "1", "1", true, false, true},
      {"state word in lower case", 20, nullptr, "quota_exhausted", nullptr, "1", "1", true, false, true},
      {"fine", 50, future, "ACTIVE", nullptr, "1", "1", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = add();
    db::update("accounts", id, {{"quota_pct", c.pct}, {"quota_reset", c.reset}, {"quota_status", c.status},
                                {"topup_pct", c.topup}});
    db::set_setting("use_topup", c.use_topup);
    db::set_setting("video_when_out", c.video_when_out);
    auto a = account(id);
    EXPECT_EQ(a["quota_out"], c.out);
    EXPECT_EQ(a["on_topup"], c.on_topup);
    EXPECT_EQ(a["slow_video"], c.slow);
    // Each case gets its own account, so no quota figure carries over to the next.
    db::x("DELETE FROM accounts WHERE id=?", {id});
  }
}

// ---- Deleting ----------------------------------------------------------------------------------

TEST_F(Accounts, DeleteStopsItsWorkShutsItsBrowserAndReleasesItsTasks) {
  std::string a = add(), other = add();
  // A check that is still waiting on the page when the account is deleted.
  ASSERT_EQ(server->post("/api/accounts/" + a + "/check", "").status, 200);
  // Without this wait the delete could arrive before the check reached the gate, and there would
  // be no "cancelled" event to compare.
  ASSERT_TRUE(wait_until([&] { return script().has("ready:" + a); }));
  EXPECT_EQ(account(a)["busy_ops"], 1);

  // One task for each way a deletion can treat it. Unfinished tasks that continue a conversation
  // become errors, since only the deleted account could reach it. A queued task without one is
  // freed for another account. Running, idle and done tasks, and those of the other account, keep
  // their state.
  std::string queued_cont = task("queued", a, "conv-1");
  std::string idle_cont = task("idle", a, "conv-2");
  std::string stopped_cont = task("stopped", a, "conv-3");
  std::string queued = task("queued", a, std::nullopt, "sess-4");
  std::string running = task("running", a, std::nullopt, "sess-5");
  std::string idle = task("idle", a, std::nullopt);
  std::string done_cont = task("done", a, "conv-7");
  std::string others = task("queued", other, std::nullopt, "sess-8");

  auto r = server->del("/api/accounts/" + a);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (ojson{{"ok", true}}));

  // The check was cancelled before the browser was shut down, and wrote nothing afterwards.
  int cancelled = script().index("cancelled:" + a), shut = script().index("shutdown:" + a);
  // index() gives -1 for a missing event, and -1 would pass the "less than" check below, so both
  // events must be proven present first.
  ASSERT_GE(cancelled, 0);
  ASSERT_GE(shut, 0);
  EXPECT_LT(cancelled, shut);
  EXPECT_TRUE(row(a).is_null());
  EXPECT_FALSE(row(other).is_null());

  for (const auto& id : {queued_cont, idle_cont, stopped_cont}) {
    auto t = task_row(id);
    EXPECT_EQ(t["status"], "error");
    EXPECT_EQ(t["message"], "Tài khoản của hội thoại gốc đã bị xoá");
  }
  auto q = task_row(queued);
  EXPECT_EQ(q["status"], "queued");
  // Both links are cleared, because the session belonged to the deleted account and would mean
  // nothing to the next one.
  EXPECT_TRUE(q["account_id"].is_null());
  EXPECT_TRUE(q["session_id"].is_null());
  EXPECT_EQ(task_row(running)["status"], "running");
  EXPECT_EQ(task_row(running)["account_id"], a);
  EXPECT_EQ(task_row(idle)["account_id"], a);
  EXPECT_EQ(task_row(done_cont)["status"], "done");
  EXPECT_EQ(task_row(others)["account_id"], other);
  EXPECT_EQ(task_row(others)["session_id"], "sess-8");

  // No such account: nothing happens, still {"ok": true}.
  EXPECT_EQ(server->del("/api/accounts/nobody").json(), (ojson{{"ok", true}}));
}

TEST_F(Accounts, DeleteThatCannotShutTheBrowserChangesNothing) {
  // With the gate open the check finishes by itself, leaving a client whose shutdown the deletion
  // must call.
  open_gate();
  std::string a = add();
  server->post("/api/accounts/" + a + "/check", "");  // makes the account's client
  ASSERT_TRUE(wait_until([&] { return row(a)["status"] == "ok"; }));
  std::string cont = task("queued", a, "conv");
  // Set once the client exists, so the failure hits the deletion and nothing earlier.
  script().fail_shutdown = true;

  auto r = server->del("/api/accounts/" + a);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json(), (ojson{{"ok", false}, {"detail", "Không tắt được trình duyệt của tài khoản nên chưa xoá: không tắt được trình duyệt"}}));
  // The browser is shut before the store is touched: when that fails, the row is still there and
  // the task still queued for it.
  EXPECT_FALSE(row(a).is_null());
  EXPECT_EQ(task_row(cont)["status"], "queued");
  EXPECT_EQ(task_row(cont)["account_id"], a);

  // The account is still usable: a check runs in a new client and reaches the page.
  script().fail_shutdown = false;
  // The row already says "ok" from the first check; without this reset the wait below would pass
  // before the new check had done anything.
  db::update("accounts", a, {{"status", "unknown"}});
  EXPECT_EQ(server->post("/api/accounts/" + a + "/check", "").json(), (ojson{{"ok", true}}));
  ASSERT_TRUE(wait_until([&] { return row(a)["status"] == "ok"; }));
  EXPECT_EQ(account(a)["busy_ops"], 0);
  // And a second delete goes through.
  r = server->del("/api/accounts/" + a);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(row(a).is_null());
}

// ---- Operations --------------------------------------------------------------------------------

TEST_F(Accounts, ChecksRunInTheBackgroundAndAreCounted) {
  std::string a = add();
  // Repeated checks of one account are not merged. All three are held by the closed gate, so
  // busy_ops has to reach 3 and stay there.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(server->post("/api/accounts/" + a + "/check", "").json(), (ojson{{"ok", true}}));
  ASSERT_TRUE(wait_until([&] { return account(a)["busy_ops"] == 3; }));
  EXPECT_EQ(row(a)["status"], "checking");
  EXPECT_EQ(row(a)["status_msg"], "Đang kiểm tra");

  // One opening releases all three waiting checks, and the gate stays open for the quota and
  // refresh operations further down.
  open_gate();
  ASSERT_TRUE(wait_until([&] { return account(a)["busy_ops"] == 0; }));
  EXPECT_EQ(row(a)["status"], "ok");
  EXPECT_EQ(row(a)["status_msg"], "Đã đăng nhập");
  auto logs = log_texts();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "[Tài khoản 1] Đã đăng nhập Muse."), logs.end());

  // Quota and refresh start their operations the same way.
  EXPECT_EQ(server->post("/api/accounts/" + a + "/quota", "").json(), (ojson{{"ok", true}}));
  ASSERT_TRUE(wait_until([&] { return row(a)["quota_pct"] == 10; }));
  EXPECT_EQ(server->post("/api/accounts/" + a + "/refresh", "").json(), (ojson{{"ok", true}}));
  ASSERT_TRUE(wait_until([&] { return row(a)["status_msg"] == "Phiên tốt (vừa làm mới)"; }));
  // An id that names no account: answered, nothing opened.
  EXPECT_EQ(server->post("/api/accounts/nobody/check", "").json(), (ojson{{"ok", true}}));
}

TEST_F(Accounts, BulkStartsOneOperationPerEnabledAccountAndStopEndsThem) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(add());
  patch(ids[1], R"({"enabled": false})");
  patch(ids[3], R"({"enabled": false})");

  auto r = server->post("/api/accounts/bulk", R"({"action": "check"})");
  EXPECT_EQ(r.json(), (ojson{{"ok", true}, {"n", 3}}));
  // Waiting for the enabled accounts first gives the two absence checks below some weight; asked
  // right after the reply, they could pass merely because nothing had started yet.
  for (int i : {0, 2, 4}) ASSERT_TRUE(wait_until([&] { return script().has("ready:" + ids[i]); })) << i;
  EXPECT_FALSE(script().has("ready:" + ids[1]));
  EXPECT_FALSE(script().has("ready:" + ids[3]));
  EXPECT_EQ(row(ids[0])["status"], "checking");

  // "Quota" is refused though "quota" is accepted below, so action names must match exactly.
  // "login" exists as a route for one account but not in bulk.
  for (const char* bad : {R"({"action": "Quota"})", R"({"action": "login"})"}) {
    auto b = server->post("/api/accounts/bulk", bad);
    EXPECT_EQ(b.status, 400);
    EXPECT_EQ(b.json(), (ojson{{"detail", "Hành động không hợp lệ"}}));
  }
  EXPECT_EQ(server->post("/api/accounts/bulk", "{}").status, 422);

  // A hand-set "checking" with nothing running is reset too.
  db::update("accounts", ids[1], {{"status", "checking"}});
  auto s = server->post("/api/accounts/stop", "");
  // n counts the operations ended, not the rows reset: ids[1] also goes back to "unknown" below,
  // yet the answer is 3.
  EXPECT_EQ(s.json(), (ojson{{"ok", true}, {"n", 3}}));
  for (int i : {0, 1, 2, 4}) {
    ASSERT_TRUE(wait_until([&] { return account(ids[i])["busy_ops"] == 0; }));
    EXPECT_EQ(row(ids[i])["status"], "unknown");
    EXPECT_EQ(row(ids[i])["status_msg"], "Đã dừng kiểm tra");
  }
  // A cancelled check writes nothing afterwards.
  open_gate();
  // Gives a check that had survived the stop time to write "ok" through the now open gate. The row
  // is read only after that.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(row(ids[0])["status"], "unknown");
  EXPECT_EQ(server->post("/api/accounts/stop", "").json(), (ojson{{"ok", true}, {"n", 0}}));

  for (auto& id : ids) patch(id, R"({"enabled": false})");
  EXPECT_EQ(server->post("/api/accounts/bulk", R"({"action": "quota"})").json(), (ojson{{"ok", true}, {"n", 0}}));
}

TEST_F(Accounts, OneSignInWaitPerAccountUntilStopped) {
  std::string a = add();
  // Makes has_session() true, as with a browser window that is already open.
  script().session = true;
  EXPECT_EQ(server->post("/api/accounts/" + a + "/login", "").json(), (ojson{{"ok", true}}));
  // The wait must have opened its window before the second request, so that the request meets a
  // sign-in in progress.
  ASSERT_TRUE(wait_until([&] { return script().has("open:" + a + ":1"); }));
  EXPECT_EQ(row(a)["status_msg"], "Đang chờ bạn đăng nhập trong Chrome");

  EXPECT_EQ(server->post("/api/accounts/" + a + "/login", "").json(),
            (ojson{{"ok", true}, {"msg", "Cửa sổ đăng nhập đang mở"}}));
  EXPECT_TRUE(script().has("visible:" + a + ":1"));
  // Only one wait was opened; it is no background operation.
  auto ev = script().take();
  // The second request raised the existing window through set_visible; a count of 1 shows that it
  // did not open another.
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "open:" + a + ":1"), 1);
  EXPECT_EQ(account(a)["busy_ops"], 0);

  // n is 1 although busy_ops was 0: stopping also ends sign-in waits, which the busy counter
  // leaves out.
  EXPECT_EQ(server->post("/api/accounts/stop", "").json(), (ojson{{"ok", true}, {"n", 1}}));
  EXPECT_EQ(row(a)["status"], "unknown");
  EXPECT_EQ(row(a)["status_msg"], "Đã dừng kiểm tra");
  // The sign-in was held in state(), so its cancellation shows as an event from the gate.
  ASSERT_TRUE(wait_until([&] { return script().has("cancelled:" + a); }));

  // A new request after the wait ended starts a new one.
  EXPECT_EQ(server->post("/api/accounts/" + a + "/login", "").json(), (ojson{{"ok", true}}));
  // Waits for a count of 2, not just for the event, because the first opening is still in the
  // list.
  ASSERT_TRUE(wait_until([&] {
    auto e = script().take();
    return std::count(e.begin(), e.end(), "open:" + a + ":1") == 2;
  }));
  open_gate();
  ASSERT_TRUE(wait_until([&] { return row(a)["status"] == "ok"; }));
}

TEST_F(Accounts, RunningCountsTheExecutionsOfEachAccount) {
  std::string a = add(), b = add();
  // The tasks start with no account in their rows; the account row handed to _launch decides whose
  // executions they are.
  std::string t1 = task("queued", "", std::nullopt), t2 = task("queued", "", std::nullopt);
  auto acc = row(a);
  // Launched on the loop, where the runner's coroutines run. The closed gate keeps both executions
  // alive, so the list below can count them.
  async::run_on_loop([&] {
    worker::runner()._launch(task_row(t1), acc);
    worker::runner()._launch(task_row(t2), acc);
  });
  auto j = list();
  EXPECT_EQ(j["accounts"][0]["running"], 2);
  EXPECT_EQ(j["accounts"][1]["running"], 0);
  // Executions and operations are separate figures: two running tasks add nothing to busy_ops.
  EXPECT_EQ(j["accounts"][0]["busy_ops"], 0);
  worker::runner().stop(std::vector<std::string>{t1, t2});
  // Stopped executions still have to unwind on the loop, so the count is read again only after
  // none is active.
  ASSERT_TRUE(wait_until([] { return worker::runner().active_count() == 0; }));
  EXPECT_EQ(account(a)["running"], 0);
  (void)b;
}

TEST_F(Accounts, BrowserRouteShowsOrHidesOnlyAnOpenPage) {
  std::string a = add();
  EXPECT_EQ(server->post("/api/accounts/" + a + "/browser?show=false", "").json(), (ojson{{"ok", true}}));
  // Without an open session the route still answers ok but never calls set_visible, so hiding a
  // page does not start a browser.
  EXPECT_TRUE(script().take().empty());

  script().session = true;
  server->post("/api/accounts/" + a + "/browser?show=false", "");
  server->post("/api/accounts/" + a + "/browser", "");
  // The second call has no show parameter and yields ":1", so showing is the default. Comparing
  // the whole list also rules out an "open" event.
  EXPECT_EQ(script().take(), (std::vector<std::string>{"visible:" + a + ":0", "visible:" + a + ":1"}));
  EXPECT_EQ(server->post("/api/accounts/" + a + "/browser?show=perhaps", "").status, 422);
}

}  // namespace
