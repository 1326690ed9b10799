// One account's own browser (Chrome, Edge, Brave or Chromium): find it, launch it with the
// account's profile and a loopback DevTools port, adopt it again after a restart through the
// profile's port file, attach to its work tab (with proxy sign-in), open view windows, show or
// hide its window, and stop it. Account browsers outlive the application by design.
#pragma once

#include "zrstudio/engine/cdp.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zrstudio::engine {

// An account's proxy as the browser layer uses it. Host and port go on the browser's command
// line; user name and password reach the browser only through the sign-in of a DevTools session.
struct ProxyRecord {
    std::string host;
    int port = 0;
    std::string username;
    std::string password;

    bool empty() const { return host.empty() && port == 0 && username.empty() && password.empty(); }
    bool operator==(const ProxyRecord&) const = default;
};

}  // namespace zrstudio::engine

namespace zrstudio::engine::chrome {

using cdp::CDPSession;
using cdp::SessionPtr;

// Launch version written into every port file; a browser whose file carries another is relaunched.
inline constexpr int LAUNCH_VER = 3;

struct Point { int left; int top; };
inline constexpr Point OFFSCREEN{-3000, -3000};

// The on-screen rectangle of a shown window (same size as the launch window).
inline constexpr int SHOW_LEFT = 80, SHOW_TOP = 40, SHOW_WIDTH = 1280, SHOW_HEIGHT = 860;

// Fixed waits, in seconds; not const so tests can shorten them.
inline double REACH_TIMEOUT = 1.5;        // one reachability probe
inline int LAUNCH_POLLS = 60;             // probes of a new browser's port ...
inline double LAUNCH_POLL_SLEEP = 0.25;   // ... and the sleep after each failed one
inline double CLOSE_CMD_TIMEOUT = 5.0;    // Browser.close when stopping
inline double PROFILE_WAIT = 12.0;        // _wait_profile_free default
inline double PROFILE_POLL = 0.25;
inline double FOCUS_TIMEOUT = 10.0;       // Emulation.setFocusEmulationEnabled
inline double NEW_TAB_TIMEOUT = 3.0;      // PUT /json/new

// Default work-tab hint: the Muse host name. When empty, TARVO_MUSE_HOST (when set and not
// empty), else "muse.ai". Loop-only.
inline std::string MUSE_HOST;

// Failure texts.
inline constexpr const char* NO_BROWSER = "Không tìm thấy Google Chrome hoặc Edge trên máy";
inline constexpr const char* NO_PORT = "Chrome không mở được cổng điều khiển";
inline constexpr const char* NO_PAGE = "Chrome không có tab nào để điều khiển";
inline constexpr const char* NO_WS_URL = "Tab của Chrome không có địa chỉ điều khiển";
inline constexpr const char* NO_VIEW = "Không tìm thấy cửa sổ vừa mở trong Chrome";

// Browser program candidates checked first (macOS application bundles, system-wide then per user).
extern const std::vector<std::string> CANDIDATES;

// Target ids never taken as an account's work tab (view windows, the VPN panel). Loop-only.
extern std::set<std::string> USER_TABS;
// Sessions kept for view windows that need proxy sign-in, by target id. Loop-only.
extern std::map<std::string, SessionPtr> USER_SESSIONS;

// Path of the browser program, or nothing.
std::optional<std::string> find_browser();
// A TCP port that was free on 127.0.0.1 a moment ago.
int free_port();
// The account's profile folder under the data folder's "chrome" folder.
std::filesystem::path profile_dir(const std::string& account_id);
// Root of the profile folders; defaults to paths' CHROME_PROFILES. Tests point it elsewhere.
void set_profiles_root(std::filesystem::path root);

// The DevTools identity of the browser answering on `port` (the id in its browser-level
// webSocketDebuggerUrl, unique per browser run), or nothing when it does not answer.
std::optional<std::string> browser_identity(int port, double timeout = REACH_TIMEOUT);

// The launch command line (program first), exactly as `start` runs it.
std::vector<std::string> launch_args(const std::string& exe, const std::filesystem::path& dir, int port,
                                     const std::optional<ProxyRecord>& proxy, bool visible);

// A process this program may signal: held by a pidfd, so a signal reaches that very process or
// nothing, even once it has ended and its pid was given to an unrelated program. Without pidfd
// support the process's command line must still carry every one of `marks` right before each
// signal. Move-only; closes its descriptor.
class HeldProcess {
public:
    HeldProcess() = default;
    // A process just launched by us (before it could have ended and its pid be reused).
    static HeldProcess launched(int pid, std::vector<std::string> marks);
    // A process found by its pid: held only when its command line carries every one of `marks`
    // and it was still the same process after that check.
    static HeldProcess verified(int pid, std::vector<std::string> marks);
    ~HeldProcess();
    HeldProcess(HeldProcess&& o) noexcept;
    HeldProcess& operator=(HeldProcess&& o) noexcept;
    HeldProcess(const HeldProcess&) = delete;
    HeldProcess& operator=(const HeldProcess&) = delete;

    explicit operator bool() const { return pid_ > 0; }
    int pid() const { return pid_; }
    // True while the held process runs (not a zombie).
    bool alive() const;
    // Sends `sig` to the held process only; false when it is gone (or no longer carries the marks).
    bool signal(int sig) const;

private:
    int pid_ = 0;
    int fd_ = -1;
    std::vector<std::string> marks_;
};

class ChromeInstance {
public:
    explicit ChromeInstance(std::string account_id);
    // Profile folder given explicitly (tests, tools).
    ChromeInstance(std::string account_id, std::filesystem::path dir);
    ~ChromeInstance();
    ChromeInstance(const ChromeInstance&) = delete;
    ChromeInstance& operator=(const ChromeInstance&) = delete;

    std::string account_id;
    std::filesystem::path dir;
    std::filesystem::path port_file;
    int pid = 0;                       // process this instance launched (0: none, or adopted)
    HeldProcess launched;              // that process, for signalling (never by the bare pid)
    std::optional<int> port;           // DevTools port of the account's browser
    std::optional<ProxyRecord> proxy;  // proxy the running browser was launched with
    std::string identity;              // DevTools identity of the browser on `port`, when known
    std::vector<HeldProcess> _exiting; // processes `stop` closed and waits for

    // Port from the port file, or nothing. With need_ver, only a file of LAUNCH_VER counts.
    std::optional<int> _saved_port(bool need_ver = false) const;
    // Third word of the port file: the identity of the browser that wrote it (empty if none).
    std::string _saved_identity() const;

    // True when the target list of `port` (the field when not given or 0) answers in time.
    bool reachable(std::optional<int> port = std::nullopt) const;

    // True when the browser answering on `port` is this account's own: its identity equals
    // `expected`, or (no identity known) its profile lock names a live browser launched on this
    // profile with this port.
    bool is_own_browser(int port, const std::string& expected) const;

    // The saved port when a browser of this launch version that is this account's own answers
    // on it; the runner uses it before adopting (and then sets `port`, `identity`).
    std::optional<int> adoptable_port();

    // Reuse the running browser when it is ours, of this launch version and on the same proxy;
    // otherwise stop whatever is there and launch a new one (detached).
    boost::asio::awaitable<void> start(std::optional<ProxyRecord> proxy = std::nullopt, bool visible = false);

    // A connected session on the work tab (the caller owns and closes it). `url_hint` picks the
    // tab whose address contains it; nothing given: MUSE_HOST.
    boost::asio::awaitable<SessionPtr> page_session(std::optional<std::string> url_hint = std::nullopt);
    // Installs proxy sign-in on a connected session; waits until Fetch.enable is answered.
    boost::asio::awaitable<void> _proxy_auth(SessionPtr s);
    // Opens `url` in a new window the user sees, at the on-screen rectangle.
    boost::asio::awaitable<void> open_view(std::string url);
    // Moves the session's window on screen (visible) or off screen keeping its size. Never fails.
    static boost::asio::awaitable<void> set_visible(SessionPtr s, bool visible);

    // Closes the browser (only when it is ours), terminates the process it launched, deletes the
    // port file and waits for the profile to be released.
    boost::asio::awaitable<void> stop();

    bool _profile_busy() const;
    void _kill_profile_chrome() const;
    boost::asio::awaitable<void> _wait_profile_free(double timeout = -1);
};

// Installs proxy sign-in with the given credentials on a session (used by _proxy_auth; also by
// any other layer that needs it).
boost::asio::awaitable<void> install_proxy_auth(SessionPtr s, std::string username, std::string password);

}  // namespace zrstudio::engine::chrome
