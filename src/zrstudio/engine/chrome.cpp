/*
 * Launches, adopts, stops and drives a Chromium-family browser bound to one profile directory,
 * over its DevTools port. start() reuses the browser recorded in the profile's port file when
 * port, launch version, identity and proxy all fit; otherwise it stops what holds the profile,
 * spawns a new process and polls until the endpoint answers. The port file (port, launch version,
 * identity) carries this knowledge to later runs, and stop() removes it. Processes are signalled
 * through HeldProcess, which ties a pid to a pidfd or to command-line marks. page_session() and
 * open_view() need a port to be set first; they share USER_TABS, so the work session skips windows
 * opened for the user.
 */
#include "zrstudio/engine/chrome.h"

#include "zrstudio/base/process.h"
#include "zrstudio/paths.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>

namespace zrstudio::engine::chrome {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using cdp::Json;

namespace {

std::vector<std::string> make_candidates() {
    static const char* mac_apps[] = {
        "Google Chrome.app/Contents/MacOS/Google Chrome",
        "Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
        "Brave Browser.app/Contents/MacOS/Brave Browser",
    };
    const char* home = std::getenv("HOME");
    // Without HOME the second path of each pair equals the first ("/Applications/..."), which only
    // repeats a lookup.
    std::string h = home ? home : "";
    std::vector<std::string> out;
    for (const char* app : mac_apps) {
        out.push_back(std::string("/Applications/") + app);
        out.push_back(h + "/Applications/" + app);
    }
    return out;
}

// Names tried on the program search path after "chrome" and "msedge", then the usual install
// locations of Linux packages.
const char* const LINUX_NAMES[] = {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser",
                                   "brave-browser", "microsoft-edge", "microsoft-edge-stable"};
const char* const LINUX_PATHS[] = {"/opt/google/chrome/chrome", "/usr/bin/chromium", "/usr/lib/chromium/chromium",
                                   "/snap/bin/chromium", "/opt/brave.com/brave/brave", "/opt/microsoft/msedge/msedge"};

std::mutex root_mutex;
// Unset until set_profiles_root() is called; until then profile_dir() uses
// paths::CHROME_PROFILES(). Guarded by root_mutex.
std::optional<fs::path> profiles_root;

// Asio reports a cancelled wait as operation_aborted. The catch blocks below swallow ordinary
// failures but rethrow this one, so that cancelling the caller really ends it. A write on a dead
// connection does not match, because the session's write path turns that case into not_connected.
bool is_cancellation(const std::exception& e) {
    auto* se = dynamic_cast<const boost::system::system_error*>(&e);
    return se && se->code() == asio::error::operation_aborted;
}

// Cancellation during the wait throws operation_aborted, which is what breaks the polling loops
// out early.
asio::awaitable<void> sleep_s(double s) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s)));
    co_await t.async_wait(asio::use_awaitable);
}

// An empty record and no record both mean "no proxy". start() compares normalised values, so
// switching between the two does not force a relaunch.
std::optional<ProxyRecord> norm(const std::optional<ProxyRecord>& p) {
    if (!p || p->empty()) return std::nullopt;
    return p;
}

bool has_user(const std::optional<ProxyRecord>& p) { return p && !p->username.empty(); }

// Splits on whitespace. A file that is missing or cannot be opened gives the same empty list as an
// empty one.
std::vector<std::string> words_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::stringstream ss;
    ss << in.rdbuf();
    std::vector<std::string> w;
    std::string x;
    while (ss >> x) w.push_back(x);
    return w;
}

std::optional<long long> parse_int(const std::string& s) {
    if (s.empty()) return std::nullopt;
    size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    // At most 12 digits after an optional sign, so std::stoll below cannot overflow or throw. "",
    // "-" and "12a" give nullopt; "+5" gives 5.
    if (i == s.size() || s.size() - i > 12) return std::nullopt;
    for (size_t k = i; k < s.size(); ++k)
        if (s[k] < '0' || s[k] > '9') return std::nullopt;
    return std::stoll(s);
}

std::string read_cmdline(int pid) {
    return process::read_proc_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
}

// Compares whole NUL-separated arguments, never substrings: "--user-data-dir=/p/1" must not match
// a browser running on "/p/10". An empty command line, as read for a process that is gone, matches
// nothing.
bool cmdline_has(const std::string& cmdline, const std::string& arg) {
    size_t start = 0;
    while (start < cmdline.size()) {
        size_t end = cmdline.find('\0', start);
        if (end == std::string::npos) end = cmdline.size();
        if (cmdline.compare(start, end - start, arg) == 0) return true;
        start = end + 1;
    }
    return false;
}

std::string host_name() {
    // Zero-filled and passed one byte short, so the text stays terminated even if the name is cut.
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
}

// The process named by the profile's SingletonLock ("hostname-pid"), when it is on this host.
std::optional<int> lock_pid(const fs::path& dir) {
    std::error_code ec;
    // Reads the link's own text; the target is not a real file and need not exist.
    fs::path target = fs::read_symlink(dir / "SingletonLock", ec);
    if (ec) return std::nullopt;
    std::string t = target.string();
    // Splits at the last dash because host names may contain dashes: "my-host-4321" gives host
    // "my-host" and pid 4321. A lock from another host is ignored, since its pid means nothing
    // here.
    auto dash = t.rfind('-');
    if (dash == std::string::npos) return std::nullopt;
    if (t.substr(0, dash) != host_name()) return std::nullopt;
    auto pid = parse_int(t.substr(dash + 1));
    if (!pid || *pid <= 0) return std::nullopt;
    return static_cast<int>(*pid);
}

// Writes beside the target and renames over it, so a reader finds either the old text or the
// complete new one. The inner scope closes the stream before the rename.
void write_whole(const fs::path& file, const std::string& text) {
    fs::path tmp = file;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
        out << text;
        // The insertion above may only fill the buffer; flushing here brings a write error, such
        // as a full disk, to light before the old file is replaced.
        if (!out.flush()) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, file);
}

Json rect_bounds(int left, int top, int width, int height) {
    Json b = Json::object();
    b["left"] = left;
    b["top"] = top;
    b["width"] = width;
    b["height"] = height;
    return b;
}

Json bounds_params(const Json& window_id, Json bounds) {
    Json p = Json::object();
    p["windowId"] = window_id;
    p["bounds"] = std::move(bounds);
    return p;
}

// Sent as a command of its own before new bounds, so that a minimised or maximised window is
// restored first and can then be moved.
Json normal_state() {
    Json b = Json::object();
    b["windowState"] = "normal";
    return b;
}

// Handlers of the proxy sign-in. Plain coroutine functions with their state as by-value
// parameters, so nothing they use lives in a closure that the reader may drop.
asio::awaitable<void> on_auth(std::weak_ptr<CDPSession> w, std::string user, std::string pass, Json p) {
    // The session owns its handlers, so a strong pointer held by them would keep it alive in a
    // cycle. Locking here keeps it alive just for this answer.
    auto s = w.lock();
    if (!s) co_return;
    try {
        std::string source;
        if (p.contains("authChallenge") && p["authChallenge"].is_object() && p["authChallenge"].contains("source") &&
            p["authChallenge"]["source"].is_string())
            source = p["authChallenge"]["source"].get<std::string>();
        Json resp = Json::object();
        if (source == "Proxy") {
            resp["response"] = "ProvideCredentials";
            resp["username"] = user;
            resp["password"] = pass;
        } else {
            // A web server asking for credentials never gets the proxy's.
            resp["response"] = "Default";
        }
        Json q = Json::object();
        q["requestId"] = p.value("requestId", Json());
        q["authChallengeResponse"] = std::move(resp);
        // Waiting for the reply works because the handler runs as its own task; inside the
        // reader's turn it would block the very reader that delivers the reply.
        co_await s->send("Fetch.continueWithAuth", std::move(q));
    } catch (...) {
        // Lost answers are not reported: the browser retries or the page shows its own error.
    }
}

// The "*" pattern set in install_proxy_auth() pauses ordinary requests too, not just sign-ins.
// Each one is released unchanged here, or it would stay stuck.
asio::awaitable<void> on_paused(std::weak_ptr<CDPSession> w, Json p) {
    auto s = w.lock();
    if (!s) co_return;
    try {
        Json q = Json::object();
        q["requestId"] = p.value("requestId", Json());
        co_await s->send("Fetch.continueRequest", std::move(q));
    } catch (...) {
    }
}

}  // namespace

// Built during static initialisation, so a later change of HOME has no effect on it.
const std::vector<std::string> CANDIDATES = make_candidates();
// Target ids of tabs opened by open_view(); eligible_pages() filters them out so automation does
// not take over a tab the user is looking at.
std::set<std::string> USER_TABS;
// These pointers own the sessions. Dropping one cuts its connection, and with it the handler that
// answers proxy sign-ins for that tab.
std::map<std::string, SessionPtr> USER_SESSIONS;

std::optional<std::string> find_browser() {
    // The error_code overload makes a path that cannot be examined count as absent instead of
    // throwing.
    std::error_code ec;
    for (const auto& c : CANDIDATES)
        if (fs::is_regular_file(c, ec)) return c;
    for (const char* name : {"chrome", "msedge"})
        if (auto p = process::which(name)) return p;
    for (const char* name : LINUX_NAMES)
        if (auto p = process::which(name)) return p;
    for (const char* path : LINUX_PATHS)
        if (fs::is_regular_file(path, ec) && access(path, X_OK) == 0) return std::string(path);
    return std::nullopt;
}

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port 0 lets the kernel pick an unused port, which getsockname() then reads back. The socket
    // is closed before returning because the browser has to bind that port itself.
    a.sin_port = 0;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // Saved first, because close() may overwrite errno.
        int e = errno;
        ::close(fd);
        throw std::system_error(e, std::generic_category(), "bind");
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

void set_profiles_root(fs::path root) {
    std::lock_guard lk(root_mutex);
    profiles_root = std::move(root);
}

fs::path profile_dir(const std::string& account_id) {
    std::optional<fs::path> root;
    {
        std::lock_guard lk(root_mutex);
        // Copied under the lock, so the path is built after the lock is released. Instances fix
        // their directory at construction; a later change of root does not move them.
        root = profiles_root;
    }
    return (root ? *root : paths::CHROME_PROFILES()) / account_id;
}

std::optional<std::string> browser_identity(int port, double timeout) {
    if (port <= 0) return std::nullopt;
    try {
        Json v = cdp::get_version(port, timeout);
        std::string url = v.value("webSocketDebuggerUrl", "");
        auto slash = url.rfind('/');
        if (url.empty() || slash == std::string::npos || slash + 1 == url.size()) return std::nullopt;
        return url.substr(slash + 1);
    } catch (...) {
        return std::nullopt;
    }
}

std::vector<std::string> launch_args(const std::string& exe, const fs::path& dir, int port,
                                     const std::optional<ProxyRecord>& proxy, bool visible) {
    // The --user-data-dir and --remote-debugging-port arguments must keep exactly this spelling:
    // start(), stop(), is_own_browser() and _kill_profile_chrome() look for the same whole strings
    // in the process's command line to recognise the browser.
    std::vector<std::string> a = {
        exe,
        "--user-data-dir=" + dir.string(),
        "--remote-debugging-port=" + std::to_string(port),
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
    // Chromium refuses to start as root unless its sandbox is off (a Linux machine set up as
    // root, such as a fresh server or container); any other user keeps the sandbox.
    if (::geteuid() == 0) a.push_back("--no-sandbox");
    // A hidden browser is a normal window placed outside the visible area, so set_visible() can
    // bring it back later without a relaunch.
    if (!visible)
        a.push_back("--window-position=" + std::to_string(OFFSCREEN.left) + "," + std::to_string(OFFSCREEN.top));
    // Only host and port go on the command line. The user name and password are supplied later
    // through the Fetch events, see install_proxy_auth().
    if (auto p = norm(proxy)) a.push_back("--proxy-server=http://" + p->host + ":" + std::to_string(p->port));
    a.push_back("about:blank");
    return a;
}

// ---------------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------------
// Held processes

namespace {

// Returns -1 with errno set when the kernel or the build headers lack the call. HeldProcess then
// falls back to comparing command-line marks.
int pidfd_open(int pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

int pidfd_signal(int fd, int sig) {
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
#else
    (void)fd;
    (void)sig;
    errno = ENOSYS;
    return -1;
#endif
}

// True when every mark is present as a whole argument; an empty mark list therefore accepts any
// pid.
bool carries(int pid, const std::vector<std::string>& marks) {
    const std::string cmd = read_cmdline(pid);
    for (const auto& m : marks)
        if (!cmdline_has(cmd, m)) return false;
    return true;
}

}  // namespace

// Takes the caller's word that the pid was just spawned, so the marks are stored but not checked
// here. They matter when no descriptor could be opened, as alive() then relies on them.
HeldProcess HeldProcess::launched(int pid, std::vector<std::string> marks) {
    HeldProcess h;
    if (pid <= 0) return h;
    h.pid_ = pid;
    h.fd_ = pidfd_open(pid);
    h.marks_ = std::move(marks);
    return h;
}

// For a pid learned elsewhere, such as from the profile lock. Gives an empty handle unless the
// process carries all marks.
HeldProcess HeldProcess::verified(int pid, std::vector<std::string> marks) {
    HeldProcess h = launched(pid, std::move(marks));
    if (!h) return h;
    // Checked after the descriptor was taken: if the process behind it is still there after the
    // check, the command line read was its own.
    if (!carries(pid, h.marks_) || !h.alive()) return HeldProcess();
    return h;
}

HeldProcess::~HeldProcess() {
    // Closing the descriptor only lets go of the handle; the browser keeps running and can be
    // adopted by a later run.
    if (fd_ >= 0) ::close(fd_);
}

// The source is left with pid 0 and descriptor -1, so its destructor does not close the descriptor
// that has moved here.
HeldProcess::HeldProcess(HeldProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, 0)), fd_(std::exchange(o.fd_, -1)), marks_(std::move(o.marks_)) {}

HeldProcess& HeldProcess::operator=(HeldProcess&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        pid_ = std::exchange(o.pid_, 0);
        fd_ = std::exchange(o.fd_, -1);
        marks_ = std::move(o.marks_);
    }
    return *this;
}

bool HeldProcess::alive() const {
    if (pid_ <= 0) return false;
    if (fd_ >= 0) {
        // While the descriptor's process exists its pid cannot name another one, so the plain
        // check below (which also tells a zombie) is about the same process.
        if (pidfd_signal(fd_, 0) != 0) return false;
        return process::alive(pid_);
    }
    // Without a descriptor the pid may have passed to another program, so a live process counts
    // only if it still carries the marks.
    return process::alive(pid_) && carries(pid_, marks_);
}

bool HeldProcess::signal(int sig) const {
    // An ended process that is not reaped yet still takes signals; it is gone all the same.
    if (!alive()) return false;
    if (fd_ >= 0) return pidfd_signal(fd_, sig) == 0;
    // The number alone names the target here, so the marks are compared again immediately before
    // kill().
    if (!process::alive(pid_) || !carries(pid_, marks_)) return false;
    return ::kill(pid_, sig) == 0;
}

// ---------------------------------------------------------------------------------------------

ChromeInstance::ChromeInstance(std::string id) : ChromeInstance(id, profile_dir(id)) {}

// port_file is built from the member dir, so dir has to be declared before it in the class.
ChromeInstance::ChromeInstance(std::string id, fs::path d)
    : account_id(std::move(id)), dir(std::move(d)), port_file(dir / "cdp_port") {}

ChromeInstance::~ChromeInstance() = default;

std::optional<int> ChromeInstance::_saved_port(bool need_ver) const {
    try {
        auto w = words_of(port_file);
        if (w.empty()) return std::nullopt;
        // start() and adoptable_port() require the current launch version, since a browser started
        // with other switches should not be reused. stop() reads the port without that demand, so
        // it can still close such a browser.
        if (need_ver) {
            if (w.size() < 2) return std::nullopt;
            auto v = parse_int(w[1]);
            if (!v || *v != LAUNCH_VER) return std::nullopt;
        }
        auto p = parse_int(w[0]);
        // Port 0 passes this check; callers treat it as "no port".
        if (!p || *p < 0 || *p > 65535) return std::nullopt;
        return static_cast<int>(*p);
    } catch (...) {
        return std::nullopt;
    }
}

std::string ChromeInstance::_saved_identity() const {
    try {
        auto w = words_of(port_file);
        // Files written when the identity could not be read hold two words; these give "".
        return w.size() >= 3 ? w[2] : "";
    } catch (...) {
        return "";
    }
}

// Shows only that something on the port answers with a JSON target list, not whose browser it is;
// pair it with is_own_browser() before acting on the port. Blocks for up to REACH_TIMEOUT.
bool ChromeInstance::reachable(std::optional<int> p) const {
    // No value and 0 both mean this instance's own port: p = 0 with port 9300 probes 9300.
    int use = (p && *p) ? *p : port.value_or(0);
    if (use <= 0) return false;
    try {
        cdp::list_targets(use, REACH_TIMEOUT);
        return true;
    } catch (...) {
        return false;
    }
}

bool ChromeInstance::is_own_browser(int p, const std::string& expected) const {
    auto live = browser_identity(p);
    if (!live) return false;
    // A recorded identity settles the question alone; the lock and command line below are
    // consulted only without one.
    if (!expected.empty()) return *live == expected;
    // No identity recorded (a port file of an older launch): the browser holding this profile
    // must have been launched on this profile with this port.
    auto pid = lock_pid(dir);
    if (!pid || !process::alive(*pid)) return false;
    std::string cmd = read_cmdline(*pid);
    return cmdline_has(cmd, "--user-data-dir=" + dir.string()) &&
           cmdline_has(cmd, "--remote-debugging-port=" + std::to_string(p));
}

// The same tests start() makes, minus the proxy comparison, and without changing any member.
std::optional<int> ChromeInstance::adoptable_port() {
    auto old = _saved_port(true);
    if (!old || *old == 0 || !reachable(*old)) return std::nullopt;
    if (!is_own_browser(*old, _saved_identity())) return std::nullopt;
    return old;
}

asio::awaitable<void> ChromeInstance::start(std::optional<ProxyRecord> want, bool visible) {
    fs::create_directories(dir);
    auto old = _saved_port(true);
    // The proxy is a launch switch and cannot be changed in a running browser, so a different one
    // means a relaunch.
    if (old && *old != 0 && reachable(*old) && norm(want) == norm(proxy)) {
        std::string saved_id = _saved_identity();
        if (is_own_browser(*old, saved_id)) {
            port = *old;
            if (!saved_id.empty()) identity = saved_id;
            co_return;
        }
    }
    // The old browser must be gone first: Chromium started on a profile in use hands over to the
    // running instance and exits, and the new port would never open.
    co_await stop();
    // stop() gives up waiting after its limit without an error; this grants the profile lock one
    // more period to clear.
    co_await _wait_profile_free();

    auto exe = find_browser();
    if (!exe) throw std::runtime_error(NO_BROWSER);
    port = free_port();
    proxy = want;
    // Cleared before the launch, so that if it fails, stop() does not compare the new port's
    // browser with the old identity.
    identity.clear();

    process::Options opts;
    opts.out = process::Output::discard;
    opts.err = process::Output::discard;
    pid = process::spawn_detached(launch_args(*exe, dir, *port, proxy, visible), opts);
    launched = HeldProcess::launched(pid, {"--user-data-dir=" + dir.string(),
                                           "--remote-debugging-port=" + std::to_string(*port)});

    bool up = false;
    for (int i = 0; i < LAUNCH_POLLS; ++i) {
        if (reachable(*port)) {
            up = true;
            break;
        }
        co_await sleep_s(LAUNCH_POLL_SLEEP);
    }
    // No port file is written in this case, but port and the process handle stay set, so a
    // following stop() can still end the process.
    if (!up) throw std::runtime_error(NO_PORT);
    identity = browser_identity(*port).value_or("");
    std::string text = std::to_string(*port) + " " + std::to_string(LAUNCH_VER);
    // The identity lets a later run tell this browser from another program that took the port.
    if (!identity.empty()) text += " " + identity;
    // Written last, so the file names only a browser that has answered. Its text is one line such
    // as "41234 <launch version> <identity>".
    write_whole(port_file, text);
}

// Closes the browser in stages: Browser.close over DevTools if the port proves to be ours, SIGTERM
// to the process this object launched, and SIGKILL from _wait_profile_free() if the profile is
// still held halfway through the wait.
asio::awaitable<void> ChromeInstance::stop() {
    int p = 0;
    std::string expected;
    if (port && *port) {
        p = *port;
        expected = identity;
    } else if (auto s = _saved_port(false)) {
        p = *s;
    }
    // The file's identity is used only when the file names the same port; otherwise it describes a
    // different launch.
    if (p && expected.empty() && _saved_port(false) == p) expected = _saved_identity();

    // The browser is not our child: its stored pid may name another program by now. Only
    // processes held by a pidfd, or whose command line names this profile, are ever signalled.
    std::vector<HeldProcess> exiting;
    // Ownership is tested before anything is sent, because the recorded port may by now serve a
    // browser that is not ours.
    if (p && reachable(p) && is_own_browser(p, expected)) {
        // The process holding the profile is the one being closed; wait for it to be gone.
        if (auto holder = lock_pid(dir)) {
            // The handle is taken before the close command: the lock disappears as the browser
            // exits, and the pid could no longer be learned from it.
            auto h = HeldProcess::verified(*holder, {"--user-data-dir=" + dir.string()});
            if (h) exiting.push_back(std::move(h));
        }
        try {
            Json list = cdp::list_targets(p);
            std::string ws;
            if (list.is_array())
                for (const auto& t : list) {
                    if (t.is_object() && t.contains("webSocketDebuggerUrl") && t["webSocketDebuggerUrl"].is_string() &&
                        !t["webSocketDebuggerUrl"].get<std::string>().empty()) {
                        ws = t["webSocketDebuggerUrl"].get<std::string>();
                        break;
                    }
                }
            if (!ws.empty()) {
                auto s = std::make_shared<CDPSession>(ws);
                co_await s->connect();
                try {
                    co_await s->send("Browser.close", Json::object(), CLOSE_CMD_TIMEOUT);
                } catch (const std::exception& e) {
                    // A missing or failed reply is ordinary here, since the browser may exit
                    // before answering; the wait below decides whether it has gone.
                    if (is_cancellation(e)) throw;
                }
                co_await s->close();
            }
        } catch (const std::exception& e) {
            if (is_cancellation(e)) throw;
        }
    }
    if (launched.alive()) {
        launched.signal(SIGTERM);
        exiting.push_back(std::move(launched));
    }
    launched = HeldProcess();
    pid = 0;
    std::error_code ec;
    // Removed before the wait, so no later start() tries to adopt a browser that is on its way
    // out.
    fs::remove(port_file, ec);
    // Handed over through a member because _profile_busy() and _kill_profile_chrome() read it
    // during the wait below.
    _exiting = std::move(exiting);
    co_await _wait_profile_free();
    _exiting.clear();
}

// Busy while a process being closed still exists or the lock names a live one. The processes are
// checked too because the lock can vanish before its owner has ended. A leftover lock with a dead
// pid counts as free.
bool ChromeInstance::_profile_busy() const {
    for (const auto& x : _exiting)
        if (x.alive()) return true;
    auto pid_ = lock_pid(dir);
    return pid_ && process::alive(*pid_);
}

void ChromeInstance::_kill_profile_chrome() const {
    for (const auto& x : _exiting) x.signal(SIGKILL);
    // Only a browser that runs on this very profile is killed.
    auto pid_ = lock_pid(dir);
    if (!pid_) return;
    if (auto h = HeldProcess::verified(*pid_, {"--user-data-dir=" + dir.string()})) h.signal(SIGKILL);
}

// Polls until the profile is free. Running out of time is not an error: it just returns and the
// caller goes on.
asio::awaitable<void> ChromeInstance::_wait_profile_free(double timeout) {
    if (timeout < 0) timeout = PROFILE_WAIT;
    int polls = static_cast<int>(timeout / PROFILE_POLL);
    for (int i = 0; i < polls; ++i) {
        if (!_profile_busy()) co_return;
        // The first half of the wait is left for a clean exit, the second for the kill to take
        // effect. With a 10 s limit and 0.5 s polls that is 20 polls, with the kill at i = 10,
        // about 5 s in.
        if (i == polls / 2) _kill_profile_chrome();
        co_await sleep_s(PROFILE_POLL);
    }
}

// ---------------------------------------------------------------------------------------------
// Work tab, sign-in, windows

asio::awaitable<void> install_proxy_auth(SessionPtr s, std::string username, std::string password) {
    // Both handlers are registered before Fetch.enable is sent, so no request can be paused
    // without someone to release it. They hold the session weakly, so the caller must keep it
    // alive for as long as sign-ins are to be answered.
    std::weak_ptr<CDPSession> w = s;
    s->on_async("Fetch.authRequired",
                [w, username, password](Json p) { return on_auth(w, username, password, std::move(p)); });
    s->on_async("Fetch.requestPaused", [w](Json p) { return on_paused(w, std::move(p)); });
    Json pattern = Json::object();
    pattern["urlPattern"] = "*";
    Json params = Json::object();
    params["handleAuthRequests"] = true;
    params["patterns"] = Json::array({pattern});
    co_await s->send("Fetch.enable", std::move(params));
}

asio::awaitable<void> ChromeInstance::_proxy_auth(SessionPtr s) {
    std::string user = proxy ? proxy->username : "";
    std::string pass = proxy ? proxy->password : "";
    co_await install_proxy_auth(std::move(s), std::move(user), std::move(pass));
}

namespace {

// Returns copies, so the result outlives the temporary list passed in by page_session().
std::vector<Json> eligible_pages(const Json& list) {
    std::vector<Json> out;
    if (!list.is_array()) return out;
    for (const auto& t : list) {
        if (!t.is_object()) continue;
        if (!t.contains("type") || !t["type"].is_string() || t["type"].get<std::string>() != "page") continue;
        std::string id = t.contains("id") && t["id"].is_string() ? t["id"].get<std::string>() : "";
        if (USER_TABS.count(id)) continue;
        out.push_back(t);
    }
    return out;
}

// Missing, null and non-string members all read as "". The contains() test comes first because
// operator[] on a const object requires the key to exist.
std::string str_member(const Json& o, const char* key) {
    if (!o.is_object() || !o.contains(key) || !o[key].is_string()) return "";
    return o[key].get<std::string>();
}

}  // namespace

asio::awaitable<SessionPtr> ChromeInstance::page_session(std::optional<std::string> url_hint) {
    if (!port || !*port) throw cdp::CDPError(cdp::NOT_CONNECTED);
    // The preferred page is chosen by the caller's hint, then MUSE_HOST, then the environment
    // variable, then the built-in host. The match is a plain substring of the tab's address, and
    // without one the first eligible page is taken.
    std::string hint;
    if (url_hint) {
        hint = *url_hint;
    } else if (!MUSE_HOST.empty()) {
        hint = MUSE_HOST;
    } else {
        const char* env = std::getenv("TARVO_MUSE_HOST");
        hint = env && *env ? env : "muse.ai";
    }
    auto pages = eligible_pages(cdp::list_targets(*port));
    std::optional<Json> chosen;
    for (const auto& t : pages)
        if (str_member(t, "url").find(hint) != std::string::npos) {
            chosen = t;
            break;
        }
    if (!chosen && !pages.empty()) chosen = pages.front();
    if (!chosen) {
        cdp::new_tab(*port, "about:blank", NEW_TAB_TIMEOUT);
        // Listed again because new_tab() returns nothing, and the new page's WebSocket address is
        // found only in the list.
        pages = eligible_pages(cdp::list_targets(*port));
        if (pages.empty()) throw std::runtime_error(NO_PAGE);
        chosen = pages.front();
    }
    std::string ws = str_member(*chosen, "webSocketDebuggerUrl");
    if (ws.empty()) throw std::runtime_error(NO_WS_URL);
    auto s = co_await cdp::open_session(ws);
    try {
        Json p = Json::object();
        p["enabled"] = true;
        co_await s->send("Emulation.setFocusEmulationEnabled", std::move(p), FOCUS_TIMEOUT);
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        // The page still works without focus emulation; it only throttles more.
    }
    // Set up only for a proxy with a user name, as it makes every request of the page pause for a
    // round trip. It is in place before the caller gets the session.
    if (has_user(proxy)) co_await _proxy_auth(s);
    co_return s;
}

asio::awaitable<void> ChromeInstance::open_view(std::string url) {
    if (!port || !*port) throw cdp::CDPError(cdp::NOT_CONNECTED);
    int p = *port;
    Json ver = cdp::get_version(p);
    auto bs = co_await cdp::open_session(str_member(ver, "webSocketDebuggerUrl"));
    std::string tid;
    // co_await is not allowed inside a catch block, so the failure is stored, the browser session
    // closed on both paths, and the failure rethrown afterwards.
    std::exception_ptr err;
    try {
        Json c = Json::object();
        // The window starts blank so that the real address is requested only after the proxy
        // sign-in handlers are installed on the tab's own session.
        c["url"] = "about:blank";
        c["newWindow"] = true;
        Json r = co_await bs->send("Target.createTarget", std::move(c));
        tid = str_member(r, "targetId");
        // Recorded right after the reply, before the next await, so a page_session() running in
        // between cannot pick this tab.
        USER_TABS.insert(tid);
        Json g = Json::object();
        g["targetId"] = tid;
        Json w = co_await bs->send("Browser.getWindowForTarget", std::move(g));
        Json wid = w.value("windowId", Json());
        co_await bs->send("Browser.setWindowBounds", bounds_params(wid, normal_state()));
        co_await bs->send("Browser.setWindowBounds",
                          bounds_params(wid, rect_bounds(SHOW_LEFT, SHOW_TOP, SHOW_WIDTH, SHOW_HEIGHT)));
    } catch (...) {
        err = std::current_exception();
    }
    co_await bs->close();
    if (err) std::rethrow_exception(err);

    std::string ws;
    Json list = cdp::list_targets(p);
    if (list.is_array())
        for (const auto& t : list)
            if (str_member(t, "id") == tid) {
                ws = str_member(t, "webSocketDebuggerUrl");
                if (ws.empty()) throw std::runtime_error(NO_WS_URL);
                break;
            }
    if (ws.empty()) throw std::runtime_error(NO_VIEW);
    auto ps = co_await cdp::open_session(ws);
    if (has_user(proxy)) {
        co_await _proxy_auth(ps);
        // Keeps the session open after this call returns, because later requests of the tab may
        // still need the proxy sign-in answered.
        USER_SESSIONS[tid] = ps;
    }
    Json n = Json::object();
    n["url"] = url;
    co_await ps->send("Page.navigate", std::move(n));
    co_await ps->send("Page.bringToFront");
    // Without a sign-in to answer, the session has done its work; closing it leaves the tab open.
    if (!USER_SESSIONS.count(tid)) co_await ps->close();
}

// Best effort: a null session is ignored and failures are dropped, except cancellation.
asio::awaitable<void> ChromeInstance::set_visible(SessionPtr s, bool visible) {
    if (!s) co_return;
    try {
        Json w = co_await s->send("Browser.getWindowForTarget");
        Json wid = w.value("windowId", Json());
        co_await s->send("Browser.setWindowBounds", bounds_params(wid, normal_state()));
        if (visible) {
            co_await s->send("Browser.setWindowBounds",
                             bounds_params(wid, rect_bounds(SHOW_LEFT, SHOW_TOP, SHOW_WIDTH, SHOW_HEIGHT)));
            co_await s->send("Page.bringToFront");
        } else {
            // Only the position is sent, so the window keeps its size while off screen.
            Json b = Json::object();
            b["left"] = OFFSCREEN.left;
            b["top"] = OFFSCREEN.top;
            co_await s->send("Browser.setWindowBounds", bounds_params(wid, std::move(b)));
        }
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
    }
}

}  // namespace zrstudio::engine::chrome
