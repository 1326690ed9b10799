/*
 * Runs a copy of the built program in a temporary folder and watches it from outside through TCP
 * probes, a small HTTP client, /proc scans and X11 queries. A test fills env and the close flags
 * first, because start() reads them when it spawns the child. From then on pid_ and status_ hold
 * the child's state: running() collects the exit without blocking, and wait_port, wait_exit,
 * signal and stop rely on it. Captured output lives in files under scratch_ that are reread on
 * each call.
 */
#include "app_harness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zrtest {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

fs::path make_temp_dir() {
  // mkdtemp writes the chosen name over the X characters in place, so it needs this writable
  // string, which afterwards holds the real path.
  std::string tmpl = (fs::temp_directory_path() / "zr-app-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

}  // namespace

int free_port() {
  // Bind port 0, read what the system chose, let it go. Another process could take it before the
  // program does; on a test machine that is rare enough.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The kernel reports the port in network byte order, so it is swapped back before use.
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Probes before looking at the clock, so even a zero timeout gets one real check.
bool wait_port_state(int port, bool open, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + scaled(timeout);
  while (true) {
    if (port_open(port) == open) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

fs::path bin_dir() { return ZR_TEST_BIN_DIR; }
fs::path src_dir() { return ZR_TEST_SRC_DIR; }
fs::path chrome_shim_dir() { return src_dir() / "tests" / "support" / "chrome-shim"; }

PortHolder::PortHolder(int port) {
  // Close-on-exec keeps a program spawned meanwhile from inheriting the listening socket; an
  // inherited copy would keep the port held after release().
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  // A destructor does not run for an object whose constructor throws, so the socket is closed here
  // by hand.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("cannot hold port " + std::to_string(port));
  }
}

PortHolder::~PortHolder() { release(); }

// Setting fd_ to -1 makes a second call harmless, including the one from the destructor after an
// early release.
void PortHolder::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

AppHarness::AppHarness(const std::string& binary, bool with_modules) {
  scratch_ = make_temp_dir();
  // The program gets a subfolder, so captured output and test scripts in scratch_ never appear
  // beside the executable.
  dir_ = scratch_ / "app";
  fs::create_directories(dir_);
  exe_ = dir_ / binary;
  fs::copy_file(bin_dir() / binary, exe_);
  if (with_modules)
    for (const char* m : MODULE_FILES) fs::copy_file(bin_dir() / m, dir_ / m);
  port_ = free_port();
}

AppHarness::~AppHarness() {
  // An empty status_ means the child has not been reaped, so its pid cannot have been reused. The
  // negative pid reaches the whole process group that start() created, and the blocking waitpid
  // leaves no zombie.
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  // A fallback browser window started by the program lives in a session of its own; it is found
  // by the profile folder inside this harness's folder, which nothing else uses.
  kill_pids(pids_with_arg(dir_.string()));
  // The error_code form is used because an exception must not leave a destructor.
  std::error_code ec;
  fs::remove_all(scratch_, ec);
}

std::string AppHarness::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

pid_t AppHarness::start(const std::vector<std::string>& args) {
  // Only running() fills status_, directly or through wait_exit and stop. A child that has ended
  // unnoticed therefore still counts as running here until one of them is called.
  if (pid_ > 0 && !status_) throw std::logic_error("program already running");
  status_.reset();
  // The map is filled in layers and the later one wins: inherited variables, then the port, then
  // env. With env["DISPLAY"] = nullopt, an inherited DISPLAY is erased.
  std::map<std::string, std::string> envm;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Splits at the first equals sign only, so "A=b=c" becomes name A with value "b=c".
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    envm[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  envm["ZR_STUDIO_PORT"] = std::to_string(port_);
  for (const auto& [k, v] : env) {
    if (v) envm[k] = *v;
    else envm.erase(k);
  }
  std::vector<std::string> env_s;
  for (const auto& [k, v] : envm) env_s.push_back(k + "=" + v);
  // Pointers are taken only once env_s is complete, since growing it could move the strings and
  // leave them dangling. The same holds for argv_s below, and both must outlive the posix_spawn
  // call.
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_s{exe_.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::string outp = (scratch_ / "stdout.txt").string();
  std::string errp = (scratch_ / "stderr.txt").string();
  // Append mode without truncation keeps the output of earlier starts. A closed descriptor is
  // really absent in the child, so the next file it opens may receive that number.
  if (close_stdout) posix_spawn_file_actions_addclose(&fa, 1);
  else posix_spawn_file_actions_addopen(&fa, 1, outp.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (close_stderr) posix_spawn_file_actions_addclose(&fa, 2);
  else posix_spawn_file_actions_addopen(&fa, 2, errp.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  // Each attribute set below takes effect only if its flag is given here. Process group 0 means a
  // new group whose id equals the child's pid, which the kills of -pid_ depend on.
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&at, 0);
  sigset_t all, none;
  // Ignored and blocked signals are inherited across a spawn. Resetting all to default and
  // clearing the mask makes sure SIGTERM from stop() is not ignored or held back because of the
  // test runner's settings.
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&at, &all);
  posix_spawnattr_setsigmask(&at, &none);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe_.c_str(), &fa, &at, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  // posix_spawn returns the error number itself, so rc is used instead of errno.
  if (rc != 0) throw std::runtime_error(std::string("cannot start program: ") + std::strerror(rc));
  pid_ = pid;
  return pid;
}

// The kernel hands out an exit status once, so it is stored in status_ and later calls answer from
// there. An exit with code 3 is stored as 3, a death by SIGKILL as -9.
bool AppHarness::running() {
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    return false;
  }
  return true;
}

bool AppHarness::wait_port(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + scaled(timeout);
  while (std::chrono::steady_clock::now() < end) {
    if (port_open(port_)) return true;
    // Gives up early when the program has died, instead of waiting out the whole limit.
    if (!running()) return false;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::optional<int> AppHarness::wait_exit(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + scaled(timeout);
  while (true) {
    // A harness that was never started also lands here and returns nothing at once.
    if (!running()) return status_;
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

void AppHarness::signal(int sig) {
  // Calling running() first reaps a child that has ended, so the signal cannot hit another process
  // that took over its pid.
  if (pid_ > 0 && running()) ::kill(pid_, sig);
}

// SIGTERM goes to the program alone; the rest of its group is killed only after the time-out. The
// final wait reaps the killed child and records its status, yet the caller still gets nothing,
// which tells a forced end from a normal one.
std::optional<int> AppHarness::stop(std::chrono::milliseconds timeout) {
  if (!running()) return status_;
  ::kill(pid_, SIGTERM);
  auto st = wait_exit(timeout);
  if (st) return st;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  wait_exit(10s);
  return std::nullopt;
}

std::string AppHarness::out() const { return read_file(scratch_ / "stdout.txt"); }
std::string AppHarness::err() const { return read_file(scratch_ / "stderr.txt"); }

// Searches the whole file, so text left by an earlier start matches too. It does not notice the
// program ending and then waits until the limit.
bool AppHarness::wait_out(const std::string& text, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + scaled(timeout);
  while (true) {
    if (out().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  // Copies until end of stream rather than by file size, which also works for /proc files that
  // report size 0.
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& text) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<pid_t> pids_with_arg(const std::string& needle) {
  std::vector<pid_t> out;
  // An empty needle would match every process, and the result is often passed to kill_pids.
  if (needle.empty()) return out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    // Arguments in cmdline are separated by NUL bytes, so a needle cannot match across two of
    // them. A process that vanished after being listed reads as "" and is passed over.
    std::string cmd = read_file(e.path() / "cmdline");
    if (cmd.find(needle) != std::string::npos) out.push_back(pid);
  }
  return out;
}

void kill_pids(const std::vector<pid_t>& pids) {
  for (pid_t p : pids) ::kill(p, SIGKILL);
}

bool send_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

HttpReply http(int port, const std::string& method, const std::string& target,
               const std::string& body, std::chrono::milliseconds timeout) {
  HttpReply r;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return r;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  send_all(fd, req);
  std::string resp;
  auto end = std::chrono::steady_clock::now() + scaled(timeout);
  char buf[8192];
  // Reads until the peer closes, as the request asked, or the limit passes. Polling in 100 ms
  // slices lets the limit be checked while the peer is silent. Whatever arrived by then is still
  // parsed, so a status can come with a partial body.
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    int pr = ::poll(&p, 1, 100);
    if (pr < 0) break;
    if (pr == 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    resp.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto sp = resp.find(' ');
  if (sp == std::string::npos) return r;
  // For "HTTP/1.1 200 OK" the text after the first space is "200 OK", and atoi stops at the next
  // space.
  r.status = std::atoi(resp.c_str() + sp + 1);
  auto he = resp.find("\r\n\r\n");
  if (he == std::string::npos) return r;
  std::string head = resp.substr(0, he);
  std::string rest = resp.substr(he + 4);
  std::string lower = head;
  // Header names are case-insensitive. The cast to unsigned char is needed because tolower is
  // undefined for negative values.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("transfer-encoding: chunked") != std::string::npos) {
    std::string decoded;
    size_t pos = 0;
    while (pos < rest.size()) {
      // For "5\r\nhello\r\n0\r\n\r\n", le is 1 and n is 5, so "hello" is taken from offset 3 and
      // pos moves to 1+2+5+2 = 10, where the zero size ends the loop.
      auto le = rest.find("\r\n", pos);
      if (le == std::string::npos) break;
      size_t n = std::strtoul(rest.substr(pos, le - pos).c_str(), nullptr, 16);
      if (n == 0) break;
      decoded += rest.substr(le + 2, n);
      pos = le + 2 + n + 2;
    }
    r.body = decoded;
  } else {
    r.body = rest;
  }
  return r;
}

namespace x11 {

namespace {

// Ties a connection to the X server to a scope; d stays null when no display can be opened, so
// users test it first.
struct Display_ {
  ::Display* d = nullptr;
  Display_() { d = XOpenDisplay(nullptr); }
  ~Display_() {
    if (d) XCloseDisplay(d);
  }
};

// Prefers the UTF-8 title and falls back to the older WM_NAME when that is missing or empty. The
// length 4096 counts 32-bit units, so up to 16384 bytes are read.
std::string window_title(::Display* d, ::Window w) {
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, net_name, 0, 4096, False, utf8, &type, &format, &n, &after, &data) ==
          Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
    if (!title.empty()) return title;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}

long window_pid(::Display* d, ::Window w) {
  Atom a = XInternAtom(d, "_NET_WM_PID", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(d, w, a, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
          Success &&
      data) {
    // Xlib returns 32-bit property items as an array of long, even where long has 64 bits, hence
    // the pointer type.
    if (n == 1) pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    XFree(data);
  }
  return pid;
}

// Xlib's default handler exits the process on an error. A window may vanish between being listed
// and being queried, and that must not end the test run.
int ignore_errors(::Display*, XErrorEvent*) { return 0; }

}  // namespace

bool available() {
  Display_ d;
  return d.d != nullptr;
}

std::vector<Win> windows_titled(const std::string& title, long pid) {
  std::vector<Win> out;
  Display_ d;
  if (!d.d) return out;
  auto old = XSetErrorHandler(ignore_errors);
  ::Window root = DefaultRootWindow(d.d), parent, *kids = nullptr;
  unsigned int nk = 0;
  if (XQueryTree(d.d, root, &root, &parent, &kids, &nk)) {
    for (unsigned i = 0; i < nk; ++i) {
      XWindowAttributes at;
      if (!XGetWindowAttributes(d.d, kids[i], &at) || at.map_state != IsViewable) continue;
      Win w;
      w.id = kids[i];
      w.title = window_title(d.d, kids[i]);
      w.pid = window_pid(d.d, kids[i]);
      if (w.title != title) continue;
      if (pid > 0 && w.pid != pid) continue;
      out.push_back(w);
    }
    if (kids) XFree(kids);
  }
  // Errors arrive asynchronously. XSync makes the server answer everything outstanding while the
  // ignoring handler is still set; the handler is global to the process, so it is restored right
  // after.
  XSync(d.d, False);
  XSetErrorHandler(old);
  return out;
}

std::vector<Win> wait_windows(const std::string& title, long pid, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + scaled(timeout);
  while (true) {
    auto w = windows_titled(title, pid);
    if (!w.empty() || std::chrono::steady_clock::now() > end) return w;
    std::this_thread::sleep_for(100ms);
  }
}

bool close_window(unsigned long id) {
  Display_ d;
  if (!d.d) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = id;
  ev.xclient.message_type = XInternAtom(d.d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d.d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the event goes to the client that created the window. A nonzero
  // result means only that the event was sent, so callers must wait for the window to disappear.
  Status s = XSendEvent(d.d, id, False, NoEventMask, &ev);
  XFlush(d.d);
  return s != 0;
}

}  // namespace x11

std::string closed_host() { return "127.0.0.1:" + std::to_string(free_port()); }

// Only edits app.env, so it must be called before start(). Connections to a closed loopback port
// are refused at once, so lookups fail fast instead of hanging.
void point_outside_to_loopback(AppHarness& app, const std::string& muse_host) {
  app.env["DISPLAY"] = std::nullopt;
  app.env["TARVO_EXT_HOST"] = closed_host();
  app.env["TARVO_MUSE_HOST"] = muse_host.empty() ? closed_host() : muse_host;
  for (const char* v : {"TARVO_IPGEO_URL", "TARVO_GUIDES_URL", "TARVO_UPDATE_URL", "TARVO_STATS_URL"})
    app.env[v] = "http://" + closed_host() + "/";
}

}  // namespace zrtest
