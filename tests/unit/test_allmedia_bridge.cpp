// The All Media bridge: quoting, the success record, the account lookup and the readiness rule
// over the runner's shared client.
#include "allmedia_fake.h"

#include "zrstudio/api/app.h"

using namespace amtest;

namespace {

// Outcome of a call that may be refused. A status of 0 with an empty detail means no refusal was
// thrown, so tests can compare one value for success and for failure.
struct Refused {
  int status = 0;
  std::string detail;
};

// Runs f and turns a thrown zrstudio::Refusal into its HTTP status and text. Other exception types
// are not caught here, so they leave the helper and fail the test instead of passing as a refusal.
template <class F>
Refused refusal_of(F&& f) {
  try {
    f();
  } catch (const zrstudio::Refusal& r) {
    return {zrstudio::api::status_of(r), r.what()};
  }
  return {};
}

TEST(AllMediaQuote, WritesJsonStringLiteralsWithLettersAsThemselves) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"abc-123", "\"abc-123\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\f", "\"C:\\\\dir\\\\f\""},
      {"a\nb\rc\td\be\ff", "\"a\\nb\\rc\\td\\be\\ff\""},
      {std::string("x\x01y\x1f", 4), "\"x\\u0001y\\u001f\""},
      {"Tiếng Việt đẹp 🎬", "\"Tiếng Việt đẹp 🎬\""},
      {"</script>\u2028", "\"</script>\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(allmedia::_q(c.in), c.out) << c.in;
  // Whatever the text, the literal reads back as the same text.
  std::string nasty = "\"); window.evil(\"\\\n";
  // The text holds a quote, a closing bracket, a backslash and a newline, which would end the
  // literal early if one of them were left unescaped. Parsing it back shows that none was.
  EXPECT_EQ(Json::parse(allmedia::_q(nasty)).get<std::string>(), nasty);
}

TEST(AllMediaOk, PutsOkFirstAndKeepsOrder) {
  EXPECT_EQ(allmedia::ok().dump(), R"({"ok":true})");
  EXPECT_EQ(allmedia::ok(Json{{"b", 1}, {"a", "x"}}).dump(), R"({"ok":true,"b":1,"a":"x"})");
  // A caller's own "ok" replaces the value but not the position: z was given first, yet ok still
  // leads the output, now false.
  EXPECT_EQ(allmedia::ok(Json{{"z", 1}, {"ok", false}}).dump(), R"({"ok":false,"z":1})");
}

class BridgeTest : public AllMediaTest {
 protected:
  // The helpers below post work to the loop and wait for it, so its thread has to be running
  // before the first test starts.
  static void SetUpTestSuite() { async::start_loop_thread(); }
  // _client on the loop; returns the refusal (status 0 when it succeeded).
  Refused client(const std::string& id) {
    return refusal_of([&] {
      on_loop<int>([id]() -> awaitable<int> {
        auto c = co_await allmedia::_client(id);
        co_return c.get() != nullptr;
      });
    });
  }
  // The fake is read on the loop, where the clients also run, so the count is not read while a
  // pass is changing it.
  int passes(const std::string& id) { return async::run_on_loop([&] { return fake(id).passes; }); }
};

TEST_F(BridgeTest, UnknownAccountIs404AndMakesNoClient) {
  auto r = client("nope");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.detail, "Không có tài khoản này");
  auto ids = async::run_on_loop([] { return worker::runner().client_ids(); });
  // The refused lookup must not leave an entry behind in the runner under the unknown id.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "nope"), 0);
  r = refusal_of([&] {
    on_loop<Json>([]() -> awaitable<Json> { co_return co_await allmedia::_js("nope", "window.__zr.sessions()", 30); });
  });
  EXPECT_EQ(r.status, 404);
}

TEST_F(BridgeTest, OnePassPerWindowWhileTheSessionLives) {
  account("a1", "Acc One");
  // The runner's client may already be ready: All Media still runs its own first pass.
  async::run_on_loop([] { (void)worker::runner().client("a1"); });
  // Both a session object and the alive flag are set, because the freshness rule looks at both.
  // Without them the later calls would run a pass whatever the age of the record.
  async::run_on_loop([&] {
    fake("a1").m.session = std::make_shared<zrstudio::engine::cdp::CDPSession>("ws://127.0.0.1:1/x");
    fake("a1").m.alive = true;
  });
  EXPECT_EQ(client("a1").status, 0);
  EXPECT_EQ(passes("a1"), 1);
  const double t0 = t;
  // The record holds the value t had at the pass. The checks that follow measure the 120 second
  // window from it.
  EXPECT_EQ(async::run_on_loop([] { return allmedia::_ready.at("a1"); }), t0);

  t = t0 + 60;
  EXPECT_EQ(client("a1").status, 0);
  t = t0 + 120;  // exactly the window: still fresh
  EXPECT_EQ(client("a1").status, 0);
  EXPECT_EQ(passes("a1"), 1);
  t = t0 + 120.01;  // a moment later: a new pass
  EXPECT_EQ(client("a1").status, 0);
  EXPECT_EQ(passes("a1"), 2);
  EXPECT_EQ(async::run_on_loop([] { return allmedia::_ready.at("a1"); }), t0 + 120.01);

  // The browser went away while the record is fresh: the dead session forces a pass.
  t += 1;
  // The last pass was recorded at t0 + 120.01 and t has moved by 1 since, well inside the window.
  // The third pass can therefore come only from the dead session.
  async::run_on_loop([&] { fake("a1").m.alive = false; });
  EXPECT_EQ(client("a1").status, 0);
  EXPECT_EQ(passes("a1"), 3);
  // No session at all also forces one.
  t += 1;
  async::run_on_loop([&] { fake("a1").m.session = nullptr; });
  EXPECT_EQ(client("a1").status, 0);
  EXPECT_EQ(passes("a1"), 4);
}

TEST_F(BridgeTest, PassGetsTheAccountsProxy) {
  db::x("INSERT INTO proxies (id, host, port, username, password, created_at) VALUES ('p1', '10.1.2.3', 8080, '', '', 1)");
  account("a1", "Acc One", 1, "p1");
  account("a2", "Acc Two", 2);
  EXPECT_EQ(client("a1").status, 0);
  EXPECT_EQ(client("a2").status, 0);
  async::run_on_loop([&] {
    // The fake notes the proxy host of each pass, and "-" for an account that has none. Reading
    // both accounts shows that one account's proxy does not leak into the other's pass.
    EXPECT_EQ(fake("a1").pass_proxies, std::vector<std::string>{"10.1.2.3"});
    EXPECT_EQ(fake("a2").pass_proxies, std::vector<std::string>{"-"});
  });
}

TEST_F(BridgeTest, FailedPassNamesTheAccountKeepsTheRecordAndRetriesAtOnce) {
  account("a1", "Máy \"Một\"");
  EXPECT_EQ(client("a1").status, 0);
  const double t0 = t;
  // 500 is past the 120 second window, so the next call needs a pass, and that pass is the one
  // made to fail.
  t = t0 + 500;
  async::run_on_loop([&] {
    fake("a1").ready_fail = [] { throw muse::NotLoggedIn("Tài khoản chưa đăng nhập Muse"); };
  });
  auto r = client("a1");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail, "Không mở được Muse của Máy \"Một\": Tài khoản chưa đăng nhập Muse");
  // The failed pass leaves the earlier time t0 in place. Had it stored t0 + 500, the next call
  // could take the account for ready.
  EXPECT_EQ(async::run_on_loop([] { return allmedia::_ready.at("a1"); }), t0);
  // One second later, no back-off: it tries again, and a good pass records its own time.
  t += 1;
  async::run_on_loop([&] { fake("a1").ready_fail = {}; });
  EXPECT_EQ(client("a1").status, 0);
  // Three passes: the first good one, the failed one, which the fake also counts, and the retry
  // one second later.
  EXPECT_EQ(passes("a1"), 3);
  EXPECT_EQ(async::run_on_loop([] { return allmedia::_ready.at("a1"); }), t0 + 501);
}

TEST_F(BridgeTest, TwoStaleCallsRunTwoPassesOneAfterTheOther) {
  account("a1", "Acc One");
  async::run_on_loop([] { (void)worker::runner().client("a1"); });
  // A pass of 30 ms keeps the first call busy while the second is posted, so the two overlap.
  async::run_on_loop([&] { fake("a1").pass_ms = 30; });
  auto one = []() -> awaitable<int> {
    auto c = co_await allmedia::_client("a1");
    co_return c.get() != nullptr;
  };
  auto f1 = async::post_to_loop(one);
  auto f2 = async::post_to_loop(one);
  // Each coroutine gives 1 for a client that is not null, so a sum of 2 means both calls got one.
  EXPECT_EQ(f1.get() + f2.get(), 2);
  EXPECT_EQ(passes("a1"), 2);
}

TEST_F(BridgeTest, PageFailuresBecomeMuseErrors) {
  account("a1", "Acc One");
  async::run_on_loop([] { (void)worker::runner().client("a1"); });
  async::run_on_loop([&] {
    // The scripted page picks its failure by the expression text: a script error, a timeout and a
    // lost connection. Other expressions are echoed back, which serves the success check at the
    // end.
    fake("a1").m.page = [](const std::string& e) -> Json {
      if (e == "throw()") throw zrstudio::engine::cdp::CDPError("TypeError: x is not a function");
      if (e == "slow()") throw async::TimeoutError();
      if (e == "gone()") throw zrstudio::engine::cdp::CDPError("Mất kết nối với Chrome");
      return Json{{"echo", e}};
    };
  });
  auto js = [&](std::string e) {
    return refusal_of([&] {
      on_loop<Json>([e]() -> awaitable<Json> { co_return co_await allmedia::_js("a1", e, 40); });
    });
  };
  // The timeout is thrown without a text, so its detail stops right after the prefix, while the
  // two CDPError cases carry their own message behind it.
  struct Case {
    std::string expr, detail;
  } cases[] = {{"throw()", "Muse lỗi: TypeError: x is not a function"},
               {"slow()", "Muse lỗi: "},
               {"gone()", "Muse lỗi: Mất kết nối với Chrome"}};
  for (const auto& c : cases) {
    auto r = js(c.expr);
    EXPECT_EQ(r.status, 400) << c.expr;
    EXPECT_EQ(r.detail, c.detail) << c.expr;
  }
  Json v = on_loop<Json>([]() -> awaitable<Json> { co_return co_await allmedia::_js("a1", "fine()", 40); });
  EXPECT_EQ(v, (Json{{"echo", "fine()"}}));
  async::run_on_loop([&] {
    ASSERT_FALSE(fake("a1").m.calls.empty());
    // The second half of a recorded call is its timeout, so the 40 passed in must arrive at the
    // page unchanged.
    EXPECT_EQ(fake("a1").m.calls.back().second, 40);
  });
}

}  // namespace
