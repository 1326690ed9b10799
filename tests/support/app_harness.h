// Starts the built program the way a user would: a copy of the executable in a throw-away folder
// of its own (so `data` and `outputs` appear beside it), on a free loopback port, with the
// environment the test chooses; waits for its port; stops it with SIGTERM; collects its output.
//
//   zrtest::AppHarness app;                       // copies tarvo-video-forvex
//   app.env["TARVO_FORCE_BROWSER"] = "1";
//   app.env["DISPLAY"] = std::nullopt;            // no display for this child
//   app.start({"--server"});
//   ASSERT_TRUE(app.wait_port());
//   ... talk to app.url("/api/status") ...
//   EXPECT_EQ(app.stop(), 0);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "time_limits.h"

namespace zrtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A loopback TCP port that nobody listens on right now.
int free_port();
// True when a TCP connection to 127.0.0.1:port succeeds.
bool port_open(int port);
// Every limit below is the one for an optimised build on an idle machine, stretched by
// scaled() (time_limits.h) for the run at hand.

// Polls until port_open(port) equals `open`, at most `timeout`.
bool wait_port_state(int port, bool open, std::chrono::milliseconds timeout);

// The folder of the test executables (the build folder).
fs::path bin_dir();
// The source tree's root.
fs::path src_dir();
// The folder holding the test-only "chrome" shim (put it first on PATH).
fs::path chrome_shim_dir();

// Holds a loopback port by listening on it (accepting nothing) until destroyed: "another program
// holds the port".
class PortHolder {
 public:
  explicit PortHolder(int port);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  void release();  // stop listening now
  bool holding() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The files an installation carries beside the program, opened by it on first need.
inline const char* const MODULE_FILES[] = {"tarvo-window.so", "tarvo-images.so"};

class AppHarness {
 public:
  // `binary`: file name of the program in the build folder. The program's modules (the window and
  // the image library, MODULE_FILES) are copied beside it as an installation has them, unless
  // `with_modules` is false.
  explicit AppHarness(const std::string& binary = "tarvo-video-forvex", bool with_modules = true);
  ~AppHarness();  // kills the program if still running (and its fallback browser), removes the folder
  AppHarness(const AppHarness&) = delete;
  AppHarness& operator=(const AppHarness&) = delete;

  // The folder the program was copied into, and the data folder beside it.
  const fs::path& dir() const { return dir_; }
  fs::path data() const { return dir_ / "data"; }
  fs::path exe() const { return exe_; }
  // A scratch folder of this harness outside the program's folder (scripts, captured output).
  const fs::path& scratch() const { return scratch_; }

  int port() const { return port_; }
  void set_port(int port) { port_ = port; }
  std::string url(const std::string& path = "/") const;

  // Environment changes for the child: a value sets the variable, nullopt removes it. The rest of
  // the test's environment is inherited. ZR_STUDIO_PORT is set to port() unless given here.
  std::map<std::string, std::optional<std::string>> env;
  // Start the child with its standard output closed (and standard error too when both).
  bool close_stdout = false;
  bool close_stderr = false;

  // Starts the program with these arguments. Returns its pid. Each start appends to the same
  // captured output files.
  pid_t start(const std::vector<std::string>& args = {});
  pid_t pid() const { return pid_; }

  // Waits until the program's port answers (false on time-out or when the program ended first).
  bool wait_port(std::chrono::milliseconds timeout = 30s);
  // Exit status once ended: the exit code, or minus the signal number. Nothing on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();
  void signal(int sig);
  // SIGTERM, then waits up to `timeout` (SIGKILL after it). Returns the exit status, or nothing
  // when it had to be killed.
  std::optional<int> stop(std::chrono::milliseconds timeout = 10s);

  // Everything the program wrote so far.
  std::string out() const;
  std::string err() const;
  // Waits until the captured standard output holds `text`.
  bool wait_out(const std::string& text, std::chrono::milliseconds timeout);

 private:
  fs::path scratch_;
  fs::path dir_;
  fs::path exe_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// "127.0.0.1:<port>" of a loopback port nobody listens on.
std::string closed_host();
// Points every outside address of the program at loopback: Muse at `muse_host` (a closed port when
// empty), the extension store, IP lookup, guides, updates and usage counts at closed ports; and
// removes DISPLAY for the child.
void point_outside_to_loopback(AppHarness& app, const std::string& muse_host);

// Reads a whole file ("" when missing).
std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& text);

// Processes (by pid) whose command line holds `needle` as part of an argument.
std::vector<pid_t> pids_with_arg(const std::string& needle);
// Kills (SIGKILL) exactly those processes.
void kill_pids(const std::vector<pid_t>& pids);

// Sends all of `data` on a connected socket (false when the peer stopped taking it).
bool send_all(int fd, const std::string& data);

// A minimal HTTP/1.1 exchange with 127.0.0.1:port (Connection: close). Status 0 on failure.
struct HttpReply {
  int status = 0;
  std::string body;
};
HttpReply http(int port, const std::string& method, const std::string& target,
               const std::string& body = "", std::chrono::milliseconds timeout = 30s);

// ---- The X display (the suite runs under Xvfb) ------------------------------------------------
namespace x11 {
struct Win {
  unsigned long id = 0;
  std::string title;
  long pid = -1;  // _NET_WM_PID, -1 when not set
};
// True when $DISPLAY can be opened.
bool available();
// Mapped top-level windows (children of the root) whose title equals `title`; when pid > 0,
// only those of that process.
std::vector<Win> windows_titled(const std::string& title, long pid = -1);
// Waits for at least one such window.
std::vector<Win> wait_windows(const std::string& title, long pid, std::chrono::milliseconds timeout);
// Asks a window to close as its close button does (WM_DELETE_WINDOW).
bool close_window(unsigned long id);
}  // namespace x11

}  // namespace zrtest
