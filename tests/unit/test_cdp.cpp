// DevTools session against a scripted DevTools peer (tests/standins/fake_devtools.js, a real
// WebSocket server on 127.0.0.1).
#include "coro_test.h"
#include "zrstudio/engine/cdp.h"

#include "zrstudio/base/json_text.h"
#include "zrstudio/base/process.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <future>
#include <string>
#include <vector>

namespace asio = boost::asio;
using namespace zrstudio::engine::cdp;
using zrstudio::json_text::parse;

// GoogleTest's comparison of a co_await result with a literal trips g++ 12 inside coroutines.
#define CO_EXPECT_EQ(a, b)          \
    do {                            \
        std::string co_v_ = (a);    \
        EXPECT_EQ(co_v_, std::string(b)); \
    } while (0)

namespace {

using zrtest::sleep_ms;

using namespace std::chrono_literals;


// Runs one coroutine on a private loop, with a safety limit so a hang fails instead of blocking.
template <class T>
T run(std::function<asio::awaitable<T>()> body, std::chrono::seconds limit = 30s) {
    // The body stays alive in this frame for as long as the loop runs, so a coroutine lambda can
    // keep using its captures.
    asio::io_context ctx;
    auto fut = asio::co_spawn(ctx, body(), asio::use_future);
    // Returns as soon as the loop has no work left, or when the limit passes; the check after it
    // tells the two apart.
    ctx.run_for(limit);
    if (fut.wait_for(0s) != std::future_status::ready) throw std::runtime_error("test coroutine did not finish");
    return fut.get();
}

void run_void(std::function<asio::awaitable<void>()> body, std::chrono::seconds limit = 30s) {
    // Capturing by reference is fine here because run blocks until the coroutine has ended or been
    // given up.
    run<int>([&]() -> asio::awaitable<int> {
        co_await body();
        co_return 0;
    }, limit);
}

// What a failed call threw: "CDPError:<text>", "Timeout", or "other:<what>".
template <class F>
asio::awaitable<std::string> outcome(F&& f) {
    // The callable is held by reference, so the call must be awaited in the same expression that
    // creates the lambda. The two specific handlers stand before std::exception, or their errors
    // could be reported as "other:".
    try {
        co_await f();
        co_return "ok";
    } catch (const CDPError& e) {
        co_return std::string("CDPError:") + e.what();
    } catch (const TimeoutError&) {
        co_return "Timeout";
    } catch (const std::exception& e) {
        co_return std::string("other:") + e.what();
    }
}

// Starts a new peer process for each test, so command logs and connections are not shared between
// tests. Tests that shorten the ping times rely on both hooks to put the usual values back.
class CdpPeer : public ::testing::Test {
protected:
    zrstudio::process::Child peer;
    int port = 0;

    void SetUp() override {
        zrstudio::process::Options o;
        o.out = zrstudio::process::Output::capture;
        // Errors printed by the peer show up in the test output.
        o.err = zrstudio::process::Output::inherit;
        peer = zrstudio::process::Child({"node", std::string(ZR_TEST_SRC_DIR) + "/tests/standins/fake_devtools.js"}, o);
        // The peer announces its port on its first line, so "PORT 4567" gives 4567; reading it
        // also means that the peer has got as far as announcing it.
        auto line = peer.read_line(10s);
        ASSERT_TRUE(line && line->rfind("PORT ", 0) == 0) << "fake DevTools peer did not start";
        port = std::stoi(line->substr(5));
        PING_INTERVAL = 20.0;
        PING_TIMEOUT = 60.0;
    }
    void TearDown() override {
        peer.kill();
        // Also runs after a failed assertion, so short ping times never leak into the next test.
        PING_INTERVAL = 20.0;
        PING_TIMEOUT = 60.0;
    }
    // The query string picks a behaviour of the peer for one connection, such as ?nopong=1 or
    // ?noclose=1.
    std::string url(const std::string& query = "") const {
        return "ws://127.0.0.1:" + std::to_string(port) + "/devtools/page/T1" + query;
    }
};

// obj("k", v, ...) as a JSON object, members in the order given. (No initializer lists: g++ 12
// cannot keep their arrays in a coroutine frame.)
inline void add_members(Json&) {}
// Takes one key and value and passes the rest on until the empty overload ends the recursion; an
// odd number of arguments does not compile.
template <class V, class... R>
void add_members(Json& o, const char* k, V&& v, R&&... rest) {
    o[k] = Json(std::forward<V>(v));
    add_members(o, std::forward<R>(rest)...);
}
template <class... A>
Json obj(A&&... a) {
    Json o = Json::object();
    add_members(o, std::forward<A>(a)...);
    return o;
}

}  // namespace

TEST_F(CdpPeer, SessionThatIsNotConnectedRefusesCommandsAndUsesNoId) {
    run_void([&]() -> asio::awaitable<void> {
        CDPSession s(url());
        EXPECT_FALSE(s.alive());
        CO_EXPECT_EQ(co_await outcome([&] { return s.send("Echo"); }), "CDPError:Chưa kết nối Chrome");
        CO_EXPECT_EQ(co_await outcome([&] { return s.evaluate("1+1"); }), "CDPError:Chưa kết nối Chrome");
        // Both refused commands left the counter alone, so the first one really sent goes out with
        // id 1.
        EXPECT_EQ(s.next_id(), 1);
        co_await s.close();  // never connected: returns at once
        co_await s.close();
        // Closing a session that was never connected does not spoil it: it can still be connected.
        co_await s.connect();
        EXPECT_TRUE(s.alive());
        co_await s.send("Echo");
        auto log = co_await s.send("Log");
        EXPECT_EQ(log["messages"][0].get<std::string>(), R"({"id": 1, "method": "Echo", "params": {}})");
        co_await s.close();
    });
}

TEST_F(CdpPeer, CommandsAreWrittenInOrderWithAsciiEscapesAndIdsKeepRisingAfterFailures) {
    run_void([&]() -> asio::awaitable<void> {
        auto s = co_await open_session(url());
        auto r = co_await s->send("Echo", obj("text", "Chào", "a", 1));
        EXPECT_EQ(r["echo"]["text"].get<std::string>(), "Chào");
        // The peer gets this command but does not answer; after 0.2 s the call fails, and its id 2
        // stays used.
        CO_EXPECT_EQ(co_await outcome([&] { return s->send("Never", Json::object(), 0.2); }), "Timeout");
        CO_EXPECT_EQ(co_await outcome([&] { return s->send("Error", obj("message", "x")); }), "CDPError:x");
        co_await s->send("Echo", Json());  // none given: written as {}
        auto log = (co_await s->send("Log"))["messages"];
        // The two Echo commands, Never and Error; the Log command does not list itself.
        EXPECT_EQ(log.size(), 4u);
        // An ASSERT cannot be used in a coroutine, since it expands to a plain return; this stops
        // before the entries are indexed.
        if (log.size() != 4u) co_return;
        EXPECT_EQ(log[0].get<std::string>(),
                  R"({"id": 1, "method": "Echo", "params": {"text": "Ch\u00e0o", "a": 1}})");
        EXPECT_EQ(parse(log[1].get<std::string>())["id"], 2);
        EXPECT_EQ(parse(log[2].get<std::string>())["id"], 3);
        EXPECT_EQ(log[3].get<std::string>(), R"({"id": 4, "method": "Echo", "params": {}})");
        co_await s->close();
    });
}

TEST_F(CdpPeer, RepliesAreMatchedByIdWhateverTheirOrder) {
    run_void([&]() -> asio::awaitable<void> {
        auto s = co_await open_session(url());
        auto ex = co_await asio::this_coro::executor;
        // The three coroutines write into these locals by reference, so the body must not end
        // before all of them are done.
        std::vector<std::string> got(3);
        int done = 0;
        for (int i = 0; i < 3; ++i)
            asio::co_spawn(ex, [s, i, &got, &done]() -> asio::awaitable<void> {
                auto r = co_await s->send("Hold", obj("tag", "t" + std::to_string(i)));
                got[i] = r["tag"].get<std::string>();
                ++done;
            }, asio::detached);
        // Gives the three commands time to reach the peer before it is told to answer them.
        co_await sleep_ms(100);
        co_await s->send("Flush");  // the peer answers the held ones newest first
        while (done < 3) co_await sleep_ms(10);
        // Matching replies by arrival instead of id would give t2, t1, t0.
        EXPECT_EQ(got, (std::vector<std::string>{"t0", "t1", "t2"}));
        co_await s->close();
    });
}

TEST_F(CdpPeer, ReplyShapes) {
    struct Case {
        const char* method;
        std::string expect;  // outcome, or "ok:<compact result>"
    };
    // An error with a message gives that message, one without gives the whole error object as
    // compact JSON, and a reply with neither error nor result counts as an empty object.
    const std::vector<Case> cases = {
        {"Error", "CDPError:Không được"},
        {"ErrorNoMessage", R"(CDPError:{"code":-32000,"data":"x"})"},
        {"Nope.method", "CDPError:'Nope.method' wasn't found"},
        {"NoResult", "ok:{}"},
        {"Both", R"(ok:{"both":true})"},
    };
    run_void([&]() -> asio::awaitable<void> {
        auto s = co_await open_session(url());
        int events = 0;
        s->on("Some.event", [&](const Json&) { ++events; });
        for (const auto& c : cases) {
            std::string got;
            try {
                // All cases send the same message parameter, so the outcome depends only on the
                // method.
                auto r = co_await s->send(c.method, obj("message", "Không được"));
                got = "ok:" + zrstudio::json_text::compact(r);
            } catch (const CDPError& e) {
                got = std::string("CDPError:") + e.what();
            }
            EXPECT_EQ(got, c.expect) << c.method;
        }
        EXPECT_EQ(events, 0) << "a message with an id is a reply only";
        EXPECT_TRUE(s->alive());
        co_await s->close();
    });
}

TEST_F(CdpPeer, LateReplyIsDroppedAndLaterCommandsAreUnaffected) {
    run_void([&]() -> asio::awaitable<void> {
        auto s = co_await open_session(url());
        CO_EXPECT_EQ(co_await outcome([&] { return s->send("Slow", obj("ms", 300), 0.1); }), "Timeout");
        // The first command gave up after 100 ms of the peer's 300, so its reply comes about 200
        // ms into this wait and must not be taken for this one's.
        auto r = co_await s->send("Slow", obj("ms", 400));  // the first reply arrives meanwhile
        EXPECT_EQ(r["slow"], true);
        auto e = co_await s->send("Echo", obj("k", 5));
        EXPECT_EQ(e["echo"]["k"], 5);
        EXPECT_TRUE(s->alive());
        co_await s->close();
    });
}

TEST_F(CdpPeer, ReplyWhoseIdIsNotAWholeNumberIsDroppedAndReadingGoesOn) {
    run_void([&]() -> asio::awaitable<void> {
        auto s = co_await open_session(url());
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::string> waiting;
        // This is the command the badly numbered replies below could wrongly finish.
        asio::co_spawn(ex, [s, &waiting]() -> asio::awaitable<void> {
            waiting.push_back(co_await outcome([&] { return s->send("Never"); }));  // id 1
        }, asio::detached);
        co_await sleep_ms(50);
        // Each could be taken for the waiting command's reply if ids were read loosely.
        Json bad = Json::array();
        // Read loosely, "1", 1.5 and true would all turn into 1, the id of the waiting command.
        for (Json id : {Json("1"), Json(1.5), Json(nullptr), Json::array({1}), Json::object(), Json(true)})
            bad.push_back(obj("id", id, "result", obj("wrong", true)));
        auto r = co_await s->send("Emit", obj("events", bad));
        // The Emit command still gets its own reply, so the bad messages did not stop the reader.
        EXPECT_EQ(r, Json::object());
        auto e = co_await s->send("Echo", obj("k", 7));
        EXPECT_EQ(e["echo"]["k"], 7);
        EXPECT_TRUE(s->alive());
        EXPECT_TRUE(waiting.empty()) << "the command still waits for its own reply";
        co_await s->close();
        // Closing fails the waiting command, whose coroutine still writes into a local of this
        // body, so it is given up to 2 s to finish.
        for (int i = 0; i < 200 && waiting.empty(); ++i) co_await sleep_ms(10);
    });
}

namespace {
// The handler outlives the test body (the reader never waits for it): it owns its flag.
asio::awaitable<void> slow_handler(std::shared_ptr<bool> finished) {
    // Far longer than the rest of the test needs, so a reader that waited for the handler would
    // find the flag already set.
    co_await sleep_ms(1500);
    *finished = true;
}
}  // namespace

TEST_F(CdpPeer, EventsReachHandlersInOrderAndFailingOrSlowHandlersDoNotStopTheReader) {
    run_void([&]() -> asio::awaitable<void> {
        auto s = co_await open_session(url());
        std::vector<std::string> calls;
        auto slow_finished = std::make_shared<bool>(false);
        s->on("Net.a", [&](const Json& p) {
            calls.push_back("first:" + p.value("n", std::string()));
            throw std::runtime_error("handler fails");
        });
        // A second handler for the same event must run even though the one registered before it
        // throws.
        s->on("Net.a", [&](const Json& p) { calls.push_back("second:" + p.value("n", std::string())); });
        s->on("Net.noparams", [&](const Json& p) { calls.push_back("noparams:" + zrstudio::json_text::compact(p)); });
        // The flag is captured by value as a shared pointer, so the handler never touches the
        // test's locals.
        s->on_async("Net.slow", [slow_finished](Json) { return slow_handler(slow_finished); });
        Json events = Json::array();
        events.push_back(obj("method", "Net.a", "params", obj("n", "1")));
        events.push_back(obj("method", "Net.unknown", "params", Json::object()));
        events.push_back(obj("method", "Net.slow", "params", Json::object()));
        // An event without params reaches its handler as an empty object, hence "noparams:{}"
        // below.
        events.push_back(obj("method", "Net.noparams"));
        events.push_back(obj("method", "Net.a", "params", obj("n", "2")));
        // The calls are checked straight after this reply, so the events must have been handled by
        // the time it arrives.
        co_await s->send("Emit", obj("events", events));
        // Net.unknown has no handler and leaves no trace; the order is that of the events, and
        // within one event that of registration.
        EXPECT_EQ(calls, (std::vector<std::string>{"first:1", "second:1", "noparams:{}", "first:2", "second:2"}));
        EXPECT_FALSE(*slow_finished) << "the reader must not wait for an asynchronous handler";
        EXPECT_TRUE(s->alive());
        co_await s->close();
    });
}

TEST_F(CdpPeer, ConnectionEndingFailsEveryWaitingCommand) {
    // How the reading ends: the peer cuts the connection, sends text that is not JSON, or sends
    // an error member that is not an object (its own sender must not be left waiting either).
    struct Case {
        const char* name;
        std::function<Json()> trigger_params;
        const char* trigger;
        // True when the sender of the trigger must see the lost connection too, which the test
        // then awaits.
        bool own_reply_fails;
    };
    const std::vector<Case> cases = {
        {"drop", [] { return Json::object(); }, "Drop", true},
        {"not json", [] { return obj("text", "this is {not json"); }, "Raw", false},
        {"error not object", [] { return Json::object(); }, "ErrorNotObject", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_void([&]() -> asio::awaitable<void> {
            auto s = co_await open_session(url());
            auto ex = co_await asio::this_coro::executor;
            std::vector<std::string> results;
            for (int i = 0; i < 2; ++i)
                asio::co_spawn(ex, [s, &results]() -> asio::awaitable<void> {
                    results.push_back(co_await outcome([&] { return s->send("Never"); }));
                }, asio::detached);
            // Both commands must be on their way before the connection ends, or they would be
            // refused as not connected.
            co_await sleep_ms(50);
            if (c.own_reply_fails) {
                // The 5 s limit means that a sender left waiting would show up as "Timeout"
                // instead of the expected text.
                CO_EXPECT_EQ(co_await outcome([&] { return s->send(c.trigger, c.trigger_params(), 5); }),
                          "CDPError:Mất kết nối với Chrome");
            } else {
                // What becomes of this command is not checked, so it runs detached and any failure
                // is dropped.
                asio::co_spawn(ex, s->send(c.trigger, c.trigger_params()), asio::detached);
            }
            for (int i = 0; i < 200 && results.size() < 2; ++i) co_await sleep_ms(10);
            EXPECT_EQ(results, (std::vector<std::string>{"CDPError:Mất kết nối với Chrome",
                                                         "CDPError:Mất kết nối với Chrome"}));
            EXPECT_FALSE(s->alive());
            // Commands cut off in the middle report a lost connection; those sent afterwards are
            // refused with a different text.
            CO_EXPECT_EQ(co_await outcome([&] { return s->send("Echo"); }), "CDPError:Chưa kết nối Chrome");
            co_await s->close();  // still closes an open socket; never fails
            co_await s->close();
        });
    }
}

TEST_F(CdpPeer, CloseFailsWaitingCommandsAndEndsTheSession) {
    run_void([&]() -> asio::awaitable<void> {
        auto s = co_await open_session(url());
        auto ex = co_await asio::this_coro::executor;
        std::string result;
        asio::co_spawn(ex, [s, &result]() -> asio::awaitable<void> {
            result = co_await outcome([&] { return s->send("Never"); });
        }, asio::detached);
        co_await sleep_ms(50);
        co_await s->close();
        // The waiting coroutine may resume only after close has returned, so its result is polled
        // for up to 2 s.
        for (int i = 0; i < 200 && result.empty(); ++i) co_await sleep_ms(10);
        EXPECT_EQ(result, "CDPError:Mất kết nối với Chrome");
        EXPECT_FALSE(s->alive());
        co_await s->close();
    });
}

TEST_F(CdpPeer, MessagesFarAboveUsualWebSocketLimitsArrive) {
    run_void([&]() -> asio::awaitable<void> {
        auto s = co_await open_session(url());
        const size_t size = 40u << 20;  // 40 MiB, above Beast's 16 MiB default cap
        auto r = co_await s->send("Big", obj("size", size));
        // Looks at the string by reference, which avoids copying 41,943,040 bytes just to measure
        // them.
        EXPECT_EQ(r["data"].get_ref<const std::string&>().size(), size);
        EXPECT_TRUE(s->alive());
        co_await s->close();
    });
}

TEST_F(CdpPeer, HandshakeCarriesNoOrigin) {
    run_void([&]() -> asio::awaitable<void> {
        auto s = co_await open_session(url());
        auto h = (co_await s->send("Headers"))["headers"];
        // Chrome can refuse a DevTools WebSocket whose Origin it does not allow, so the header
        // must be missing altogether.
        EXPECT_FALSE(h.contains("origin"));
        EXPECT_EQ(h["host"].get<std::string>(), "127.0.0.1:" + std::to_string(port));
        co_await s->close();
    });
}

TEST_F(CdpPeer, Evaluate) {
    struct Case {
        const char* expression;
        std::string expect;
    };
    // An undefined value comes out as null, and an exception that brings no text of its own falls
    // back to the general "Lỗi JS".
    const std::vector<Case> cases = {
        {"1+1", "value:2"},
        {"undef", "value:null"},
        {"throw-multi", "CDPError:Error: boom"},
        {"throw-text", "CDPError:Uncaught SyntaxError"},
        {"throw-none", "CDPError:Lỗi JS"},
    };
    run_void([&]() -> asio::awaitable<void> {
        auto s = co_await open_session(url());
        for (const auto& c : cases) {
            std::string got;
            try {
                got = "value:" + zrstudio::json_text::compact(co_await s->evaluate(c.expression));
            } catch (const CDPError& e) {
                got = std::string("CDPError:") + e.what();
            }
            EXPECT_EQ(got, c.expect) << c.expression;
        }
        // The limit is given in seconds and sent in milliseconds: 30.9 must arrive as 30900, with
        // the fraction kept. Without a limit the command carries 120000, which is 120 s.
        co_await s->evaluate("1+1", 30.9);
        auto log = (co_await s->send("Log"))["messages"];
        EXPECT_EQ(log[0].get<std::string>(),
                  R"({"id": 1, "method": "Runtime.evaluate", "params": {"expression": "1+1", )"
                  R"("awaitPromise": true, "returnByValue": true, "timeout": 120000}})");
        // The last entry is the evaluation just made, since the Log command does not record
        // itself.
        EXPECT_NE(log.back().get<std::string>().find(R"("timeout": 30900})"), std::string::npos);
        co_await s->close();
    });
}

TEST_F(CdpPeer, UnansweredPingsEndTheConnectionAnsweredOnesKeepIt) {
    // Pings every 0.1 s with 0.3 s to answer, set before either session is opened.
    PING_INTERVAL = 0.1;
    PING_TIMEOUT = 0.3;
    run_void([&]() -> asio::awaitable<void> {
        auto kept = co_await open_session(url());
        // The peer does not answer pings on this connection, while the other one behaves normally
        // on the same loop.
        auto silent = co_await open_session(url("?nopong=1"));
        auto ex = co_await asio::this_coro::executor;
        std::string result;
        asio::co_spawn(ex, [silent, &result]() -> asio::awaitable<void> {
            result = co_await outcome([&] { return silent->send("Never"); });
        }, asio::detached);
        // Allows up to 3 s, many times the 0.4 s that one ping interval and its time limit add up
        // to.
        for (int i = 0; i < 300 && result.empty(); ++i) co_await sleep_ms(10);
        EXPECT_EQ(result, "CDPError:Mất kết nối với Chrome");
        EXPECT_FALSE(silent->alive());
        EXPECT_TRUE(kept->alive());
        // Losing one session must leave the other able to send and receive, not merely marked as
        // alive.
        auto echoed = co_await kept->send("Echo", obj("a", 1));
        EXPECT_EQ(echoed["echo"]["a"], 1);
        co_await kept->close();
        co_await silent->close();
    });
}

TEST_F(CdpPeer, CloseEndsWhenThePeerNeverAnswersTheClosingHandshake) {
    // A browser that hangs never sends its close frame back: the close still ends, within its
    // time limit, whether or not a command is waiting meanwhile.
    const double saved = CLOSE_TIMEOUT;
    CLOSE_TIMEOUT = 0.5;
    // Closing is tried both with and without a command still waiting for its reply.
    for (bool waiting : {false, true}) {
        run_void([&]() -> asio::awaitable<void> {
            auto s = co_await open_session(url("?noclose=1"));
            auto ex = co_await asio::this_coro::executor;
            std::string result;
            if (waiting)
                asio::co_spawn(ex, [s, &result]() -> asio::awaitable<void> {
                    result = co_await outcome([&] { return s->send("Never"); });
                }, asio::detached);
            co_await sleep_ms(50);
            const auto t0 = std::chrono::steady_clock::now();
            co_await s->close();
            // The bound is well above the 0.5 s limit, leaving room for a slow machine, but a
            // close that waited for the peer would still miss it.
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << "waiting: " << waiting;
            EXPECT_FALSE(s->alive());
            // Runs only when a command was started, because its coroutine writes into the local
            // result and must finish first.
            for (int i = 0; waiting && i < 300 && result.empty(); ++i) co_await sleep_ms(10);
            if (waiting) EXPECT_EQ(result, "CDPError:Mất kết nối với Chrome");
        }, 20s);
    }
    // The fixture puts back only the ping times, so this setting has to be restored here.
    CLOSE_TIMEOUT = saved;
}

TEST_F(CdpPeer, TargetListOverHttp) {
    // The HTTP helpers are plain blocking calls, so no loop or coroutine is needed.
    auto list = list_targets(port);
    ASSERT_TRUE(list.is_array());
    EXPECT_EQ(list[0]["id"], "T1");
    EXPECT_EQ(get_version(port)["Browser"], "Fake/1.0");
    EXPECT_NO_THROW(new_tab(port));  // PUT, which the browser wants
    // The same path asked for with GET is refused, and an HTTP error status must reach the caller
    // as an exception.
    EXPECT_THROW(devtools_http(port, "GET", "/json/new?about:blank", 3), std::runtime_error);  // 405
}

TEST(CdpHttp, TargetListFailuresReachTheCaller) {
    asio::io_context ctx;
    // A listener that never answers: the time limit ends the wait.
    asio::ip::tcp::acceptor silent(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    // Port 0 lets the system choose a free port. The listening socket is enough for a connection
    // to open, but nothing ever accepts it or answers.
    int silent_port = silent.local_endpoint().port();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(list_targets(silent_port, 0.3), std::runtime_error);
    // Well above the 0.3 s limit but far below a wait without end.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    // Frees the port so that the next call meets a refused connection instead of silence.
    silent.close();
    // Nothing listens any more: refused.
    EXPECT_THROW(list_targets(silent_port, 1.0), std::runtime_error);
}

TEST_F(CdpPeer, AReplyNestedAMillionLevelsDeepFailsItsCommandAndNothingElse) {
    run_void([&]() -> asio::awaitable<void> {
        auto s = co_await open_session(url());
        auto ex = co_await asio::this_coro::executor;
        std::string waited;
        bool done = false;
        // Command 1 waits; the peer then answers it with a result a million brackets deep.
        asio::co_spawn(ex, [s, &waited, &done]() -> asio::awaitable<void> {
            // The first command of the session, so it has id 1, the id the prepared reply below
            // uses.
            waited = co_await outcome([&] { return s->send("Never", Json::object(), 60); });
            done = true;
        }, asio::detached);
        // Lets that command leave first; otherwise Raw could take id 1.
        co_await sleep_ms(50);
        // A complete JSON text of two million brackets, well formed apart from its depth, so only
        // the nesting can make it fail.
        const std::string deep =
            R"({"id": 1, "result": {"v": )" + std::string(1000000, '[') + std::string(1000000, ']') + "}}";
        // The command that carried the text loses its connection as well, so both end with the
        // same error.
        CO_EXPECT_EQ(co_await outcome([&] { return s->send("Raw", obj("text", deep), 60); }),
                     std::string("CDPError:") + CONNECTION_LOST);
        while (!done) co_await sleep_ms(10);
        // The waiting command must fail with the connection error, not run into its own 60 s
        // limit, which would read "Timeout".
        CO_EXPECT_EQ(waited, std::string("CDPError:") + CONNECTION_LOST);
        co_await s->close();
    }, 120s);
}
