// The Muse client against a scripted page: errors, page-helper calls, opening and readiness,
// sending with its one reload-and-resend. The clock is virtual, so the client's fixed waits (2 s,
// 4 s, 15 s) are checked exactly without sleeping through them. Result polling, approvals,
// downloads, cancel, quota and reload: test_muse_client_results.cpp.
#include "muse_client_fake.h"

namespace {

// ----------------------------------------------------------------------------------------
// Errors and the page-helper script

TEST(MuseErrors, HopelessFollowsTheLastReply) {
  // Terms are matched as substrings of the case-folded reply, so any text around them is allowed.
  // The empty and the merely questioning replies show that a reply alone does not make the failure
  // hopeless.
  struct Case {
    std::string reply;
    bool hopeless;
  } cases[] = {
      {"", false},
      {"Bạn muốn ảnh màu gì? Xác nhận giúp mình nhé.", false},
      {"You have reached your LIMIT for today", true},
      {"Unlimited plans only", true},  // substring inside a longer word
      {"Video is not available here", true},
      {"error: not_available", true},
      {"Bạn đã dùng hết HẠN MỨC tháng này", true},  // Vietnamese capitals fold too
      {"Tính năng này chưa được hỗ trợ ở KHU VỰC của bạn", true},
      {"Quota exceeded", true},
  };
  for (const auto& c : cases) {
    // The first argument is the message what() returns; the second is the reply that is searched.
    // Without a reply the flag stays false.
    NoMediaReply e("msg", c.reply);
    EXPECT_EQ(e.hopeless, c.hopeless) << c.reply;
    EXPECT_STREQ(e.what(), "msg");
  }
  EXPECT_FALSE(NoMediaReply("msg").hopeless);
  // Pins the number of terms, so changing the list means changing this count too.
  EXPECT_EQ(NoMediaReply::HOPELESS.size(), 12u);
}

TEST(MuseErrors, NoMediaReplyIsAGenerationErrorButNotLoggedInIsNot) {
  // Handlers for generation failures also take a reply without media, but a missing sign-in has to
  // pass them by and needs its own handler.
  static_assert(std::is_base_of_v<GenerationError, NoMediaReply>);
  static_assert(!std::is_base_of_v<GenerationError, NotLoggedIn>);
  bool caught = false;
  try {
    throw NoMediaReply("x", "limit");
  } catch (const GenerationError& e) {
    caught = true;
  }
  EXPECT_TRUE(caught);
  EXPECT_THROW(
      {
        try {
          // The inner handler must not match; the exception has to travel past it to the outer
          // check.
          throw NotLoggedIn("y");
        } catch (const GenerationError&) {
          FAIL() << "NotLoggedIn caught as GenerationError";
        }
      },
      NotLoggedIn);
}

TEST(MuseErrors, MediaKey) {
  struct Case {
    Json item;
    std::string key;
  } cases[] = {
      {{{"path", "/out/a.png"}, {"bytes", 1234}, {"kind", "image"}}, "/out/a.png|1234"},
      {{{"path", "/out/a.png"}, {"kind", "image"}}, "/out/a.png|None"},
      {{{"path", "/out/b.mp4"}, {"bytes", 0}}, "/out/b.mp4|0"},
  };
  // A missing size is written as None and a size of zero as 0, so the two give different keys for
  // the same path.
  for (const auto& c : cases) EXPECT_EQ(muse::media_key(c.item), c.key);
}

TEST(MuseHost, ComesFromTheEnvironment) {
  // The variable is read on each call: the same process sees the set host, then the default, and
  // the page address follows the host.
  setenv("TARVO_MUSE_HOST", "muse.localhost:4431", 1);
  EXPECT_EQ(muse::muse_host(), "muse.localhost:4431");
  EXPECT_EQ(muse::MUSE_URL(), "https://muse.localhost:4431/thread/new");
  unsetenv("TARVO_MUSE_HOST");
  EXPECT_EQ(muse::muse_host(), muse::DEFAULT_HOST);
  // Left at the host that the addresses in the tests below are written for.
  setenv("TARVO_MUSE_HOST", "muse.test", 1);
}

TEST_F(MuseClientTest, EveryCallInjectsTheScriptAskingTheProviderEachTime) {
  FakeClient c;
  c.page = [](const std::string&) { return Json(7); };
  // The counter is shared and may already be above zero, so the difference is checked and not the
  // total.
  const int before = helper_reads;
  EXPECT_EQ(run(c._js("window.__zr.path()", 5)), Json(7));
  EXPECT_EQ(run(c._js("window.__zr.path()", 5)), Json(7));
  EXPECT_EQ(helper_reads - before, 2);
  // No session at first: one reconnect (attach + Page.enable), then script and expression.
  EXPECT_EQ(c.ops, (std::vector<std::string>{"attach", "send Page.enable", "inject", "inject"}));
  // Two evaluations for four operations: injecting the script is recorded apart from evaluating
  // the expression.
  ASSERT_EQ(c.evals.size(), 2u);
  EXPECT_EQ(c.evals[0].timeout, 5);
}

TEST_F(MuseClientTest, ProviderFailureReachesTheCaller) {
  FakeClient c;
  muse::set_helper_provider([]() -> std::string { throw std::runtime_error("no script"); });
  EXPECT_EQ(error_of<std::runtime_error>([&] { run(c._js("window.__zr.state()", 20)); }), "no script");
  // The script is fetched before the expression goes to the page, so a failing provider means
  // nothing was evaluated.
  EXPECT_TRUE(c.evals.empty());
}

TEST_F(MuseClientTest, FailedInjectionReconnectsOnceThenGivesUp) {
  {
    FakeClient c;
    // Connecting first and clearing the record leaves just the recovery steps to compare.
    run(c._reconnect());
    c.ops.clear();
    // One failure is repaired: the old session is closed, a new one attached, and the script
    // injected again before the expression runs.
    c.inject_failures = 1;
    c.page = [](const std::string&) { return Json("ok"); };
    EXPECT_EQ(run(c._js("window.__zr.path()")), Json("ok"));
    EXPECT_EQ(c.ops, (std::vector<std::string>{"inject", "close", "attach", "send Page.enable", "inject"}));
  }
  {
    FakeClient c;
    run(c._reconnect());
    // The second failure falls on the retry, which gets no further attempt, and the caller sees
    // the lost-connection text.
    c.inject_failures = 2;
    EXPECT_EQ(error_of<CDPError>([&] { run(c._js("window.__zr.path()")); }), "Mất kết nối với Chrome");
    EXPECT_TRUE(c.evals.empty());
  }
}

TEST_F(MuseClientTest, ReconnectToAClosedBrowserFails) {
  FakeClient c;
  c.reachable = false;
  EXPECT_EQ(error_of<CDPError>([&] { run(c._js("window.__zr.state()")); }), "Chrome của tài khoản đã đóng");
}

TEST_F(MuseClientTest, ABrowserThatEndsWhileItIsAttachedIsAClosedBrowser) {
  const std::string unreadable = "DevTools HTTP GET /json: Couldn't connect to server";
  {
    // Gone between the check and the attach.
    FakeClient c;
    // The hook runs after the first reachability check has passed. Clearing the flag there means
    // the client must look again once the attach fails, to tell a closed browser from some other
    // fault.
    c.before_attach = [&] {
      c.reachable = false;
      throw std::runtime_error(unreadable);
    };
    EXPECT_EQ(error_of<CDPError>([&] { run(c._js("window.__zr.state()")); }), "Chrome của tài khoản đã đóng");
  }
  {
    // Still there: the attach's own failure is passed on as it is.
    FakeClient c;
    c.before_attach = [&] { throw std::runtime_error(unreadable); };
    // The more specific type is caught first, so a failure wrongly turned into a closed-browser
    // error is reported as such and does not slip into the general handler.
    try {
      run(c._js("window.__zr.state()"));
      ADD_FAILURE() << "no failure";
    } catch (const CDPError&) {
      ADD_FAILURE() << "taken for a closed browser";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), unreadable);
    }
  }
}

TEST_F(MuseClientTest, StateTurnsDevToolsFailuresIntoAnErrorRecord) {
  FakeClient c;
  // A DevTools failure becomes a record with an "error" key, which lets the readiness loop below
  // keep polling. Other exception types still reach the caller.
  c.page = [](const std::string&) -> Json { throw CDPError("Lỗi JS: boom"); };
  Json st = run(c.state());
  EXPECT_EQ(st, Json({{"error", "Lỗi JS: boom"}}));
  c.page = [](const std::string&) -> Json { throw std::runtime_error("other"); };
  EXPECT_THROW(run(c.state()), std::runtime_error);
}

// ----------------------------------------------------------------------------------------
// Opening

TEST_F(MuseClientTest, OpenSendsTabsOffTheMuseHostToTheNewThreadPage) {
  // The host must be the real host of the address: "about:blank#muse.test" contains the text and
  // is still sent away. An empty or null address counts as being elsewhere.
  struct Case {
    Json href;
    bool navigates;
  } cases[] = {
      {"", true},
      {nullptr, true},
      {"https://example.org/x", true},
      {"https://muse.test/thread/1f0c", false},
      {"https://muse.test/", false},
      {"https://muse.test/thread/new?x=1", false},
      // A tab found on a Muse page without a message box (a quota reading cut short) never
      // turns ready there.
      {"https://muse.test/subscriptions", true},
      {"about:blank#muse.test", true},
  };
  for (const auto& cs : cases) {
    FakeClient c;
    c.href = cs.href;
    run(c.open());
    const bool navigated =
        std::find(c.ops.begin(), c.ops.end(), "send Page.navigate https://muse.test/thread/new") != c.ops.end();
    EXPECT_EQ(navigated, cs.navigates) << cs.href.dump();
    // Hiding the window is the last step whether or not the tab was moved.
    EXPECT_EQ(c.ops.back(), "visible 0");
    // Navigation is followed by one wait of 3 s; a tab left in place costs no wait.
    EXPECT_EQ(c.sleeps, cs.navigates ? std::vector<double>{3.0} : std::vector<double>{});
  }
  // A page this client's own session took there (its quota reading under way) is left alone.
  FakeClient c;
  // The first open gives the client a session, so the second one differs from the table's
  // subscriptions case just in who took the tab there.
  run(c.open());
  c.href = "https://muse.test/subscriptions";
  c.ops.clear();
  run(c.open());
  EXPECT_EQ(std::count(c.ops.begin(), c.ops.end(), "send Page.navigate https://muse.test/thread/new"), 0);
}

TEST_F(MuseClientTest, OpenWithVpn) {
  // A page loaded before the VPN came up has to be loaded again: on the host by a reload,
  // elsewhere by the navigation that was due anyway, so no tab gets both. With the VPN already on,
  // the page stays.
  struct Case {
    std::string name;
    std::string vpn_state;
    Json href;
    std::vector<std::string> after_href;
  } cases[] = {
      {"already on", "on", "https://muse.test/thread/x", {"visible 0"}},
      {"turned on, on host", "turned_on", "https://muse.test/thread/x", {"send Page.reload", "visible 0"}},
      {"turned on, navigated", "turned_on", "about:blank",
       {"send Page.navigate https://muse.test/thread/new", "visible 0"}},
  };
  for (const auto& cs : cases) {
    FakeClient c;
    c.vpn = true;
    c.href = cs.href;
    c.vpn_fn = [&](int) { return std::pair<std::string, std::string>(cs.vpn_state, "Japan - Tokyo"); };
    run(c.open());
    // Operations before the address is read, such as attaching, are left out of the comparison.
    auto it = std::find(c.ops.begin(), c.ops.end(), "href");
    ASSERT_NE(it, c.ops.end());
    EXPECT_EQ(std::vector<std::string>(it + 1, c.ops.end()), cs.after_href) << cs.name;
    EXPECT_EQ(c.logs, std::vector<std::string>{"[VPN] Touch VPN đang bật trong Chrome tài khoản (Japan - Tokyo)"});
    // The browser port is remembered as the mark that the VPN was dealt with for this browser.
    EXPECT_EQ(c.vpn_port, 9222);
  }
}

TEST_F(MuseClientTest, VpnIsNeverTriedWithAProxyAndAFailureIsNotRepeatedOnThePort) {
  {
    FakeClient c;
    c.vpn = true;
    // With a proxy the VPN step is skipped entirely, so the port stays unmarked as well.
    run(c.open(ProxyRecord{"10.0.0.1", 8080, "u", "p"}));
    EXPECT_EQ(std::count(c.ops.begin(), c.ops.end(), "vpn 9222"), 0);
    EXPECT_FALSE(c.vpn_port.has_value());
  }
  FakeClient c;
  c.vpn = true;
  // The failure is logged and opening goes on without the VPN. The port is marked even so, which
  // is why the second open neither tries again nor logs again.
  c.vpn_fn = [](int) -> std::pair<std::string, std::string> { throw std::runtime_error("panel không mở"); };
  run(c.open());
  run(c.open());
  EXPECT_EQ(std::count(c.ops.begin(), c.ops.end(), "vpn 9222"), 1);
  EXPECT_EQ(c.logs, std::vector<std::string>{"[VPN] ⚠ Không bật được Touch VPN, chạy tiếp không VPN: panel không mở"});
  EXPECT_EQ(c.vpn_port, 9222);
  // A new browser port tries again.
  c.port = 9333;
  run(c.open());
  EXPECT_EQ(std::count(c.ops.begin(), c.ops.end(), "vpn 9333"), 1);
}

TEST_F(MuseClientTest, OpenKeepsALiveConnectionUnlessTheProxyChanges) {
  FakeClient c;
  const ProxyRecord p{"10.0.0.1", 8080, "u", "p"};
  run(c.open(p));
  c.ops.clear();
  // The same proxy record keeps both browser and session; a different host is enough to replace
  // them.
  run(c.open(p));
  EXPECT_EQ(std::count(c.ops.begin(), c.ops.end(), "close"), 0);
  EXPECT_EQ(std::count(c.ops.begin(), c.ops.end(), "attach"), 0);
  c.ops.clear();
  run(c.open(ProxyRecord{"10.0.0.2", 8080, "u", "p"}));
  // The old session is closed before the browser is started with the new proxy, and the start
  // itself is hidden.
  EXPECT_EQ(c.ops[0], "close");
  EXPECT_EQ(c.ops[1], "start 10.0.0.2 hidden");
  EXPECT_EQ(c.proxy->host, "10.0.0.2");
}

TEST_F(MuseClientTest, EnsureReadyAlwaysHidesTheWindow) {
  FakeClient c;
  c.page = [](const std::string& e) -> Json {
    if (starts(e, "window.__zr.state()")) return {{"connected", true}, {"hasChat", true}, {"loginPage", false}};
    return nullptr;
  };
  // The window is opened visible on purpose, so that the hiding seen below can only come from the
  // readiness call.
  run(c.open(std::nullopt, true));
  EXPECT_EQ(c.ops.back(), "visible 1");
  c.ops.clear();
  Json st = run(c.ensure_ready());
  EXPECT_EQ(std::count(c.ops.begin(), c.ops.end(), "visible 0"), 1);
  EXPECT_TRUE(st["hasChat"].get<bool>());
}

TEST_F(MuseClientTest, CloseAndShutdown) {
  FakeClient c;
  // Closing without a session does nothing, while shutdown stops the browser even when no session
  // was ever attached.
  run(c.close());
  EXPECT_TRUE(c.ops.empty());
  run(c.shutdown());
  EXPECT_EQ(c.ops, std::vector<std::string>{"stop"});
  run(c._reconnect());
  run(c.close());
  EXPECT_EQ(c.session, nullptr);
}

// ----------------------------------------------------------------------------------------
// Readiness

struct ReadyScript {
  // Page state and sign-in probe as functions of the virtual time since the start.
  std::function<Json(double)> state;
  std::function<Json(double)> auth;
};

void script(FakeClient& c, ReadyScript s) {
  // The script is copied into the function, but the client is held by reference because its
  // virtual clock is read at each call. The client stores this function itself, so the reference
  // lasts as long as the function is in use there.
  c.page = [&c, s](const std::string& e) -> Json {
    if (starts(e, "window.__zr.state()")) return s.state(c.t());
    if (starts(e, "window.__zr.auth()")) return s.auth(c.t());
    return nullptr;
  };
}

TEST_F(MuseClientTest, WaitReadyOutcomes) {
  // What ends the wait: a sign-in page does so at once, and a probe answering 401 or 403 does so
  // at the first probe, 10 s in. Anything else runs to 180 s, where the last probe decides the
  // kind: 200 with a machine state blames the machine, other codes such as 500 or 0 count as not
  // signed in.
  struct Case {
    std::string name;
    ReadyScript s;
    std::string error;  // empty: ready
    bool not_logged_in;
    double ends_at;
  } cases[] = {
      {"ready at once", {[](double) { return page_state(true, true); }, [](double) { return Json(); }}, "", false, 0},
      {"machine wakes at 30 s",
       {[](double t) { return page_state(t >= 30, true); },
        [](double) { return Json{{"http", 200}, {"vm", "waking"}}; }},
       "", false, 30},
      {"sign-in page at once, no probe",
       {[](double) { return page_state(false, false, true); }, [](double) { return Json{{"http", 401}}; }},
       "Tài khoản chưa đăng nhập Muse", true, 0},
      {"expired session",
       {[](double) { return page_state(false, true); }, [](double) { return Json{{"http", 401}, {"vm", ""}}; }},
       "Phiên đăng nhập Muse đã hết", true, 10},
      {"barred account",
       {[](double) { return page_state(false, true); }, [](double) { return Json{{"http", 403}}; }},
       "Phiên đăng nhập Muse đã hết", true, 10},
      {"machine never wakes",
       {[](double) { return page_state(false, true); },
        [](double) { return Json{{"http", 200}, {"vm", "sleeping"}}; }},
       "Máy ảo Muse chưa dậy sau 180 giây (trạng thái sleeping), thử lại sau", false, 180},
      {"connected without the message box",
       {[](double) { return page_state(true, false); }, [](double) { return Json{{"http", 500}}; }},
       "Tài khoản chưa đăng nhập Muse", true, 180},
      {"DevTools errors only",
       {[](double) -> Json { throw CDPError("Lỗi JS: x"); }, [](double) { return Json{{"http", 0}}; }},
       "Tài khoản chưa đăng nhập Muse", true, 180},
  };
  for (auto& cs : cases) {
    FakeClient c;
    script(c, cs.s);
    std::string got;
    bool nli = false;
    // Two handlers are needed because NotLoggedIn is not a GenerationError; the flag records which
    // one ran.
    try {
      Json st = run(c.wait_ready());
      EXPECT_TRUE(st["connected"].get<bool>()) << cs.name;
    } catch (const NotLoggedIn& e) {
      got = e.what();
      nli = true;
    } catch (const GenerationError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, cs.error) << cs.name;
    EXPECT_EQ(nli, cs.not_logged_in) << cs.name;
    // Allows one polling step of 2 s plus a little for rounding.
    EXPECT_NEAR(c.t(), cs.ends_at, 2.01) << cs.name;
    // The page state alone settles this case, so no probe may be spent on it.
    if (cs.name == "sign-in page at once, no probe") {
      EXPECT_EQ(c.count("window.__zr.auth()"), 0);
    }
  }
}

TEST_F(MuseClientTest, SignInProbesStartAfter8SecondsAndAre15SecondsApart) {
  FakeClient c;
  script(c, {[](double) { return page_state(false, true); }, [](double) { return Json{{"http", 200}, {"vm", "x"}}; }});
  EXPECT_THROW(run(c.wait_ready(60)), GenerationError);
  std::vector<double> probes;
  for (const auto& e : c.evals)
    if (starts(e.expr, "window.__zr.auth()")) probes.push_back(e.at);
  // Looks happen every 2 s, and a probe needs more than 8 s since the start and then more than 15
  // s since the last one. From 10 the next is due past 25, so 26, then 42 and 58; the one after
  // would fall beyond the 60 s limit.
  EXPECT_EQ(probes, (std::vector<double>{10, 26, 42, 58}));
  for (const auto& e : c.evals) EXPECT_EQ(e.timeout, 20) << e.expr;
}

// ----------------------------------------------------------------------------------------
// Sending

TEST(MuseSend, TransportFailureTest) {
  // True needs the reason send_failed without an ok of true, and an error that is missing, null,
  // empty or of kind transport. An error naming another kind is an answer from the other side, so
  // sending again is not called for. Replies that are not objects give false.
  struct Case {
    Json reply;
    bool failed;
  } cases[] = {
      {nullptr, false},
      {Json::object(), false},
      {{{"ok", false}, {"reason", "send_failed"}}, true},
      {{{"reason", "send_failed"}}, true},
      {{{"ok", false}, {"reason", "send_failed"}, {"error", Json::object()}}, true},
      {{{"ok", false}, {"reason", "send_failed"}, {"error", nullptr}}, true},
      {{{"ok", false}, {"reason", "send_failed"}, {"error", {{"kind", "transport"}, {"name", "LinkError"}}}}, true},
      {{{"ok", false}, {"reason", "send_failed"}, {"error", {{"kind", "gateway"}}}}, false},
      {{{"ok", false}, {"reason", "too_large"}}, false},
      {{{"ok", true}, {"reason", "send_failed"}}, false},
      {"send_failed", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MuseClient::_transport_failed(c.reply), c.failed) << c.reply.dump();
}

TEST_F(MuseClientTest, SendErrorTexts) {
  // The VPN wording needs both the VPN on and the reason send_failed, but here any error kind will
  // do, unlike the reload test above. An empty location is shown as Best Choice. The plain wording
  // quotes the reply in spaced form with its accents kept.
  struct Case {
    bool vpn;
    std::string location;
    Json reply;
    std::string what;
    std::string text;
  } cases[] = {
      {false, "", {{"ok", false}, {"reason", "too_large"}, {"chi_tiết", "ảnh lớn"}}, "yêu cầu",
       "Muse không nhận yêu cầu: {\"ok\": false, \"reason\": \"too_large\", \"chi_tiết\": \"ảnh lớn\"}"},
      {false, "", nullptr, "yêu cầu", "Muse không nhận yêu cầu: null"},
      {false, "", {{"ok", false}, {"reason", "send_failed"}}, "câu trả lời",
       "Muse không nhận câu trả lời: {\"ok\": false, \"reason\": \"send_failed\"}"},
      {true, "", {{"ok", false}, {"reason", "send_failed"}, {"error", {{"kind", "gateway"}}}}, "yêu cầu",
       "Muse không nhận yêu cầu khi đang bật Touch VPN (Best Choice) — tắt VPN hoặc đổi vị trí khác trong Cài đặt rồi chạy lại"},
      {true, "random-us", {{"ok", false}, {"reason", "send_failed"}}, "yêu cầu",
       "Muse không nhận yêu cầu khi đang bật Touch VPN (random-us) — tắt VPN hoặc đổi vị trí khác trong Cài đặt rồi chạy lại"},
      {true, "", {{"ok", false}, {"reason", "too_large"}}, "yêu cầu",
       "Muse không nhận yêu cầu: {\"ok\": false, \"reason\": \"too_large\"}"},
  };
  for (const auto& cs : cases) {
    FakeClient c;
    c.vpn = cs.vpn;
    c.vpn_location = cs.location;
    // The error is built and returned, not thrown, so its text can be read directly.
    EXPECT_EQ(std::string(c._send_error(cs.reply, cs.what).what()), cs.text);
  }
}

// Send replies in order; the page state is ready so a reload succeeds.
void sends(FakeClient& c, std::vector<Json> replies) {
  // The list is shared because copies of the function must all take from the same queue; with a
  // list of their own, a used reply could come back.
  auto left = std::make_shared<std::vector<Json>>(std::move(replies));
  c.page = [left](const std::string& e) -> Json {
    if (starts(e, "window.__zr.send(")) {
      Json r = left->front();
      // The last reply stays for later sends, so an unwanted extra send shows up in the counts
      // instead of reading an empty list.
      if (left->size() > 1) left->erase(left->begin());
      return r;
    }
    if (starts(e, "window.__zr.state()")) return page_state(true, true);
    return nullptr;
  };
}

const std::string RELOAD_LINE = "[Muse] Muse không nhận tin (send_failed) → làm mới phiên rồi gửi lại";

TEST_F(MuseClientTest, BrokenLinkReloadsOnceAndResendsTheSameExpression) {
  // An ok of true wins over the reason, so "accepted" does not reload although send_failed is
  // present. Only the first failure leads to a reload.
  struct Case {
    std::string name;
    std::vector<Json> replies;
    int sends;
    bool reload;
  } cases[] = {
      {"no error record", {{{"ok", false}, {"reason", "send_failed"}}, {{"ok", true}, {"sessionId", "t1"}}}, 2, true},
      {"transport error",
       {{{"ok", false}, {"reason", "send_failed"}, {"error", {{"kind", "transport"}}}}, {{"ok", true}, {"sessionId", "t1"}}},
       2, true},
      {"other error kind", {{{"ok", false}, {"reason", "send_failed"}, {"error", {{"kind", "gateway"}}}}}, 1, false},
      {"accepted", {{{"ok", true}, {"sessionId", "t1"}, {"reason", "send_failed"}}}, 1, false},
      {"fails twice", {{{"ok", false}, {"reason", "send_failed"}}, {{"ok", false}, {"reason", "send_failed"}, {"n", 2}}}, 2,
       true},
  };
  for (const auto& cs : cases) {
    FakeClient c;
    sends(c, cs.replies);
    Json reply = run(c._send("xin chào", {}, std::nullopt));
    // After two failures the second reply is returned as it is, with no exception at this level;
    // the extra "n" tells it from the first.
    EXPECT_EQ(reply, cs.replies.back()) << cs.name;
    EXPECT_EQ(c.count("window.__zr.send("), cs.sends) << cs.name;
    // This test never calls open, so a navigation to the new-thread page can only be the reload.
    const bool reloaded =
        std::count(c.ops.begin(), c.ops.end(), "send Page.navigate https://muse.test/thread/new") == 1;
    EXPECT_EQ(reloaded, cs.reload) << cs.name;
    EXPECT_EQ(c.logs, cs.reload ? std::vector<std::string>{RELOAD_LINE} : std::vector<std::string>{}) << cs.name;
    EXPECT_EQ(c.refresh_gen, cs.reload ? 1 : 0);
    std::vector<std::string> sent;
    for (const auto& e : c.evals)
      if (starts(e.expr, "window.__zr.send(")) sent.push_back(e.expr);
    // The resend must repeat the expression exactly, so the retry carries the same text,
    // attachments and thread.
    if (sent.size() == 2) {
      EXPECT_EQ(sent[0], sent[1]);
    }
  }
}

TEST_F(MuseClientTest, VpnReloadLineAndFailedReloadIsNotResent) {
  FakeClient c;
  c.vpn = true;
  c.page = [](const std::string& e) -> Json {
    if (starts(e, "window.__zr.send(")) return {{"ok", false}, {"reason", "send_failed"}};
    // The reload ends on a sign-in page, so waiting for readiness throws before the second send is
    // reached.
    if (starts(e, "window.__zr.state()")) return page_state(false, false, true);
    return nullptr;
  };
  EXPECT_EQ(error_of<NotLoggedIn>([&] { run(c._send("x", {}, "t1")); }), "Tài khoản chưa đăng nhập Muse");
  EXPECT_EQ(c.count("window.__zr.send("), 1);
  EXPECT_EQ(c.logs, std::vector<std::string>{
                        "[Muse] Muse không nhận tin (send_failed, đang bật Touch VPN) → làm mới phiên rồi gửi lại"});
  // The generation counts the attempt even though it failed.
  EXPECT_EQ(c.refresh_gen, 1);
  // The event must be set again on the failure path too, or code waiting for the reload to end
  // would stay blocked.
  EXPECT_TRUE(c.not_refreshing.is_set());
}

TEST_F(MuseClientTest, SubmitBuildsAnAsciiExpressionAndReturnsTheThread) {
  FakeClient c;
  sends(c, {{{"ok", true}, {"sessionId", "0e5a7f3c-1111-4222-8333-944455556666"}}});
  auto id = run(c.submit("image", "  Mèo 🐱 \"đội\" mũ\n ", "9:16", {TaskRef{"/no/such/file.png", "ref", ""}}));
  EXPECT_EQ(id, "0e5a7f3c-1111-4222-8333-944455556666");
  ASSERT_EQ(c.evals.size(), 1u);
  const std::string& e = c.evals[0].expr;
  EXPECT_EQ(e,
            "window.__zr.send(\"[T\\u1ea1o \\u1ea3nh \\u00b7 t\\u1ef7 l\\u1ec7 9:16 d\\u1ecdc]\\nM\\u00e8o "
            "\\ud83d\\udc31 \\\"\\u0111\\u1ed9i\\\" m\\u0169\", [], null)");
  // Read as unsigned, since a signed char above 0x7f would be negative and pass the check
  // unnoticed.
  for (unsigned char ch : e) EXPECT_LT(ch, 0x80);
  // A send is given 120 s, against the 20 s used for state and sign-in probes.
  EXPECT_EQ(c.evals[0].timeout, 120);
  // Missing reference files are dropped silently: nothing packed, no shrink line.
  EXPECT_TRUE(c.packed_refs.empty());
  EXPECT_TRUE(c.logs.empty());
}

TEST_F(MuseClientTest, SubmitAcceptance) {
  // A thread named in the reply wins over the given one, and an empty name counts as missing. With
  // neither, even an ok reply is refused, because there would be no thread to return.
  struct Case {
    Json reply;
    std::optional<std::string> given;
    std::string result;  // or the error text
  } cases[] = {
      {{{"ok", true}}, std::string("t-old"), "t-old"},
      {{{"ok", true}, {"sessionId", ""}}, std::string("t-old"), "t-old"},
      {{{"ok", true}, {"sessionId", "t-new"}}, std::string("t-old"), "t-new"},
      {{{"ok", true}}, std::nullopt, "Muse không nhận yêu cầu: {\"ok\": true}"},
      {{{"ok", false}, {"reason", "too_large"}}, std::nullopt, "Muse không nhận yêu cầu: {\"ok\": false, \"reason\": \"too_large\"}"},
      {nullptr, std::nullopt, "Muse không nhận yêu cầu: null"},
  };
  for (const auto& cs : cases) {
    FakeClient c;
    sends(c, {cs.reply});
    std::string got;
    try {
      got = run(c.submit("video", "p", "16:9", {}, cs.given));
    } catch (const GenerationError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, cs.result) << cs.reply.dump();
  }
}

TEST_F(MuseClientTest, SubmitPacksExistingReferencesAndLogsNotes) {
  FakeClient c;
  sends(c, {{{"ok", true}, {"sessionId", "t1"}}});
  // Any file that exists will do here; its content is not looked at by the checks.
  const auto here = std::filesystem::path(ZR_TEST_SRC_DIR) / "CMakeLists.txt";
  muse::Attachment att{"image", "a.jpg", "image/jpeg", std::make_shared<const std::string>("YWJj")};
  // The fake packer returns this instead of real packing: the attachments for the expression and
  // the notes, which are joined with "; " into one log line.
  c.pack_result = {{att}, {"video v.mkv → 5.8 MB", "2 ảnh → 3.1 MB"}};
  run(c.submit("remix", "x", "1:1", {TaskRef{"/missing.mp4", "ref", ""}, TaskRef{here.string(), "model", "L"}}));
  // The missing file is dropped before packing, so the packer sees one reference out of two.
  ASSERT_EQ(c.packed_refs.size(), 1u);
  EXPECT_EQ(c.packed_refs[0].path, here.string());
  EXPECT_EQ(c.logs, std::vector<std::string>{"[Muse] Tham chiếu quá nặng → đã tự thu nhỏ: video v.mkv → 5.8 MB; 2 ảnh → 3.1 MB"});
  EXPECT_NE(c.evals[0].expr.find(", [{\"kind\": \"image\", \"filename\": \"a.jpg\", \"mimeType\": \"image/jpeg\", \"dataBase64\": \"YWJj\"}], null)"),
            std::string::npos);
}

TEST_F(MuseClientTest, SayRefusedUsesItsOwnWord) {
  FakeClient c;
  sends(c, {{{"ok", false}, {"reason", "busy"}}});
  EXPECT_EQ(error_of<GenerationError>([&] { run(c.say("t1", "Có, làm tiếp")); }),
            "Muse không nhận câu trả lời: {\"ok\": false, \"reason\": \"busy\"}");
  // A reply to an existing thread is sent without the line naming kind and ratio, and the thread
  // id is quoted as the third argument. The reason "busy" is no transport failure, so no reload
  // comes in between.
  EXPECT_EQ(c.evals[0].expr, "window.__zr.send(\"C\\u00f3, l\\u00e0m ti\\u1ebfp\", [], \"t1\")");
}

}  // namespace
