// Choosing the work tab and installing proxy sign-in, against the scripted DevTools peer
// (tests/standins/fake_devtools.js) with a target list of our own.
#include "coro_test.h"
#include "zrstudio/engine/chrome.h"

#include "zrstudio/base/json_text.h"
#include "zrstudio/base/process.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

namespace asio = boost::asio;
using namespace zrstudio::engine;
using namespace zrstudio::engine::chrome;
using cdp::Json;
using namespace std::chrono_literals;

namespace {

using zrtest::sleep_ms;
using zrtest::run;

// Order matters, because the first match wins. The service worker and the user window stand before
// the eligible pages, and NOURL, which has no address, stands between P1 and P2. {PORT} is not
// filled in on this side; the text goes to the peer as it is.
const char* TARGETS = R"([
  {"id": "SW", "type": "service_worker", "url": "https://muse.example/sw.js", "webSocketDebuggerUrl": "ws://127.0.0.1:{PORT}/devtools/page/SW"},
  {"id": "VIEW", "type": "page", "url": "https://muse.example/view", "webSocketDebuggerUrl": "ws://127.0.0.1:{PORT}/devtools/page/VIEW"},
  {"id": "P1", "type": "page", "url": "about:blank", "webSocketDebuggerUrl": "ws://127.0.0.1:{PORT}/devtools/page/P1"},
  {"id": "NOURL", "type": "page", "webSocketDebuggerUrl": "ws://127.0.0.1:{PORT}/devtools/page/NOURL"},
  {"id": "P2", "type": "page", "url": "https://muse.example/a", "webSocketDebuggerUrl": "ws://127.0.0.1:{PORT}/devtools/page/P2"},
  {"id": "P3", "type": "page", "url": "https://muse.example/b", "webSocketDebuggerUrl": "ws://127.0.0.1:{PORT}/devtools/page/P3"}
])";



// Takes what follows the last slash, so an address ending in /devtools/page/P2 gives "P2".
std::string id_of(const cdp::SessionPtr& s) { return s->ws_url.substr(s->ws_url.rfind('/') + 1); }

// Asks the peer which messages it has received on this session. The sizes expected below show that
// the Log request itself is not counted.
asio::awaitable<std::vector<std::string>> written(cdp::SessionPtr s) {
    std::vector<std::string> out;
    Json reply = co_await s->send("Log");
    for (const auto& m : reply["messages"]) out.push_back(m.get<std::string>());
    co_return out;
}

class WorkTab : public ::testing::Test {
protected:
    zrstudio::process::Child peer;
    int port = 0;
    void SetUp() override {
        zrstudio::process::Options o;
        o.out = zrstudio::process::Output::capture;
        // The peer's error output goes to the test's own, so a script failure can be seen there.
        o.err = zrstudio::process::Output::inherit;
        o.env = {{"FAKE_TARGETS", TARGETS}};
        peer = zrstudio::process::Child({"node", std::string(ZR_TEST_SRC_DIR) + "/tests/standins/fake_devtools.js"}, o);
        // Blocks until the peer announces its port or ten seconds pass. A line such as "PORT
        // 40123" passes the prefix test, and substr(5) leaves "40123".
        auto line = peer.read_line(10s);
        ASSERT_TRUE(line && line->rfind("PORT ", 0) == 0);
        port = std::stoi(line->substr(5));
        // USER_TABS is global, so it is cleared in TearDown, or VIEW would stay excluded in later
        // tests. TearDown runs even when the assertion above fails.
        USER_TABS = {"VIEW"};
    }
    void TearDown() override {
        USER_TABS.clear();
        peer.kill();
    }
};

}  // namespace

TEST_F(WorkTab, ChoiceSkipsOtherTypesAndUserWindowsAndTakesTheFirstMatch) {
    struct Case {
        // An absent hint and an empty one differ: the first selects the default hint, the second
        // matches every page. Both end at P1 here, one by falling back and the other by matching.
        std::optional<std::string> hint;
        std::string chosen;
    };
    const std::vector<Case> cases = {
        {"muse.example", "P2"},      // first of two matching pages; VIEW is a user window
        {"nothing-matches", "P1"},   // no match: first eligible page, whatever its address
        {"", "P1"},                  // the empty hint matches every page
        {"sw.js", "P1"},             // a service worker is never taken
        {std::nullopt, "P1"},        // default hint: the Muse host, not in this list
    };
    run([&]() -> asio::awaitable<void> {
        ChromeInstance c("acc", "/nonexistent/profile");
        // Setting the port by hand points page_session at the peer without starting a browser, so
        // the profile path need not exist.
        c.port = port;
        for (const auto& cs : cases) {
            auto s = co_await c.page_session(cs.hint);
            EXPECT_EQ(id_of(s), cs.chosen) << cs.hint.value_or("(none)");
            // The focus command failed on this peer and was ignored; the tab was not navigated.
            auto log = co_await written(s);
            // Several cases open P1 again on the same peer, yet each expects one message with id
            // 1. Both the log and the numbering therefore begin anew with each session.
            EXPECT_EQ(log.size(), 1u);
            if (!log.empty())
                EXPECT_EQ(log[0], R"({"id": 1, "method": "Emulation.setFocusEmulationEnabled", "params": {"enabled": true}})");
            co_await s->close();
        }
    });
}

TEST_F(WorkTab, SignInOnlyWithAUserNameAndOnlyProxyChallengesGetTheCredentials) {
    run([&]() -> asio::awaitable<void> {
        ChromeInstance c("acc", "/nonexistent/profile");
        c.port = port;
        // A password without a user name must not turn on request interception.
        c.proxy = ProxyRecord{"10.1.1.1", 8080, "", "only-password"};
        auto s = co_await c.page_session("");
        auto log = co_await written(s);
        for (const auto& m : log) EXPECT_EQ(m.find("Fetch.enable"), std::string::npos) << m;
        co_await s->close();

        // The reverse case: a user name alone is enough, even with an empty password. The name has
        // non-ASCII letters to test how it is encoded in the answer.
        c.proxy = ProxyRecord{"10.1.1.1", 8080, "người-dùng", ""};
        s = co_await c.page_session("");
        log = co_await written(s);
        EXPECT_EQ(log.size(), 2u);
        if (log.size() == 2u)
            EXPECT_EQ(log[1], R"({"id": 2, "method": "Fetch.enable", "params": {"handleAuthRequests": true, )"
                              R"("patterns": [{"urlPattern": "*"}]}})");

        Json events = Json::array();
        auto ev = [](const char* method, Json params) {
            Json e = Json::object();
            e["method"] = method;
            e["params"] = std::move(params);
            return e;
        };
        // Interception with the pattern "*" pauses every request, so a plain paused request must
        // be continued or the page would hang.
        events.push_back(ev("Fetch.requestPaused", zrstudio::json_text::parse(R"({"requestId": "r1"})")));
        events.push_back(ev("Fetch.authRequired",
                            zrstudio::json_text::parse(R"({"requestId": "r2", "authChallenge": {"source": "Proxy"}})")));
        // A challenge from the website itself gets the Default response, so the proxy's
        // credentials are not handed to that site.
        events.push_back(ev("Fetch.authRequired",
                            zrstudio::json_text::parse(R"({"requestId": "r3", "authChallenge": {"source": "Server"}})")));
        Json emit = Json::object();
        emit["events"] = events;
        // Makes the peer send the three events back over this session. The answers may arrive
        // after this reply, hence the polling below.
        co_await s->send("Emit", emit);
        std::vector<std::string> answers;
        // Up to 100 rounds of 20 ms give about two seconds. The log is cumulative, so the list is
        // emptied before each reading; otherwise an early answer would be counted again.
        for (int i = 0; i < 100 && answers.size() < 3; ++i) {
            co_await sleep_ms(20);
            answers.clear();
            auto all = co_await written(s);
            // Cutting the text at "method" drops the id, which depends on how many Log requests
            // the polling has sent.
            for (const auto& m : all)
                if (m.find("Fetch.continue") != std::string::npos) answers.push_back(m.substr(m.find("\"method\"")));
        }
        // The order of the answers is not fixed. Sorted, continueRequest comes before
        // continueWithAuth, and r2 before r3.
        std::sort(answers.begin(), answers.end());
        EXPECT_EQ(answers, (std::vector<std::string>{
            R"("method": "Fetch.continueRequest", "params": {"requestId": "r1"}})",
            R"("method": "Fetch.continueWithAuth", "params": {"requestId": "r2", "authChallengeResponse": )"
            R"({"response": "ProvideCredentials", "username": "ng\u01b0\u1eddi-d\u00f9ng", "password": ""}}})",
            R"("method": "Fetch.continueWithAuth", "params": {"requestId": "r3", "authChallengeResponse": )"
            R"({"response": "Default"}}})",
        }));
        co_await s->close();
    });
}
