// The parts of an account browser that need no browser: port file, launch line, program
// search and the profile lock.
#include "time_limits.h"
#include "zrstudio/engine/chrome.h"

#include "zrstudio/base/process.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace zrstudio::engine;
using namespace zrstudio::engine::chrome;
using namespace std::chrono_literals;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/zr_cdp_unit_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        // The error_code overload reports failure without throwing. An exception leaving this
        // destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void write(const fs::path& p, const std::string& text) {
    // The unnamed stream dies at the end of the statement, which flushes and closes the file. A
    // reader called on the next line therefore sees the full text. Any earlier content is
    // truncated.
    std::ofstream(p, std::ios::binary) << text;
}

std::string host() {
    // The zero fill and the size of one less than the buffer keep a terminating zero in place,
    // even if a long host name is cut off without one.
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
}

// Runs one coroutine to its end on a private loop. ctx.run() must come before f.get(): no other
// thread drives the loop, so waiting first would block forever. f.get() also rethrows an exception
// from the coroutine, which makes the calling test fail.
void run(boost::asio::awaitable<void> a) {
    boost::asio::io_context ctx;
    auto f = boost::asio::co_spawn(ctx, std::move(a), boost::asio::use_future);
    ctx.run();
    f.get();
}

}  // namespace

TEST(ChromePortFile, Reading) {
    struct Case {
        const char* text;  // nullptr: no file
        std::optional<int> any_ver;
        std::optional<int> need_ver;
    };
    // The file holds a port, a version and an optional identity, split by any whitespace.
    // _saved_port(false) needs only a readable port, while _saved_port(true) also needs the
    // version to be 3. So "9222 2" gives 9222 for the first call and nothing for the second, and
    // "abc 3" gives nothing for both.
    const std::vector<Case> cases = {
        {"9222 3", 9222, 9222},
        {"9222 3 0f1e2d3c-identity", 9222, 9222},
        {"  9222\n\t3  ", 9222, 9222},
        {"9222", 9222, std::nullopt},
        {"9222 2", 9222, std::nullopt},
        {"9222 x", 9222, std::nullopt},
        {"abc 3", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {nullptr, std::nullopt, std::nullopt},
    };
    TempDir t;
    for (const auto& c : cases) {
        ChromeInstance ci("acc", t.path);
        std::error_code ec;
        // The cases share one directory, so the file of the previous case has to go first.
        // Otherwise the nullptr case would read the empty file left by the case before it.
        fs::remove(ci.port_file, ec);
        if (c.text) write(ci.port_file, c.text);
        EXPECT_EQ(ci._saved_port(false), c.any_ver) << (c.text ? c.text : "(missing)");
        EXPECT_EQ(ci._saved_port(true), c.need_ver) << (c.text ? c.text : "(missing)");
    }
    ChromeInstance ci("acc", t.path);
    // The identity is the third word alone: "extra" is dropped. With only two words the result is
    // an empty string, not an error.
    write(ci.port_file, "9222 3 browser-id-1 extra");
    EXPECT_EQ(ci._saved_identity(), "browser-id-1");
    write(ci.port_file, "9222 3");
    EXPECT_EQ(ci._saved_identity(), "");
}

TEST(ChromeLaunch, CommandLine) {
    const std::vector<std::string> base = {
        "/x/chrome",
        "--user-data-dir=/p/acc",
        "--remote-debugging-port=4567",
        "--remote-debugging-address=127.0.0.1",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-features=Translate,MediaRouter,CalculateNativeWinOcclusion",
        "--lang=vi-VN",
        "--window-size=1280,860",
        "--disable-backgrounding-occluded-windows",
        "--disable-renderer-backgrounding",
        "--disable-background-timer-throttling",
        "--enable-unsafe-extension-debugging",
    };
    // Chromium refuses to start as root without turning its sandbox off.
    std::vector<std::string> with_sandbox_rule = base;
    // The expected list follows the user running the tests. The flag sits after the fixed flags
    // and before each case's tail, because the vectors are compared element by element, order
    // included.
    if (::geteuid() == 0) with_sandbox_rule.push_back("--no-sandbox");
    ProxyRecord px{"10.0.0.5", 3128, "user", "secret"};
    struct Case {
        std::optional<ProxyRecord> proxy;
        bool visible;
        std::vector<std::string> tail;
    };
    // A hidden window is one placed off the screen at -3000,-3000. A default-constructed
    // ProxyRecord must give the same line as no proxy at all. The page address stays last, after
    // the window and proxy flags.
    const std::vector<Case> cases = {
        {std::nullopt, true, {"about:blank"}},
        {std::nullopt, false, {"--window-position=-3000,-3000", "about:blank"}},
        {ProxyRecord{}, false, {"--window-position=-3000,-3000", "about:blank"}},
        {px, true, {"--proxy-server=http://10.0.0.5:3128", "about:blank"}},
        {px, false, {"--window-position=-3000,-3000", "--proxy-server=http://10.0.0.5:3128", "about:blank"}},
    };
    for (const auto& c : cases) {
        auto want = with_sandbox_rule;
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        auto got = launch_args("/x/chrome", "/p/acc", 4567, c.proxy, c.visible);
        EXPECT_EQ(got, want);
        // px carries a user name and a password, so the two proxy cases would show them here if
        // they were put into the proxy address. Only host and port may appear.
        for (const auto& a : got) {
            EXPECT_EQ(a.find("secret"), std::string::npos) << "the proxy password never goes on a command line";
            EXPECT_EQ(a.find("user@"), std::string::npos);
        }
    }
}

TEST(ChromeLaunch, FindsChromeOnThePathBeforeOtherNames) {
    TempDir t;
    const char* old_path = std::getenv("PATH");
    // The value is copied before setenv runs, since the pointer from getenv may no longer be valid
    // once the variable changes.
    std::string saved = old_path ? old_path : "";
    auto make_exe = [&](const std::string& name) {
        fs::path p = t.path / name;
        write(p, "#!/bin/sh\n");
        // A newly written file has no execute permission, and a program search may pass over such
        // a file.
        fs::permissions(p, fs::perms::owner_all);
        return p.string();
    };
    make_exe("chromium");
    // PATH now names the temporary directory alone, so a browser installed elsewhere on the real
    // PATH cannot be picked up through it.
    setenv("PATH", t.path.c_str(), 1);
    EXPECT_EQ(find_browser(), (t.path / "chromium").string());
    // "chromium" is still there when "chrome" is added. The changed answer shows that the name
    // decides, and that the first result is not remembered between calls.
    auto chrome = make_exe("chrome");
    EXPECT_EQ(find_browser(), chrome);
    setenv("PATH", saved.c_str(), 1);
}

TEST(ChromeProfile, LockNamesALiveProcessOnThisHost) {
    TempDir t;
    ChromeInstance ci("acc", t.path);
    EXPECT_FALSE(ci._profile_busy()) << "no lock";
    // The lock is a symbolic link whose target is plain text of the form host-pid. No file of that
    // name exists, and creating the link does not need one.
    fs::path lock = t.path / "SingletonLock";
    struct Case {
        std::string target;
        bool busy;
    };
    // A finished child gives a pid that is surely gone.
    pid_t gone = fork();
    // _exit skips the exit handlers and stream flushing that the child inherited from the test
    // process.
    if (gone == 0) _exit(0);
    int st = 0;
    // Until it is reaped, a finished child remains as a zombie and its pid still counts as
    // existing.
    waitpid(gone, &st, 0);
    // Both halves of the target count. The test's own pid is busy under this host's name but not
    // under another host's, where the number says nothing about local processes. Text without a
    // pid is treated as no lock.
    const std::vector<Case> cases = {
        {host() + "-" + std::to_string(getpid()), true},
        {host() + "-" + std::to_string(gone), false},
        {"another-host.example-" + std::to_string(getpid()), false},
        {"garbage", false},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        fs::remove(lock, ec);
        fs::create_symlink(c.target, lock);
        EXPECT_EQ(ci._profile_busy(), c.busy) << c.target;
    }
    // The lock names this test process, which was not started on the profile: never killed,
    // and the wait gives up quietly.
    fs::remove(lock);
    fs::create_symlink(host() + "-" + std::to_string(getpid()), lock);
    // PROFILE_POLL is shared by all tests in the program. It is shortened so that a 0.2 second
    // wait has room for several checks, and put back below.
    PROFILE_POLL = 0.02;
    auto t0 = std::chrono::steady_clock::now();
    run(ci._wait_profile_free(0.2));
    // The bound is a little under 0.2 seconds to allow for timing. It shows that the call really
    // waited instead of returning at once.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
    PROFILE_POLL = 0.25;
}

TEST(ChromeProfile, StaleBrowserOnTheProfileIsKilledHalfwayThroughTheWait) {
    TempDir t;
    ChromeInstance ci("acc", t.path);
    zrstudio::process::Options o;
    o.out = zrstudio::process::Output::discard;
    o.err = zrstudio::process::Output::discard;
    // A stand-in "browser": its command line names the profile, like a real one.
    pid_t pid = zrstudio::process::spawn_detached(
        {"/bin/sh", "-c", "sleep 30", "--user-data-dir=" + t.path.string()}, o);
    // The shell takes the argument after its script as $0, so the profile path is on the command
    // line without changing what the script does.
    zrtest::eventually([&] { return zrstudio::process::alive(pid); }, std::chrono::milliseconds(1000), std::chrono::milliseconds(10));
    fs::create_symlink(host() + "-" + std::to_string(pid), t.path / "SingletonLock");
    EXPECT_TRUE(ci._profile_busy());
    PROFILE_POLL = 0.02;
    // Here the lock holder's command line names the profile, so the wait is expected to end it
    // rather than give up. The test checks the outcome, not the moment of the kill.
    run(ci._wait_profile_free(2.0));
    PROFILE_POLL = 0.25;
    zrtest::eventually([&] { return !(zrstudio::process::alive(pid)); }, std::chrono::milliseconds(1000), std::chrono::milliseconds(10));
    EXPECT_FALSE(zrstudio::process::alive(pid));
    EXPECT_FALSE(ci._profile_busy());
    // Reached with a live process only if an expectation above failed; it keeps the sleeper from
    // outliving the test.
    if (zrstudio::process::alive(pid)) kill(pid, SIGKILL);
}

TEST(ChromeInstanceNoBrowser, StopOfAFreshInstanceTouchesNothingAndDeletesTheFile) {
    TempDir t;
    ChromeInstance ci("acc", t.path);
    EXPECT_FALSE(ci.reachable());
    run(ci.stop());
    // A leftover file of a browser that is gone: not reachable, deleted by stop.
    write(ci.port_file, "1 3 gone");
    EXPECT_FALSE(ci.reachable(1));
    run(ci.stop());
    EXPECT_FALSE(fs::exists(ci.port_file));
}

namespace {
// A process that is not a browser: what a browser's stored pid can name once the browser has
// ended and the system handed its pid to another program.
pid_t stranger() {
    zrstudio::process::Options o;
    o.out = zrstudio::process::Output::discard;
    o.err = zrstudio::process::Output::discard;
    // The missing profile argument is what makes this process a stranger. The caller has to kill
    // it; otherwise it ends when the sleep does.
    pid_t pid = zrstudio::process::spawn_detached({"/bin/sh", "-c", "sleep 30"}, o);
    zrtest::eventually([&] { return zrstudio::process::alive(pid); }, std::chrono::milliseconds(1000), std::chrono::milliseconds(10));
    return pid;
}
}  // namespace

TEST(ChromeInstanceNoBrowser, StopNeverSignalsAProcessThatOnlyHasTheStoredPid) {
    TempDir t;
    ChromeInstance ci("acc", t.path);
    pid_t other = stranger();
    ASSERT_TRUE(zrstudio::process::alive(other));
    ci.pid = other;
    PROFILE_POLL = 0.02;
    run(ci.stop());
    PROFILE_POLL = 0.25;
    // A wrongly sent signal needs time to take effect. Polling cannot help here, because the
    // expected state is already true at the start.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(zrstudio::process::alive(other)) << "an unrelated process was signalled";
    // The stored pid is cleared even though nothing was signalled.
    EXPECT_EQ(ci.pid, 0);
    kill(other, SIGKILL);
}

TEST(ChromeHeldProcess, OnlyAProcessCarryingTheMarksIsHeldAndSignalsStopWhenItIsGone) {
    TempDir t;
    const std::string mark = "--user-data-dir=" + t.path.string();
    pid_t other = stranger();
    EXPECT_FALSE(HeldProcess::verified(other, {mark})) << "the command line does not name the profile";
    // Zero is refused as well: passed to kill, it would address the caller's whole process group.
    EXPECT_FALSE(HeldProcess::verified(0, {mark}));

    zrstudio::process::Options o;
    o.out = zrstudio::process::Output::discard;
    o.err = zrstudio::process::Output::discard;
    // The script is the same as the stranger's, so the mark alone decides which of the two is
    // held.
    pid_t ours = zrstudio::process::spawn_detached({"/bin/sh", "-c", "sleep 30", mark}, o);
    zrtest::eventually([&] { return zrstudio::process::alive(ours); }, std::chrono::milliseconds(1000), std::chrono::milliseconds(10));
    auto h = HeldProcess::verified(ours, {mark});
    ASSERT_TRUE(h);
    EXPECT_TRUE(h.alive());
    EXPECT_TRUE(h.signal(SIGKILL));
    zrtest::eventually([&] { return !(h.alive()); }, std::chrono::milliseconds(2000), std::chrono::milliseconds(10));
    EXPECT_FALSE(h.alive());
    EXPECT_FALSE(h.signal(SIGTERM)) << "a process that is gone is never signalled again";
    EXPECT_TRUE(zrstudio::process::alive(other));
    kill(other, SIGKILL);
}
