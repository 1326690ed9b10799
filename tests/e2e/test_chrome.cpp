// Account browsers with the real Chromium (through the test "chrome" shim on PATH): launch line,
// port file, adoption, relaunch, stop, the work tab, proxy sign-in through an authenticating
// loopback proxy (tests/standins/auth_proxy.js) and window placement.
#include "coro_test.h"
#include "test_util.h"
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

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace zrstudio::engine;
using namespace zrstudio::engine::chrome;
using cdp::Json;
using namespace std::chrono_literals;

namespace {

using zrtest::sleep_ms;
using zrtest::run;

using zrtest::slurp;
using zrtest::pids_with;


// Splits the NUL-separated argument list of a running process. "a\0b\0" gives "a" and "b": after
// the last NUL start equals the size, so no empty item is added at the end, while empty arguments
// in between are kept.
std::vector<std::string> cmdline(int pid) {
    std::string raw = slurp("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> out;
    size_t start = 0;
    while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        // A last argument without a terminator runs to the end of the text.
        if (end == std::string::npos) end = raw.size();
        out.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return out;
}




// Asks the browser for the real window position instead of relying on what the code under test
// believes. Without a target id the first command refers to the session's own tab; its windowId is
// then needed for the second.
asio::awaitable<Json> window_bounds(cdp::SessionPtr s) {
    Json w = co_await s->send("Browser.getWindowForTarget");
    Json p = Json::object();
    p["windowId"] = w["windowId"];
    co_return (co_await s->send("Browser.getWindowBounds", p))["bounds"];
}

// The target id is the last path segment of the session's socket address: ".../devtools/page/ABC"
// gives "ABC".
std::string target_id_of(const cdp::SessionPtr& s) { return s->ws_url.substr(s->ws_url.rfind('/') + 1); }

// Returns once the browser has answered the command, which can be before the page has loaded, so
// callers wait for a title or for the proxy's log. The body starts only when awaited; await the
// call at once, so that url still refers to a living string.
asio::awaitable<void> navigate(cdp::SessionPtr s, const std::string& url) {
    Json p = Json::object();
    p["url"] = url;
    co_await s->send("Page.navigate", p);
}

// Polls up to 200 times with 100 ms between tries, so at least 20 seconds pass before it gives up.
// It returns the last title read instead of failing, and the caller's comparison then shows what
// the page really had.
asio::awaitable<std::string> wait_title(cdp::SessionPtr s, const std::string& want) {
    std::string title;
    for (int i = 0; i < 200; ++i) {
        // A script can fail while one document is being replaced by the next. Such a try is
        // dropped and the title read earlier stays.
        try {
            auto v = co_await s->evaluate("document.title", 5);
            title = v.is_string() ? v.get<std::string>() : "";
        } catch (const std::exception&) {
        }
        if (title == want) break;
        co_await sleep_ms(100);
    }
    co_return title;
}

// Gives each test its own folder, used for HOME and for the browser profiles. That folder's path
// appears on the browsers' command lines, which is how TearDown finds what is still running. PATH,
// HOME and the USER_ maps are process-wide, so tests of this class cannot run side by side in one
// process.
class ChromeE2E : public ::testing::Test {
protected:
    fs::path tmp;
    std::string saved_path, saved_home;
    bool had_home = false;

    void SetUp() override {
        // mkdtemp writes the final name into this buffer, so it has to be a writable array.
        char tmpl[] = "/tmp/zr_chrome_e2e_XXXXXX";
        tmp = mkdtemp(tmpl);
        fs::create_directories(tmp / "home");
        const char* p = std::getenv("PATH");
        saved_path = p ? p : "";
        const char* h = std::getenv("HOME");
        had_home = h != nullptr;
        saved_home = h ? h : "";
        // The shim folder goes in front, so its "chrome" is found before any other on PATH.
        std::string shim = std::string(ZR_TEST_SRC_DIR) + "/tests/support/chrome-shim";
        setenv("PATH", (shim + ":" + saved_path).c_str(), 1);
        setenv("HOME", (tmp / "home").c_str(), 1);
        // Has to come before a test builds a ChromeInstance, whose dir is expected under this
        // root.
        set_profiles_root(tmp / "profiles");
        USER_TABS.clear();
        USER_SESSIONS.clear();
    }

    void TearDown() override {
        USER_SESSIONS.clear();
        // No browser of this test outlives it: every process that names the test folder goes.
        for (int round = 0; round < 3; ++round) {
            // The list is read again in each round, because killed processes take a moment to
            // vanish and others may have started meanwhile. It ends early once nothing is left.
            auto pids = pids_with(tmp.string());
            if (pids.empty()) break;
            // A negative pid signals the whole process group with that id; the second call reaches
            // a process that leads no group.
            for (int pid : pids) {
                ::kill(-pid, SIGKILL);
                ::kill(pid, SIGKILL);
            }
            std::this_thread::sleep_for(200ms);
        }
        setenv("PATH", saved_path.c_str(), 1);
        if (had_home) setenv("HOME", saved_home.c_str(), 1);
        // With an error code the removal reports failure without throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }

    std::string profile(const std::string& id) { return (tmp / "profiles" / id).string(); }
};

}  // namespace

TEST_F(ChromeE2E, HiddenLaunchIsAdoptedByASecondClientAndStopLeavesNothing) {
    // The body is a coroutine, so it uses EXPECT checks throughout: the ASSERT macros contain a
    // plain return, which a coroutine may not have. After a failed check the code goes on, hence
    // guards such as value_or.
    run([&]() -> asio::awaitable<void> {
        ChromeInstance a("acc1");
        EXPECT_EQ(a.dir, fs::path(profile("acc1")));
        co_await a.start(std::nullopt, false);
        EXPECT_TRUE(a.port.has_value());
        EXPECT_GT(a.pid, 0);
        int port = *a.port;

        // The browser's command line holds the launch switches, in order.
        auto exe = find_browser();
        EXPECT_TRUE(exe.has_value());
        auto want = launch_args(*exe, a.dir, port, std::nullopt, false);
        // The first item, the program, and the last, about:blank, are cut off. The program on the
        // running command line may differ because of the shim, and the blank page is looked for
        // separately.
        std::vector<std::string> switches(want.begin() + 1, want.end() - 1);
        EXPECT_EQ(switches.back(), "--window-position=-3000,-3000");
        auto got = cmdline(a.pid);
        // The search needs the switches as one unbroken run: others may stand before or after
        // them, but not in between.
        auto at = std::search(got.begin(), got.end(), switches.begin(), switches.end());
        EXPECT_NE(at, got.end()) << "launch switches not found in order in /proc/" << a.pid << "/cmdline";
        EXPECT_NE(std::find(got.begin(), got.end(), "about:blank"), got.end());

        // Port file: "<port> 3 <identity of that browser>".
        auto ident = browser_identity(port);
        EXPECT_TRUE(ident.has_value());
        EXPECT_EQ(slurp(a.port_file), std::to_string(port) + " 3 " + ident.value_or("?"));

        // A second client for the same account adopts the running browser.
        ChromeInstance b("acc1");
        // b has started nothing, so it has to learn the port from what the first client left on
        // disk.
        EXPECT_EQ(b.adoptable_port(), port);
        co_await b.start(std::nullopt, true);
        EXPECT_EQ(b.port, port);
        // A pid of 0 marks a client that launched no process itself. stop() below therefore has to
        // close the browser without a pid of its own.
        EXPECT_EQ(b.pid, 0) << "no new process for an adopted browser";
        EXPECT_TRUE(zrstudio::process::alive(a.pid));
        EXPECT_EQ(pids_with("--remote-debugging-port=").size() >= 1, true);

        // The adopting client stops it: no process, no port file.
        co_await b.stop();
        EXPECT_FALSE(fs::exists(b.port_file));
        EXPECT_FALSE(b.reachable(port));
        // Helper processes may end a little after the main one, so up to 50 pauses of 100 ms are
        // allowed. Matching on the profile folder covers every process that carries it.
        for (int i = 0; i < 50 && !pids_with("--user-data-dir=" + profile("acc1")).empty(); ++i) co_await sleep_ms(100);
        EXPECT_TRUE(pids_with("--user-data-dir=" + profile("acc1")).empty());
        EXPECT_FALSE(zrstudio::process::alive(a.pid));
    });
}

TEST_F(ChromeE2E, OtherLaunchVersionOrChangedProxyRelaunches) {
    run([&]() -> asio::awaitable<void> {
        ChromeInstance a("acc2");
        co_await a.start();
        int first_pid = a.pid;
        int first_port = *a.port;

        // A port file of another launch version: not reused; that browser is closed.
        std::ofstream(a.port_file, std::ios::trunc) << first_port << " 2 " << a.identity;
        ChromeInstance b("acc2");
        co_await b.start();
        EXPECT_GT(b.pid, 0);
        EXPECT_NE(b.pid, first_pid);
        // The old browser may still be shutting down when the new one is up, so it gets about five
        // seconds.
        for (int i = 0; i < 50 && zrstudio::process::alive(first_pid); ++i) co_await sleep_ms(100);
        EXPECT_FALSE(zrstudio::process::alive(first_pid));
        // The port file must by now have been rewritten for the new browser.
        EXPECT_EQ(b._saved_port(true), b.port);

        // Proxy changes, the password alone included, relaunch with the new proxy switch;
        // the credentials never reach the command line.
        ProxyRecord p1{"127.0.0.1", 3128, "user1", "pw-one"};
        // p2 differs from p1 in the password alone, so both give the same proxy switch and the
        // command line cannot reveal the change.
        ProxyRecord p2 = p1;
        p2.password = "pw-two";
        int prev = b.pid;
        // The first round goes from no proxy to p1, the second from p1 to p2. Each must give a new
        // pid, with the previous process already gone when start returns.
        for (const auto& px : {p1, p2}) {
            co_await b.start(px);
            EXPECT_NE(b.pid, prev);
            EXPECT_FALSE(zrstudio::process::alive(prev));
            prev = b.pid;
            auto cl = cmdline(b.pid);
            EXPECT_NE(std::find(cl.begin(), cl.end(), "--proxy-server=http://127.0.0.1:3128"), cl.end());
            // Both passwords begin with "pw-", so one search covers them.
            for (const auto& arg : cl) EXPECT_EQ(arg.find("pw-"), std::string::npos);
        }
        // The same proxy again: reused.
        ChromeInstance c("acc2");
        // c is a new client, so it is told which proxy the running browser uses. start then
        // receives the same record and has no change to act on.
        c.proxy = p2;
        co_await c.start(p2);
        EXPECT_EQ(c.port, b.port);
        EXPECT_EQ(c.pid, 0);
        co_await c.stop();
        // prev is the browser launched with p2, which c adopted and has now stopped.
        EXPECT_FALSE(zrstudio::process::alive(prev));
    });
}

TEST_F(ChromeE2E, ABrowserOfAnotherAccountOnTheSavedPortIsNeitherAdoptedNorClosed) {
    run([&]() -> asio::awaitable<void> {
        ChromeInstance other("other");
        co_await other.start();
        // Account "mine" has a port file pointing at that port (a recycled port, a copied
        // profile): with a wrong identity, and with none at all.
        for (std::string content : {std::to_string(*other.port) + " 3 not-that-browser", std::to_string(*other.port) + " 3"}) {
            SCOPED_TRACE(content);
            ChromeInstance mine("mine");
            // No browser has run for this account yet, so its folder must be made before the port
            // file can be written.
            fs::create_directories(mine.dir);
            std::ofstream(mine.port_file, std::ios::trunc) << content;
            EXPECT_EQ(mine.adoptable_port(), std::nullopt);
            // stop() must discard the stale port file without closing what answers on that port.
            co_await mine.stop();
            EXPECT_TRUE(other.reachable()) << "another account's browser was closed";
            EXPECT_FALSE(fs::exists(mine.port_file));
        }
        ChromeInstance mine("mine");
        std::ofstream(mine.port_file, std::ios::trunc) << *other.port << " 3 not-that-browser";
        // Starting with a stale port file must launch a separate browser on another port and leave
        // the first one running.
        co_await mine.start();
        EXPECT_NE(mine.port, other.port);
        EXPECT_TRUE(other.reachable());
        co_await mine.stop();
        co_await other.stop();
    });
}

TEST_F(ChromeE2E, PageBehindTheAuthenticatingProxyLoadsAndSitesNeverGetTheProxyCredentials) {
    zrstudio::process::Options o;
    o.out = zrstudio::process::Output::capture;
    o.err = zrstudio::process::Output::inherit;
    // The password contains a colon on purpose: in "muse-user:s3cr:et" only the first colon
    // separates user from password.
    o.env = {{"PROXY_USER", "muse-user"}, {"PROXY_PASS", "s3cr:et"}};
    zrstudio::process::Child proxy({"node", std::string(ZR_TEST_SRC_DIR) + "/tests/standins/auth_proxy.js"}, o);
    auto line = proxy.read_line(10s);
    // Outside the coroutine an ASSERT is allowed. The line is tested for presence before it is
    // read, as none may arrive within ten seconds.
    ASSERT_TRUE(line && line->rfind("PORT ", 0) == 0);
    // "PORT " is five characters long, so "PORT 40123" gives 40123.
    int proxy_port = std::stoi(line->substr(5));
    // The proxy serves its own log on the port it proxies on. Each call fetches the log anew:
    // "proxy" lists what the proxy was asked for, "page" what reached the site.
    auto proxy_log = [&] { return zrstudio::json_text::parse(cdp::devtools_http(proxy_port, "GET", "/__log", 3)); };

    run([&]() -> asio::awaitable<void> {
        ChromeInstance c("acc3");
        // Named first: g++ 12 mishandles a braced temporary inside a co_await expression.
        std::optional<ProxyRecord> px = ProxyRecord{"127.0.0.1", proxy_port, "muse-user", "s3cr:et"};
        co_await c.start(px);
        auto s = co_await c.page_session("");
        // Names under .test are reserved for testing and have no public address, so the page has
        // to come from the proxy.
        co_await navigate(s, "http://muse.test/");
        EXPECT_EQ(co_await wait_title(s, "muse-ok"), "muse-ok");
        bool saw_credentials = false;
        Json seen = proxy_log();
        // One matching entry is enough, since a browser may first ask without credentials and
        // repeat the request after the proxy's challenge.
        for (const auto& e : seen["proxy"])
            if (e["url"] == "http://muse.test/" && e["auth"] == "muse-user:s3cr:et") saw_credentials = true;
        EXPECT_TRUE(saw_credentials) << zrstudio::json_text::compact(seen);

        // The site asks for credentials itself: the browser's own handling, never the proxy's.
        co_await navigate(s, "http://muse.test/protected");
        bool reached = false;
        // The title says nothing useful while a site waits for a sign-in, so the log is polled
        // until the request has reached the site, with up to 100 pauses of 100 ms.
        for (int i = 0; i < 100 && !reached; ++i) {
            seen = proxy_log();
            for (const auto& e : seen["page"])
                if (e["url"] == "/protected") reached = true;
            if (!reached) co_await sleep_ms(100);
        }
        EXPECT_TRUE(reached);
        // A repeat carrying credentials would come after the first request, so the log is watched
        // for another 1.5 seconds and all its entries are checked each time.
        for (int i = 0; i < 15; ++i) {
            seen = proxy_log();
            for (const auto& e : seen["page"])
                EXPECT_NE(e["authorization"], "muse-user:s3cr:et") << "the site got the proxy's credentials";
            co_await sleep_ms(100);
        }
        // The session still serves pages afterwards.
        co_await navigate(s, "http://muse.test/after");
        EXPECT_EQ(co_await wait_title(s, "muse-ok"), "muse-ok");

        // A view window signs in to the proxy too, and keeps its session for that.
        co_await c.open_view("http://muse.test/view");
        EXPECT_EQ(USER_SESSIONS.size(), 1u);
        // Stands in for an ASSERT, so that begin() is not read from an empty map. The key of the
        // session must also be registered in USER_TABS.
        if (USER_SESSIONS.size() == 1u) {
            auto vs = USER_SESSIONS.begin()->second;
            EXPECT_TRUE(USER_TABS.count(USER_SESSIONS.begin()->first));
            EXPECT_EQ(co_await wait_title(vs, "muse-ok"), "muse-ok");
            auto href = co_await vs->evaluate("location.href");
            EXPECT_EQ(href, "http://muse.test/view");
        }
        USER_SESSIONS.clear();  // its sessions belong to this test's loop
        co_await s->close();
        co_await c.stop();
    });
}

TEST_F(ChromeE2E, WindowsShowHideAndViewWindowsAreNeverTheWorkTab) {
    run([&]() -> asio::awaitable<void> {
        ChromeInstance c("acc4");
        co_await c.start();
        auto s = co_await c.page_session("");
        // Remembered before any other tab exists, so later lookups can be compared with it.
        std::string work_id = target_id_of(s);

        co_await ChromeInstance::set_visible(s, true);
        auto b = co_await window_bounds(s);
        EXPECT_EQ(b["left"], 80);
        EXPECT_EQ(b["top"], 40);
        EXPECT_EQ(b["width"], 1280);
        EXPECT_EQ(b["height"], 860);
        EXPECT_EQ(b["windowState"], "normal");
        // Hiding moves the window to -3000,-3000 but does not minimise it: the state stays
        // "normal" and the size is kept.
        co_await ChromeInstance::set_visible(s, false);
        b = co_await window_bounds(s);
        EXPECT_EQ(b["left"], -3000);
        EXPECT_EQ(b["top"], -3000);
        EXPECT_EQ(b["width"], 1280) << "hiding keeps the size";
        EXPECT_EQ(b["height"], 860);
        EXPECT_EQ(b["windowState"], "normal");

        // A view window: registered at once, shown on screen, never taken as the work tab.
        co_await c.open_view("data:text/html,<title>view</title>");
        EXPECT_EQ(USER_TABS.size(), 1u);
        std::string view_id = USER_TABS.empty() ? "" : *USER_TABS.begin();
        EXPECT_NE(view_id, work_id);
        EXPECT_TRUE(USER_SESSIONS.empty()) << "no proxy user: the view's session is not kept";
        // The view's address starts with "data:" and the work tab's does not, so the request fits
        // the view better. The work tab must be returned all the same.
        auto again = co_await c.page_session("data:");
        EXPECT_EQ(target_id_of(again), work_id);
        // Ends only this second session; the tab stays open and s is still used below.
        co_await again->close();

        // The view's session was not kept, so the tab is found by its id and a session of the
        // test's own is opened to read its window.
        for (const auto& t : cdp::list_targets(*c.port))
            if (t["id"] == view_id) {
                auto vs = co_await cdp::open_session(t["webSocketDebuggerUrl"].get<std::string>());
                auto vb = co_await window_bounds(vs);
                EXPECT_EQ(vb["left"], 80);
                EXPECT_EQ(vb["top"], 40);
                EXPECT_EQ(vb["width"], 1280);
                EXPECT_EQ(vb["height"], 860);
                co_await vs->close();
            }

        // Only the view is left: a new blank tab is made for the work, the view is left alone.
        Json close = Json::object();
        close["targetId"] = work_id;
        // The command goes through the very tab it closes. The pause after it gives the browser
        // time to drop the tab from its target list.
        co_await s->send("Target.closeTarget", close);
        co_await sleep_ms(300);
        auto fresh = co_await c.page_session("data:");
        // The id must match neither the view nor the closed tab, which leaves only a newly made
        // one.
        EXPECT_NE(target_id_of(fresh), view_id);
        EXPECT_NE(target_id_of(fresh), work_id);
        bool view_alive = false;
        for (const auto& t : cdp::list_targets(*c.port))
            if (t["id"] == view_id) view_alive = true;
        EXPECT_TRUE(view_alive);

        // A session that is gone: showing and hiding do nothing and do not fail.
        co_await fresh->close();
        co_await ChromeInstance::set_visible(fresh, true);
        // The second form of a missing session is a null pointer; the line above used one that
        // exists but is closed.
        co_await ChromeInstance::set_visible(nullptr, false);
        co_await c.stop();
    });
}
