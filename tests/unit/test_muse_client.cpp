// The Muse client against a scripted page: errors, page-helper calls, opening and readiness,
// sending with its one reload-and-resend, result polling, approvals, downloads, cancel,
// quota reading and page reload. The clock is virtual, so the client's fixed waits (2 s, 4 s, 15 s,
// 90 s, 180 s) are checked exactly without sleeping through them.
// A MuseClient whose browser and DevTools session are scripted: page-helper expressions are
// answered by a handler, the clock is virtual (every fixed wait advances it at once), and every
// browser/session step is recorded. The client's own logic (_js, open, readiness, sending,
// polling, quota, reload) runs unchanged on top.

#include "zrstudio/engine/muse.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace musetest {

namespace asio = boost::asio;
using zrstudio::engine::ProxyRecord;
using zrstudio::engine::muse::Json;
using zrstudio::engine::muse::MuseClient;
using zrstudio::engine::muse::TaskRef;
template <class T = void>
using awaitable = asio::awaitable<T>;

inline const std::string HELPER_TEXT = "/*page helper*/";
inline std::atomic<int> helper_reads{0};

inline void use_fake_helper() {
  zrstudio::engine::muse::set_helper_provider([] {
    ++helper_reads;
    return HELPER_TEXT;
  });
}

inline bool starts(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

struct Eval {
  double at;  // virtual seconds since the client was made
  std::string expr;
  double timeout;
};

class FakeClient : public MuseClient {
 public:
  FakeClient() : MuseClient("acc1", [this](const std::string& l) { logs.push_back(l); }) {}

  // Scripted page: answers one page-helper expression (may throw).
  std::function<Json(const std::string&)> page = [](const std::string&) { return Json(); };
  // Optional real-time delay of a page-helper expression (for ordering tests).
  std::function<double(const std::string&)> delay;
  int inject_failures = 0;
  bool alive = true;
  bool reachable = true;
  std::optional<int> port = 9222;
  Json href = "https://muse.test/thread/abc";
  std::function<std::pair<std::string, std::string>(int)> vpn_fn = [](int) {
    return std::pair<std::string, std::string>("on", "Japan - Tokyo");
  };
  std::vector<std::string> ops;
  std::vector<Eval> evals;
  std::vector<std::string> logs;
  std::vector<double> sleeps;
  std::vector<TaskRef> packed_refs;
  std::pair<std::vector<Json>, std::vector<std::string>> pack_result;
  double clock0 = 1.7e9;
  double clock = 1.7e9;
  bool virtual_time = true;

  double t() const { return clock - clock0; }

  std::vector<std::string> exprs() const {
    std::vector<std::string> out;
    for (const auto& e : evals) out.push_back(e.expr);
    return out;
  }
  int count(const std::string& prefix) const {
    int n = 0;
    for (const auto& e : evals) n += starts(e.expr, prefix) ? 1 : 0;
    return n;
  }

 protected:
  awaitable<void> _browser_start(std::optional<ProxyRecord> p, bool visible) override {
    ops.push_back(std::string("start ") + (p ? p->host : "-") + (visible ? " shown" : " hidden"));
    co_return;
  }
  std::optional<int> _browser_port() const override { return port; }
  bool _browser_reachable() const override { return reachable; }
  awaitable<void> _attach() override {
    ops.push_back("attach");
    session = std::make_shared<zrstudio::engine::cdp::CDPSession>("ws://127.0.0.1:1/devtools/page/x");
    alive = true;
    co_return;
  }
  bool _session_alive() const override { return session && alive; }
  awaitable<Json> _session_send(std::string method, Json params) override {
    ops.push_back("send " + method + (params.contains("url") ? " " + params["url"].get<std::string>() : ""));
    co_return Json::object();
  }
  awaitable<Json> _session_eval(std::string expr, double timeout) override {
    if (expr == HELPER_TEXT) {
      ops.push_back("inject");
      if (inject_failures > 0) {
        --inject_failures;
        throw zrstudio::engine::cdp::CDPError("Mất kết nối với Chrome");
      }
      co_return Json();
    }
    if (expr == "location.href") {
      ops.push_back("href");
      co_return href;
    }
    evals.push_back({t(), expr, timeout});
    if (delay) {
      double d = delay(expr);
      if (d > 0) {
        auto op = zrstudio::async::sleep_for(std::chrono::milliseconds(static_cast<int>(d * 1000)));
        co_await std::move(op);
      }
    }
    co_return page(expr);
  }
  awaitable<void> _session_close() override {
    ops.push_back("close");
    alive = false;
    co_return;
  }
  awaitable<void> _set_visible(bool visible) override {
    ops.push_back(visible ? "visible 1" : "visible 0");
    co_return;
  }
  awaitable<std::pair<std::string, std::string>> _vpn_ensure(int p) override {
    ops.push_back("vpn " + std::to_string(p));
    co_return vpn_fn(p);
  }
  PackFn _packer() const override {
    // The tests keep the client alive until every packing has run.
    auto* self = const_cast<FakeClient*>(this);
    return [self](const std::vector<TaskRef>& refs) {
      self->packed_refs = refs;
      return self->pack_result;
    };
  }
  awaitable<void> _browser_stop() override {
    ops.push_back("stop");
    co_return;
  }
  double _now() const override {
    if (virtual_time) return clock;
    return MuseClient::_now();
  }
  awaitable<void> _sleep(double s) override {
    sleeps.push_back(s);
    if (!virtual_time) {
      co_await MuseClient::_sleep(s);
      co_return;
    }
    clock += s;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
};

// Runs one awaitable to its end on a private loop and returns its value (or throws).
template <class T>
T run(awaitable<T> a) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, std::move(a), asio::use_future);
  ctx.run();
  return fut.get();
}

}  // namespace musetest

#include "zrstudio/base/async.h"
#include "zrstudio/base/json_text.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <stdexcept>
#include <type_traits>

using namespace musetest;
namespace muse = zrstudio::engine::muse;
using muse::GenerationError;
using muse::NoMediaReply;
using muse::NotLoggedIn;
using zrstudio::engine::cdp::CDPError;

namespace {

class MuseClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TARVO_MUSE_HOST", "muse.test", 1);
    zrstudio::engine::chrome::set_profiles_root(std::filesystem::temp_directory_path() / "zr_muse_unit_profiles");
    use_fake_helper();
  }
};

template <class E, class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

std::string b64(const std::string& s) {
  std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// ----------------------------------------------------------------------------------------
// Errors and the page-helper script

TEST(MuseErrors, HopelessFollowsTheLastReply) {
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
    NoMediaReply e("msg", c.reply);
    EXPECT_EQ(e.hopeless, c.hopeless) << c.reply;
    EXPECT_STREQ(e.what(), "msg");
  }
  EXPECT_FALSE(NoMediaReply("msg").hopeless);
  EXPECT_EQ(NoMediaReply::HOPELESS.size(), 12u);
}

TEST(MuseErrors, NoMediaReplyIsAGenerationErrorButNotLoggedInIsNot) {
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
  for (const auto& c : cases) EXPECT_EQ(muse::media_key(c.item), c.key);
}

TEST(MuseHost, ComesFromTheEnvironment) {
  setenv("TARVO_MUSE_HOST", "muse.localhost:4431", 1);
  EXPECT_EQ(muse::muse_host(), "muse.localhost:4431");
  EXPECT_EQ(muse::MUSE_URL(), "https://muse.localhost:4431/thread/new");
  unsetenv("TARVO_MUSE_HOST");
  EXPECT_EQ(muse::muse_host(), muse::DEFAULT_HOST);
  setenv("TARVO_MUSE_HOST", "muse.test", 1);
}

TEST_F(MuseClientTest, EveryCallInjectsTheScriptAskingTheProviderEachTime) {
  FakeClient c;
  c.page = [](const std::string&) { return Json(7); };
  const int before = helper_reads;
  EXPECT_EQ(run(c._js("window.__zr.path()", 5)), Json(7));
  EXPECT_EQ(run(c._js("window.__zr.path()", 5)), Json(7));
  EXPECT_EQ(helper_reads - before, 2);
  // No session at first: one reconnect (attach + Page.enable), then script and expression.
  EXPECT_EQ(c.ops, (std::vector<std::string>{"attach", "send Page.enable", "inject", "inject"}));
  ASSERT_EQ(c.evals.size(), 2u);
  EXPECT_EQ(c.evals[0].timeout, 5);
}

TEST_F(MuseClientTest, ProviderFailureReachesTheCaller) {
  FakeClient c;
  muse::set_helper_provider([]() -> std::string { throw std::runtime_error("no script"); });
  EXPECT_EQ(error_of<std::runtime_error>([&] { run(c._js("window.__zr.state()", 20)); }), "no script");
  EXPECT_TRUE(c.evals.empty());
}

TEST_F(MuseClientTest, FailedInjectionReconnectsOnceThenGivesUp) {
  {
    FakeClient c;
    run(c._reconnect());
    c.ops.clear();
    c.inject_failures = 1;
    c.page = [](const std::string&) { return Json("ok"); };
    EXPECT_EQ(run(c._js("window.__zr.path()")), Json("ok"));
    EXPECT_EQ(c.ops, (std::vector<std::string>{"inject", "close", "attach", "send Page.enable", "inject"}));
  }
  {
    FakeClient c;
    run(c._reconnect());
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

TEST_F(MuseClientTest, StateTurnsDevToolsFailuresIntoAnErrorRecord) {
  FakeClient c;
  c.page = [](const std::string&) -> Json { throw CDPError("Lỗi JS: boom"); };
  Json st = run(c.state());
  EXPECT_EQ(st, Json({{"error", "Lỗi JS: boom"}}));
  c.page = [](const std::string&) -> Json { throw std::runtime_error("other"); };
  EXPECT_THROW(run(c.state()), std::runtime_error);
}

// ----------------------------------------------------------------------------------------
// Opening

TEST_F(MuseClientTest, OpenSendsTabsOffTheMuseHostToTheNewThreadPage) {
  struct Case {
    Json href;
    bool navigates;
  } cases[] = {
      {"", true},
      {nullptr, true},
      {"https://example.org/x", true},
      {"https://muse.test/thread/1f0c", false},
      {"https://muse.test/subscriptions", false},
      {"about:blank#muse.test", false},  // a plain substring test
  };
  for (const auto& cs : cases) {
    FakeClient c;
    c.href = cs.href;
    run(c.open());
    const bool navigated =
        std::find(c.ops.begin(), c.ops.end(), "send Page.navigate https://muse.test/thread/new") != c.ops.end();
    EXPECT_EQ(navigated, cs.navigates) << cs.href.dump();
    EXPECT_EQ(c.ops.back(), "visible 0");
    EXPECT_EQ(c.sleeps, cs.navigates ? std::vector<double>{3.0} : std::vector<double>{});
  }
}

TEST_F(MuseClientTest, OpenWithVpn) {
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
    auto it = std::find(c.ops.begin(), c.ops.end(), "href");
    ASSERT_NE(it, c.ops.end());
    EXPECT_EQ(std::vector<std::string>(it + 1, c.ops.end()), cs.after_href) << cs.name;
    EXPECT_EQ(c.logs, std::vector<std::string>{"[VPN] Touch VPN đang bật trong Chrome tài khoản (Japan - Tokyo)"});
    EXPECT_EQ(c.vpn_port, 9222);
  }
}

TEST_F(MuseClientTest, VpnIsNeverTriedWithAProxyAndAFailureIsNotRepeatedOnThePort) {
  {
    FakeClient c;
    c.vpn = true;
    run(c.open(ProxyRecord{"10.0.0.1", 8080, "u", "p"}));
    EXPECT_EQ(std::count(c.ops.begin(), c.ops.end(), "vpn 9222"), 0);
    EXPECT_FALSE(c.vpn_port.has_value());
  }
  FakeClient c;
  c.vpn = true;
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
  run(c.open(p));
  EXPECT_EQ(std::count(c.ops.begin(), c.ops.end(), "close"), 0);
  EXPECT_EQ(std::count(c.ops.begin(), c.ops.end(), "attach"), 0);
  c.ops.clear();
  run(c.open(ProxyRecord{"10.0.0.2", 8080, "u", "p"}));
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
  run(c.open(std::nullopt, true));
  EXPECT_EQ(c.ops.back(), "visible 1");
  c.ops.clear();
  Json st = run(c.ensure_ready());
  EXPECT_EQ(std::count(c.ops.begin(), c.ops.end(), "visible 0"), 1);
  EXPECT_TRUE(st["hasChat"].get<bool>());
}

TEST_F(MuseClientTest, CloseAndShutdown) {
  FakeClient c;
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
  c.page = [&c, s](const std::string& e) -> Json {
    if (starts(e, "window.__zr.state()")) return s.state(c.t());
    if (starts(e, "window.__zr.auth()")) return s.auth(c.t());
    return nullptr;
  };
}

Json page_state(bool connected, bool chat, bool login = false) {
  return {{"connected", connected}, {"hasChat", chat}, {"loginPage", login}};
}

TEST_F(MuseClientTest, WaitReadyOutcomes) {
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
    EXPECT_NEAR(c.t(), cs.ends_at, 2.01) << cs.name;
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
  EXPECT_EQ(probes, (std::vector<double>{10, 26, 42, 58}));
  for (const auto& e : c.evals) EXPECT_EQ(e.timeout, 20) << e.expr;
}

// ----------------------------------------------------------------------------------------
// Sending

TEST(MuseSend, TransportFailureTest) {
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
    EXPECT_EQ(std::string(c._send_error(cs.reply, cs.what).what()), cs.text);
  }
}

// Send replies in order; the page state is ready so a reload succeeds.
void sends(FakeClient& c, std::vector<Json> replies) {
  auto left = std::make_shared<std::vector<Json>>(std::move(replies));
  c.page = [left](const std::string& e) -> Json {
    if (starts(e, "window.__zr.send(")) {
      Json r = left->front();
      if (left->size() > 1) left->erase(left->begin());
      return r;
    }
    if (starts(e, "window.__zr.state()")) return page_state(true, true);
    return nullptr;
  };
}

const std::string RELOAD_LINE = "[Muse] Muse không nhận tin (send_failed) → làm mới phiên rồi gửi lại";

TEST_F(MuseClientTest, BrokenLinkReloadsOnceAndResendsTheSameExpression) {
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
    EXPECT_EQ(reply, cs.replies.back()) << cs.name;
    EXPECT_EQ(c.count("window.__zr.send("), cs.sends) << cs.name;
    const bool reloaded =
        std::count(c.ops.begin(), c.ops.end(), "send Page.navigate https://muse.test/thread/new") == 1;
    EXPECT_EQ(reloaded, cs.reload) << cs.name;
    EXPECT_EQ(c.logs, cs.reload ? std::vector<std::string>{RELOAD_LINE} : std::vector<std::string>{}) << cs.name;
    EXPECT_EQ(c.refresh_gen, cs.reload ? 1 : 0);
    std::vector<std::string> sent;
    for (const auto& e : c.evals)
      if (starts(e.expr, "window.__zr.send(")) sent.push_back(e.expr);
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
    if (starts(e, "window.__zr.state()")) return page_state(false, false, true);
    return nullptr;
  };
  EXPECT_EQ(error_of<NotLoggedIn>([&] { run(c._send("x", {}, "t1")); }), "Tài khoản chưa đăng nhập Muse");
  EXPECT_EQ(c.count("window.__zr.send("), 1);
  EXPECT_EQ(c.logs, std::vector<std::string>{
                        "[Muse] Muse không nhận tin (send_failed, đang bật Touch VPN) → làm mới phiên rồi gửi lại"});
  EXPECT_EQ(c.refresh_gen, 1);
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
  for (unsigned char ch : e) EXPECT_LT(ch, 0x80);
  EXPECT_EQ(c.evals[0].timeout, 120);
  // Missing reference files are dropped silently: nothing packed, no shrink line.
  EXPECT_TRUE(c.packed_refs.empty());
  EXPECT_TRUE(c.logs.empty());
}

TEST_F(MuseClientTest, SubmitAcceptance) {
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
  const auto here = std::filesystem::path(ZR_TEST_SRC_DIR) / "CMakeLists.txt";
  Json att = muse::_att("a.jpg", "abc", "image/jpeg");
  c.pack_result = {{att}, {"video v.mkv → 5.8 MB", "2 ảnh → 3.1 MB"}};
  run(c.submit("remix", "x", "1:1", {TaskRef{"/missing.mp4", "ref", ""}, TaskRef{here.string(), "model", "L"}}));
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
  EXPECT_EQ(c.evals[0].expr, "window.__zr.send(\"C\\u00f3, l\\u00e0m ti\\u1ebfp\", [], \"t1\")");
}

// ----------------------------------------------------------------------------------------
// Result polling

struct Timeline {
  // Thread list and thread result as functions of the virtual time since the start.
  std::function<Json(double)> sessions;
  std::function<Json(double)> result;
  std::function<Json(double)> approvals = [](double) { return Json::array(); };
};

void timeline(FakeClient& c, Timeline tl) {
  c.page = [&c, tl](const std::string& e) -> Json {
    if (starts(e, "window.__zr.sessions()")) return tl.sessions(c.t());
    if (starts(e, "window.__zr.result(")) return tl.result(c.t());
    if (starts(e, "window.__zr.approvals()")) return tl.approvals(c.t());
    if (starts(e, "window.__zr.cancel(")) return Json{{"ok", true}};
    return nullptr;
  };
}

Json listed(const std::string& status) { return Json::array({{{"id", "T"}, {"status", status}}}); }
Json item(const std::string& path, int bytes, const std::string& kind) {
  return {{"path", path}, {"bytes", bytes}, {"kind", kind}, {"mime", kind == "image" ? "image/png" : "video/mp4"}};
}
Json result_of(std::vector<Json> media, std::vector<std::string> texts = {}) {
  Json m = Json::array();
  for (auto& x : media) m.push_back(x);
  return {{"media", m}, {"texts", texts}};
}

struct WaitOutcome {
  std::vector<Json> files;
  std::string error;
  bool no_media = false;
  bool hopeless = false;
  double at = 0;
};

WaitOutcome wait(FakeClient& c, std::string kind, double timeout = 600, bool continuing = false,
                 std::optional<std::vector<std::string>> skip = std::nullopt, std::optional<long long> since = std::nullopt,
                 MuseClient::ProgressFn progress = {}) {
  WaitOutcome o;
  try {
    o.files = run(c.wait_result("T", kind, timeout, progress, skip, continuing, since));
  } catch (const NoMediaReply& e) {
    o.error = e.what();
    o.no_media = true;
    o.hopeless = e.hopeless;
  } catch (const GenerationError& e) {
    o.error = e.what();
  }
  o.at = c.t();
  return o;
}

TEST_F(MuseClientTest, WaitResultEnds) {
  const Json img = item("/o/a.png", 10, "image");
  const Json vid = item("/o/b.mp4", 20, "video");
  struct Case {
    std::string name;
    std::string kind;
    bool continuing;
    Timeline tl;
    double at;
    size_t files;
    std::string error;
  } cases[] = {
      {"new thread idle without files: text only 15 s after the first poll",
       "image", false, {[](double) { return listed("idle"); }, [](double) { return result_of({}); }}, 16, 0,
       "Muse trả lời nhưng không có file: không có nội dung"},
      {"continued thread in its old state waits 90 s, then 15 s more",
       "image", true, {[](double) { return listed("idle"); }, [](double) { return result_of({}, {"Ảnh đây"}); }}, 108, 0,
       "Muse trả lời nhưng không có file: Ảnh đây"},
      {"continued thread seen running again ends as soon as idle with files",
       "image", true,
       {[](double t) { return listed(t < 12 ? "running" : "idle"); },
        [img](double t) { return t < 4 ? result_of({}) : result_of({img}); }},
       12, 1, ""},
      {"running with files is not finished until the status changes",
       "image", false,
       {[](double t) { return listed(t < 8 ? "running" : "idle"); }, [img](double) { return result_of({img}); }}, 8, 1, ""},
      {"a thread missing from the list never finishes",
       "image", false, {[](double) { return Json::array(); }, [img](double) { return result_of({img}); }}, 32, 0,
       "Quá 30 giây chưa có kết quả"},
      {"video wanted, only images: text only",
       "video", false, {[](double) { return listed("idle"); }, [img](double) { return result_of({img}); }}, 16, 0,
       "Muse trả lời nhưng không có file: không có nội dung"},
      {"image wanted, only videos: the videos",
       "image", false, {[](double) { return listed("idle"); }, [vid](double) { return result_of({vid}); }}, 0, 1, ""},
      {"video wanted, image first then video",
       "video", false,
       {[](double t) { return listed(t < 20 ? "running" : "idle"); },
        [img, vid](double t) { return t < 20 ? result_of({img}) : result_of({img, vid}); }},
       20, 1, ""},
  };
  for (auto& cs : cases) {
    FakeClient c;
    timeline(c, cs.tl);
    auto o = wait(c, cs.kind, cs.name.find("missing") != std::string::npos ? 30.5 : 600, cs.continuing);
    EXPECT_EQ(o.error, cs.error) << cs.name;
    EXPECT_EQ(o.files.size(), cs.files) << cs.name;
    EXPECT_DOUBLE_EQ(o.at, cs.at) << cs.name;
    if (cs.name.find("missing") != std::string::npos) {
      EXPECT_EQ(c.count("window.__zr.cancel("), 1);
      EXPECT_EQ(c.evals.back().expr, "window.__zr.cancel(\"T\")");
    } else {
      EXPECT_EQ(c.count("window.__zr.cancel("), 0) << cs.name;
    }
  }
}

TEST_F(MuseClientTest, WaitResultChoosesNewFilesOnly) {
  struct Case {
    std::string name;
    std::vector<Json> media;
    std::vector<std::string> skip;
    std::vector<std::string> paths;  // returned, in order
    std::vector<int> sizes;
  } cases[] = {
      {"identity key skipped", {item("/o/a.png", 10, "image"), item("/o/b.png", 11, "image")}, {"/o/a.png|10"}, {"/o/b.png"}, {11}},
      {"bare path skipped", {item("/o/a.png", 10, "image"), item("/o/b.png", 11, "image")}, {"/o/a.png"}, {"/o/b.png"}, {11}},
      {"rewritten under the same path is new", {item("/o/a.png", 12, "image")}, {"/o/a.png|10"}, {"/o/a.png"}, {12}},
      {"a path listed twice counts once, later fields, first place",
       {item("/o/a.png", 1, "image"), item("/o/b.png", 2, "image"), item("/o/a.png", 3, "image")}, {},
       {"/o/a.png", "/o/b.png"}, {3, 2}},
      {"kind preferred when present", {item("/o/v.mp4", 5, "video"), item("/o/a.png", 6, "image")}, {}, {"/o/a.png"}, {6}},
  };
  for (const auto& cs : cases) {
    FakeClient c;
    auto media = cs.media;
    timeline(c, {[](double) { return listed("idle"); }, [media](double) { return result_of(media); }});
    auto o = wait(c, "image", 600, false, cs.skip);
    ASSERT_EQ(o.files.size(), cs.paths.size()) << cs.name;
    for (size_t i = 0; i < o.files.size(); ++i) {
      EXPECT_EQ(o.files[i]["path"], cs.paths[i]) << cs.name;
      EXPECT_EQ(o.files[i]["bytes"], cs.sizes[i]) << cs.name;
      EXPECT_TRUE(o.files[i].contains("mime")) << cs.name;
    }
  }
}

TEST_F(MuseClientTest, TextOnlyReplyKeepsTheTailAndDecidesHopeless) {
  std::string long_text(350, 'x');
  long_text = "Ầ" + long_text;
  struct Case {
    std::vector<std::string> texts;
    std::string message;
    bool hopeless;
  } cases[] = {
      {{}, "Muse trả lời nhưng không có file: không có nội dung", false},
      {{"Bạn đã hết hạn mức", "Bạn muốn làm gì tiếp?"},
       "Muse trả lời nhưng không có file: Bạn đã hết hạn mức | Bạn muốn làm gì tiếp?", false},
      {{"Chào", "Daily LIMIT reached"}, "Muse trả lời nhưng không có file: Chào | Daily LIMIT reached", true},
      {{long_text}, "Muse trả lời nhưng không có file: " + std::string(300, 'x'), false},
  };
  for (const auto& cs : cases) {
    FakeClient c;
    auto texts = cs.texts;
    timeline(c, {[](double) { return listed("idle"); }, [texts](double) { return result_of({}, texts); }});
    auto o = wait(c, "image");
    EXPECT_TRUE(o.no_media);
    EXPECT_EQ(o.error, cs.message);
    EXPECT_EQ(o.hopeless, cs.hopeless) << cs.message;
  }
}

TEST_F(MuseClientTest, ProgressRisesOverTheExpectedDuration) {
  for (auto [kind, expected] : std::vector<std::pair<std::string, std::vector<int>>>{
           {"image", {20, 31, 42, 53, 64, 76, 87, 90, 90}},
           {"video", {20, 24, 28, 32, 36, 40, 44, 48, 52}}}) {
    FakeClient c;
    timeline(c, {[](double t) { return listed(t < 36 ? "running" : "idle"); },
                 [](double t) { return t < 36 ? result_of({}) : result_of({item("/o/x", 1, "video")}); }});
    std::vector<int> seen;
    auto o = wait(c, kind, 600, false, std::nullopt, std::nullopt, [&](int p) { seen.push_back(p); });
    EXPECT_EQ(seen, expected) << kind;
    EXPECT_EQ(o.files.size(), 1u);
  }
  // 48 at 10 s for an image.
  EXPECT_EQ(20 + static_cast<int>(70.0 * 10 / 25), 48);
}

TEST_F(MuseClientTest, ApprovalsAreDeclinedWhileRunningAtMostEvery10Seconds) {
  {
    FakeClient c;
    timeline(c, {[](double t) { return listed(t < 30 ? "running" : "idle"); },
                 [](double t) { return t < 30 ? result_of({}) : result_of({item("/o/a", 1, "image")}); }});
    wait(c, "image");
    EXPECT_EQ(c.count("window.__zr.approvals()"), 0);  // no since_ms: never
  }
  FakeClient c;
  timeline(c, {[](double t) { return t < 8 ? listed("idle") : listed(t < 40 ? "running" : "idle"); },
               [](double t) { return t < 40 ? result_of({}) : result_of({item("/o/a", 1, "image")}); }});
  // Continued, so the idle start does not finish it.
  wait(c, "image", 600, true, std::nullopt, 1000);
  std::vector<double> at;
  for (const auto& e : c.evals)
    if (starts(e.expr, "window.__zr.approvals()")) at.push_back(e.at);
  EXPECT_EQ(at, (std::vector<double>{8, 20, 32}));
}

TEST_F(MuseClientTest, DenyApprovals) {
  FakeClient c;
  Json prompts = Json::array({
      {{"id", "p1"}, {"at", 500}, {"options", {"allow", "deny"}}, {"rev", 1}, {"label", "Tải tệp lên"}},  // too old
      {{"id", "p2"}, {"at", 2000}, {"options", {"allow"}}, {"rev", 2}, {"label", "Thanh toán"}},          // no deny
      {{"id", "p3"}, {"at", 2000}, {"rev", 3}, {"label", "Tạo liên kết"}},                                 // no options
      {{"id", "p4"}, {"at", 1000}, {"options", Json::array()}},                                           // empty options, no label
      {{"id", "p5"}, {"at", 3000}, {"options", {"deny"}}, {"label", "Hỏng"}},                              // decline fails
  });
  c.page = [&](const std::string& e) -> Json {
    if (starts(e, "window.__zr.approvals()")) return prompts;
    if (starts(e, "window.__zr.decide(\"p5\"")) throw CDPError("Lỗi JS: stale rev");
    return nullptr;
  };
  EXPECT_EQ(run(c.deny_approvals(1000)), 2);
  std::vector<std::string> decides;
  for (const auto& e : c.evals)
    if (starts(e.expr, "window.__zr.decide(")) decides.push_back(e.expr);
  EXPECT_EQ(decides, (std::vector<std::string>{"window.__zr.decide(\"p3\", 'deny', 3)",
                                               "window.__zr.decide(\"p4\", 'deny', null)",
                                               "window.__zr.decide(\"p5\", 'deny', null)"}));
  EXPECT_EQ(c.logs, (std::vector<std::string>{
                        "[Muse] Tự từ chối yêu cầu \"Tạo liên kết\" (không cần cho việc tạo ảnh/video)",
                        "[Muse] Tự từ chối yêu cầu \"p4\" (không cần cho việc tạo ảnh/video)",
                        "[Muse] ⚠ Không từ chối được yêu cầu phê duyệt \"Hỏng\": Lỗi JS: stale rev"}));

  FakeClient broken;
  broken.page = [](const std::string&) -> Json { throw CDPError("x"); };
  EXPECT_EQ(run(broken.deny_approvals(0)), 0);
  EXPECT_TRUE(broken.logs.empty());
  FakeClient none;
  none.page = [](const std::string&) -> Json { return nullptr; };
  EXPECT_EQ(run(none.deny_approvals(0)), 0);
}

TEST_F(MuseClientTest, PollFailuresAroundAReloadAreRiddenOver) {
  {
    // The failing poll happens while a reload is under way: 2 s pause, then polling goes on.
    FakeClient c;
    int calls = 0;
    c.page = [&](const std::string& e) -> Json {
      if (starts(e, "window.__zr.sessions()")) {
        if (++calls == 2) {
          ++c.refresh_gen;  // a reload ended meanwhile
          throw CDPError("Mất kết nối với Chrome");
        }
        return listed("idle");
      }
      if (starts(e, "window.__zr.result(")) return result_of(calls >= 3 ? std::vector<Json>{item("/o/a", 1, "image")} : std::vector<Json>{});
      return nullptr;
    };
    auto o = wait(c, "image");
    EXPECT_EQ(o.files.size(), 1u);
    EXPECT_EQ(o.at, 6);  // 0, 4 (failed), 6
    EXPECT_EQ(c.sleeps, (std::vector<double>{4, 2}));
  }
  {
    FakeClient c;
    c.page = [&](const std::string& e) -> Json {
      if (starts(e, "window.__zr.sessions()")) return listed("running");
      throw CDPError("Lỗi JS: result failed");
    };
    EXPECT_EQ(error_of<CDPError>([&] { run(c.wait_result("T", "image", 600)); }), "Lỗi JS: result failed");
  }
}

TEST_F(MuseClientTest, MediaPaths) {
  FakeClient c;
  c.page = [](const std::string&) { return result_of({item("/o/a.png", 1, "image"), item("/o/a.png", 2, "image")}); };
  EXPECT_EQ(run(c.media_paths("T")), (std::vector<std::string>{"/o/a.png|1", "/o/a.png|2"}));
  EXPECT_EQ(c.evals[0].expr, "window.__zr.result(\"T\")");
  EXPECT_EQ(c.evals[0].timeout, 30);
  c.page = [](const std::string&) { return result_of({}); };
  EXPECT_TRUE(run(c.media_paths("T")).empty());
  c.page = [](const std::string&) { return Json{{"texts", Json::array()}}; };
  EXPECT_THROW(run(c.media_paths("T")), GenerationError);
}

// ----------------------------------------------------------------------------------------
// Download and cancel

struct RawFile {
  std::string data;
  Json handle = 7;
  long long size_reported = -1;  // -1: the real size
  long long short_by = 0;        // bytes the last slice leaves out
  int fail_slice = -1;           // index of a slice that throws
  bool close_fails = false;
};

void raw(FakeClient& c, const RawFile& f) {
  c.page = [&c, f](const std::string& e) -> Json {
    if (starts(e, "window.__zr.rawOpen(")) return {{"id", f.handle}, {"size", f.size_reported < 0 ? (long long)f.data.size() : f.size_reported}};
    if (starts(e, "window.__zr.rawSlice(")) {
      long long h, off, len;
      EXPECT_EQ(std::sscanf(e.c_str(), "window.__zr.rawSlice(%lld, %lld, %lld)", &h, &off, &len), 3);
      EXPECT_EQ(len, 2097152);
      if (f.fail_slice >= 0 && off / 2097152 == f.fail_slice) throw CDPError("Lỗi JS: slice");
      std::string part = off < (long long)f.data.size() ? f.data.substr(off, len) : "";
      if (off + len >= (long long)f.data.size() && f.short_by) part.resize(part.size() - f.short_by);
      return b64(part);
    }
    if (starts(e, "window.__zr.rawClose(")) {
      if (f.close_fails) throw CDPError("Lỗi JS: close");
      return nullptr;
    }
    return nullptr;
  };
}

TEST_F(MuseClientTest, DownloadReadsSlicesAndAlwaysCloses) {
  std::string big(2097152 + 1, 'a');
  big.back() = 'z';
  struct Case {
    std::string name;
    RawFile f;
    std::vector<std::string> exprs;
    std::string error;
  } cases[] = {
      {"empty file", {""}, {"window.__zr.rawOpen(\"/o/x.png\")", "window.__zr.rawClose(7)"}, ""},
      {"one byte over a slice",
       {big},
       {"window.__zr.rawOpen(\"/o/x.png\")", "window.__zr.rawSlice(7, 0, 2097152)", "window.__zr.rawSlice(7, 2097152, 2097152)",
        "window.__zr.rawClose(7)"},
       ""},
      {"fewer bytes than the size",
       {"hello", 7, -1, 1},
       {"window.__zr.rawOpen(\"/o/x.png\")", "window.__zr.rawSlice(7, 0, 2097152)", "window.__zr.rawClose(7)"},
       "Tải file bị thiếu dữ liệu"},
      {"more bytes than the size",
       {"hello", 7, 3},
       {"window.__zr.rawOpen(\"/o/x.png\")", "window.__zr.rawSlice(7, 0, 2097152)", "window.__zr.rawClose(7)"},
       "Tải file bị thiếu dữ liệu"},
      {"failed slice still closes",
       {big, 7, -1, 0, 1},
       {"window.__zr.rawOpen(\"/o/x.png\")", "window.__zr.rawSlice(7, 0, 2097152)", "window.__zr.rawSlice(7, 2097152, 2097152)",
        "window.__zr.rawClose(7)"},
       "Lỗi JS: slice"},
      {"failed close replaces the slice failure",
       {big, 7, -1, 0, 0, true},
       {"window.__zr.rawOpen(\"/o/x.png\")", "window.__zr.rawSlice(7, 0, 2097152)", "window.__zr.rawClose(7)"},
       "Lỗi JS: close"},
      // The size is the page's word only: the first empty slice ends the reading, so a false
      // size costs one call more, not size/slice calls.
      {"a size larger than the file ends at the first empty slice",
       {"hello", 7, 1LL << 30},
       {"window.__zr.rawOpen(\"/o/x.png\")", "window.__zr.rawSlice(7, 0, 2097152)", "window.__zr.rawSlice(7, 2097152, 2097152)",
        "window.__zr.rawClose(7)"},
       "Tải file bị thiếu dữ liệu"},
      {"nothing at all behind a size",
       {"", 7, 10},
       {"window.__zr.rawOpen(\"/o/x.png\")", "window.__zr.rawSlice(7, 0, 2097152)", "window.__zr.rawClose(7)"},
       "Tải file bị thiếu dữ liệu"},
      {"a handle that is not a number is refused", {"abc", "1);alert(1"}, {"window.__zr.rawOpen(\"/o/x.png\")"},
       "Muse trả về mã file không hợp lệ"},
  };
  for (const auto& cs : cases) {
    FakeClient c;
    raw(c, cs.f);
    std::string got, err;
    try {
      got = run(c.download("/o/x.png"));
    } catch (const std::exception& e) {
      err = e.what();
    }
    EXPECT_EQ(err, cs.error) << cs.name;
    EXPECT_EQ(c.exprs(), cs.exprs) << cs.name;
    if (cs.error.empty()) {
      EXPECT_EQ(got, cs.f.data) << cs.name;
    }
  }
}

// Deleting an account frees its client. A task cancelled while its references wait in the pool's
// queue (behind long packings of other tasks) moves on at once; the packing that runs later must
// not reach into the freed client.
TEST_F(MuseClientTest, PackingLeftInThePoolNeverTouchesADeletedClient) {
  namespace za = zrstudio::async;
  const auto dir = std::filesystem::temp_directory_path() / ("zr_pack_queue_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "a.png";
  { std::ofstream(file) << "not a picture"; }

  // Every pool thread held until the gate opens: more blockers are posted until one stays queued.
  std::promise<void> open_gate;
  std::shared_future<void> gate = open_gate.get_future().share();
  std::atomic<int> started{0};
  int posted = 0;
  while (posted < 256) {
    boost::asio::post(za::default_pool(), [&started, gate] {
      ++started;
      gate.wait();
    });
    ++posted;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (started.load() < posted) break;
  }

  auto* client = new MuseClient("acc-pack", [](const std::string&) {});
  boost::asio::io_context ctx;
  std::vector<TaskRef> refs{TaskRef{file.string(), "ref", ""}};
  auto submit = client->submit("image", "một con mèo", "1:1", refs);
  auto as_task = [](awaitable<std::string> a) -> awaitable<void> { co_await std::move(a); };
  za::Task task = za::spawn(ctx, as_task(std::move(submit)));
  ctx.run_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(task.done()) << "the packing should be waiting in the pool's queue";
  task.cancel();
  for (int i = 0; i < 100 && !task.done(); ++i) {
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(task.done());
  EXPECT_TRUE(za::is_cancellation(task.error()));
  delete client;

  open_gate.set_value();
  // The queued packing runs now; its result goes back to a coroutine that is gone.
  for (int i = 0; i < 50; ++i) {
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(20));
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST_F(MuseClientTest, DownloadClosesTheHandleWhenTheTaskIsCancelled) {
  FakeClient c;
  raw(c, {std::string(3 * 2097152, 'q')});
  c.virtual_time = false;
  c.delay = [](const std::string& e) { return starts(e, "window.__zr.rawSlice(") ? 0.2 : 0.0; };
  boost::asio::io_context ctx;
  boost::asio::cancellation_signal sig;
  std::exception_ptr ended;
  boost::asio::co_spawn(ctx, c.download("/o/x.png"),
                        boost::asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e, std::string) { ended = e; }));
  boost::asio::steady_timer t(ctx, std::chrono::milliseconds(50));
  t.async_wait([&](auto) { sig.emit(boost::asio::cancellation_type::terminal); });
  ctx.run();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(zrstudio::async::is_cancellation(ended));
  EXPECT_EQ(c.exprs().back(), "window.__zr.rawClose(7)");
}

// The helper holds the open handle, so slices are asked for without installing it again; only a
// session lost between slices goes back through reconnection and installation.
TEST_F(MuseClientTest, DownloadSlicesSkipTheScriptWhileTheSessionLasts) {
  const std::string data(3 * 2097152 + 5, 'k');
  const std::vector<std::string> slices{"window.__zr.rawOpen(\"/o/x.png\")", "window.__zr.rawSlice(7, 0, 2097152)",
                                        "window.__zr.rawSlice(7, 2097152, 2097152)",
                                        "window.__zr.rawSlice(7, 4194304, 2097152)",
                                        "window.__zr.rawSlice(7, 6291456, 2097152)", "window.__zr.rawClose(7)"};
  {
    FakeClient c;
    raw(c, {data});
    EXPECT_EQ(run(c.download("/o/x.png")), data);
    EXPECT_EQ(c.exprs(), slices);
    // Installed for rawOpen and rawClose only, whatever the number of slices.
    EXPECT_EQ(c.ops, (std::vector<std::string>{"attach", "send Page.enable", "inject", "inject"}));
  }
  {
    FakeClient c;
    raw(c, {data});
    auto answer = c.page;
    c.page = [&c, answer](const std::string& e) {
      Json r = answer(e);
      if (e == "window.__zr.rawSlice(7, 2097152, 2097152)") c.alive = false;  // the tab's socket drops
      return r;
    };
    EXPECT_EQ(run(c.download("/o/x.png")), data);
    EXPECT_EQ(c.exprs(), slices);
    EXPECT_EQ(c.ops, (std::vector<std::string>{"attach", "send Page.enable", "inject", "close", "attach",
                                               "send Page.enable", "inject", "inject"}));
  }
}

TEST_F(MuseClientTest, CancelReturnsTheReplyOrTheFailureText) {
  FakeClient c;
  c.page = [](const std::string&) { return Json{{"ok", true}}; };
  EXPECT_EQ(run(c.cancel("T")), Json({{"ok", true}}));
  EXPECT_EQ(c.evals[0].timeout, 20);
  c.page = [](const std::string&) -> Json { throw CDPError("Mất kết nối với Chrome"); };
  EXPECT_EQ(run(c.cancel("T")), Json("Mất kết nối với Chrome"));
}

// ----------------------------------------------------------------------------------------
// Quota and reload

TEST_F(MuseClientTest, QuotaWithoutNavigation) {
  FakeClient c;
  c.page = [](const std::string&) { return Json{{"pct", 40}, {"tier", "pro"}}; };
  EXPECT_EQ(run(c.quota()), Json({{"pct", 40}, {"tier", "pro"}}));
  EXPECT_EQ(c.exprs(), std::vector<std::string>{"window.__zr.quota()"});
  EXPECT_EQ(c.evals[0].timeout, 40);
  EXPECT_TRUE(c.sleeps.empty());
}

TEST_F(MuseClientTest, QuotaVisitsTheSettingsPageAndComesBack) {
  struct Case {
    Json here;
    int ready_on;  // reading after the visit that has the data (0: never)
    std::string back;
  } cases[] = {
      {"/thread/0e5a7f3c-1111-4222-8333-944455556666", 3, "\"/thread/0e5a7f3c-1111-4222-8333-944455556666\""},
      {"/thread/new", 1, "\"/thread/new\""},
      {"/subscriptions", 1, "\"/thread/new\""},
      {"/", 1, "\"/thread/new\""},
      {"", 1, "\"/thread/new\""},
      {nullptr, 1, "\"/thread/new\""},
      {"/thread/x", 0, "\"/thread/x\""},
  };
  for (const auto& cs : cases) {
    FakeClient c;
    int reads = 0;
    c.page = [&](const std::string& e) -> Json {
      if (e == "window.__zr.quota()") {
        ++reads;
        if (cs.ready_on && reads > cs.ready_on) return {{"needNav", false}, {"pct", 12}, {"read", reads - 1}};
        return {{"needNav", true}};
      }
      if (e == "window.__zr.path()") return cs.here;
      if (starts(e, "window.__zr.goto(")) return true;
      return nullptr;
    };
    std::string err;
    Json q;
    try {
      q = run(c.quota());
    } catch (const GenerationError& e) {
      err = e.what();
    }
    auto ex = c.exprs();
    ASSERT_GE(ex.size(), 4u);
    EXPECT_EQ(ex[1], "window.__zr.path()");
    EXPECT_EQ(ex[2], "window.__zr.goto('/subscriptions')");
    EXPECT_EQ(ex[ex.size() - 2], "window.__zr.goto(" + cs.back + ")");
    EXPECT_EQ(ex.back(), "window.__zr.resetChat()");
    EXPECT_EQ(c.sleeps.back(), 1.5);
    if (cs.ready_on) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(q["read"], cs.ready_on);
      EXPECT_EQ(c.sleeps.size(), static_cast<size_t>(cs.ready_on) + 1);
    } else {
      EXPECT_EQ(err, "Trang Cài đặt của Muse không trả về hạn mức");
      EXPECT_EQ(c.count("window.__zr.quota()"), 26);
      std::vector<double> expected(25, 1.0);
      expected.push_back(1.5);
      EXPECT_EQ(c.sleeps, expected);
    }
  }
}

TEST_F(MuseClientTest, QuotaFailsWhenTheSettingsPageCannotBeOpened) {
  FakeClient c;
  c.page = [](const std::string& e) -> Json {
    if (e == "window.__zr.quota()") return {{"needNav", true}};
    if (e == "window.__zr.path()") return "/thread/a";
    return false;
  };
  EXPECT_EQ(error_of<GenerationError>([&] { run(c.quota()); }), "Không chuyển được sang trang Cài đặt của Muse");
  EXPECT_EQ(c.count("window.__zr.resetChat()"), 0);
  EXPECT_EQ(c.count("window.__zr.goto("), 1);
}

TEST_F(MuseClientTest, ReloadReconnectsAroundTheNavigationAndAlwaysRaisesTheCounter) {
  FakeClient c;
  c.page = [](const std::string& e) -> Json {
    if (starts(e, "window.__zr.state()")) return page_state(false, false, true);
    return nullptr;
  };
  c.alive = false;
  EXPECT_EQ(error_of<NotLoggedIn>([&] { run(c.refresh_session()); }), "Tài khoản chưa đăng nhập Muse");
  EXPECT_EQ(c.refresh_gen, 1);
  EXPECT_TRUE(c.not_refreshing.is_set());
  EXPECT_FALSE(c.send_lock.locked());
  EXPECT_EQ(std::vector<std::string>(c.ops.begin(), c.ops.begin() + 6),
            (std::vector<std::string>{"attach", "send Page.enable", "send Page.navigate https://muse.test/thread/new", "close",
                                      "attach", "send Page.enable"}));
  EXPECT_EQ(c.sleeps.front(), 3.0);
}

TEST_F(MuseClientTest, ReloadWaitsForASendInProgress) {
  const double settle = muse::OPEN_SETTLE;
  muse::OPEN_SETTLE = 0.01;
  FakeClient c;
  c.virtual_time = false;
  c.delay = [](const std::string& e) { return starts(e, "window.__zr.send(") ? 0.2 : 0.0; };
  c.page = [](const std::string& e) -> Json {
    if (starts(e, "window.__zr.state()")) return page_state(true, true);
    if (starts(e, "window.__zr.send(")) return {{"ok", true}, {"sessionId", "t"}};
    return nullptr;
  };
  boost::asio::io_context ctx;
  bool still_set_during_send = false;
  std::vector<std::string> order;
  boost::asio::co_spawn(ctx, [&]() -> awaitable<void> {
    std::vector<Json> none;
    co_await c._send("a", std::move(none), std::nullopt);
    order.push_back("send done");
  }, boost::asio::detached);
  boost::asio::co_spawn(ctx, [&]() -> awaitable<void> {
    co_await zrstudio::async::sleep_for(std::chrono::milliseconds(50));
    auto op = c.refresh_session();
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
    t.async_wait([&](auto) { still_set_during_send = c.not_refreshing.is_set(); });
    co_await std::move(op);
    order.push_back("reload done");
  }, boost::asio::detached);
  ctx.run();
  EXPECT_TRUE(still_set_during_send);
  EXPECT_EQ(order, (std::vector<std::string>{"send done", "reload done"}));
  EXPECT_EQ(c.refresh_gen, 1);
  muse::OPEN_SETTLE = settle;
}

}  // namespace
