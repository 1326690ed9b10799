#include "zrstudio/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

extern char** environ;

namespace zrstudio::process {

namespace {

using Clock = std::chrono::steady_clock;

// Through the system call itself: the C library's declaration is not usable from C++ here.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

using std::chrono::milliseconds;

// How often the wait loop looks at the child when the kernel gives no pidfd.
constexpr milliseconds kFallbackTick{20};
// How often stop() looks whether the process is gone.
constexpr milliseconds kStopTick{25};
// After SIGKILL in stop(), how long to wait for the process to disappear.
constexpr milliseconds kKillSettle{2000};

// The registry lives for the whole process (never destroyed), so that the atexit hook
// and threads still running at exit never see a destroyed set.
std::mutex& reg_mu() {
  static auto* m = new std::mutex;
  return *m;
}
std::set<pid_t>& reg() {
  static auto* s = new std::set<pid_t>;
  return *s;
}

void atexit_hook() { kill_all_children(); }

void unregister_child(pid_t pid) {
  std::lock_guard lk(reg_mu());
  reg().erase(pid);
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Everything posix_spawn needs, built before any fork so that nothing allocates between
// fork and exec.
struct SpawnPlan {
  std::vector<std::string> args;
  std::vector<char*> argv;
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  posix_spawn_file_actions_t fa{};
  posix_spawnattr_t attr{};
  bool fa_ok = false, attr_ok = false;

  // What the tied start (spawn_tied) does by hand instead of the file actions.
  int out_fd = -1, err_fd = -1;  // pipe ends to put on 1 and 2, or -1
  bool out_null = false, err_null = false;
  std::string cwd;
  std::string exe;  // argv[0] looked up on PATH

  SpawnPlan(const std::vector<std::string>& a, const Options& opts, bool session, int out_w, int err_w) {
    if (a.empty() || a[0].empty()) throw std::system_error(ENOENT, std::generic_category(), "empty command");
    args = a;
    if (opts.out == Output::capture && out_w >= 0) out_fd = out_w;
    else out_null = opts.out != Output::inherit;
    if (opts.err == Output::capture && err_w >= 0) err_fd = err_w;
    else err_null = opts.err != Output::inherit;
    if (opts.cwd) cwd = *opts.cwd;
    if (auto found = which(a[0])) exe = *found;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);

    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      std::string_view key = kv.substr(0, eq);
      bool replaced = false;
      for (auto& [k, v] : opts.env)
        if (k == key) replaced = true;
      if (!replaced) env_store.emplace_back(kv);
    }
    for (auto& [k, v] : opts.env) env_store.push_back(k + "=" + v);
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);

    if (posix_spawn_file_actions_init(&fa) != 0) throw std::system_error(errno, std::generic_category(), "spawn");
    fa_ok = true;
    if (posix_spawnattr_init(&attr) != 0) throw std::system_error(errno, std::generic_category(), "spawn");
    attr_ok = true;

    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    auto stream = [&](int target, Output mode, int w) {
      if (mode == Output::capture && w >= 0)
        posix_spawn_file_actions_adddup2(&fa, w, target);
      else if (mode != Output::inherit)
        posix_spawn_file_actions_addopen(&fa, target, "/dev/null", O_WRONLY, 0);
    };
    stream(1, opts.out, out_w);
    stream(2, opts.err, err_w);
    if (opts.cwd) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd->c_str());
    // Whatever else the application has open (database, sockets, pipes of other
    // children) stays out of the child.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (session) {
      flags |= POSIX_SPAWN_SETSID;
    } else {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2})
      sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attr, &defaults);
  }
  ~SpawnPlan() {
    if (fa_ok) posix_spawn_file_actions_destroy(&fa);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;

  int spawn(pid_t* pid) { return posix_spawnp(pid, argv[0], &fa, &attr, argv.data(), envp.data()); }

  // Starts the program in a process group of its own, like spawn() with the plan's actions, and
  // ties it to the calling thread: the kernel sends it SIGKILL when that thread ends
  // (PR_SET_PDEATHSIG). The exit hook cannot run when the application is killed or crashes;
  // without the tie ffmpeg would go on writing for minutes after it. Every caller waits for its
  // child on the thread that started it, so the thread never ends before the child is done.
  //
  // vfork: the child borrows the parent's memory until it execs, so between the two it makes
  // plain system calls only (no library code that could take a lock or touch shared state), and
  // reports a failure through `err`, which the parent reads after vfork returns.
  int spawn_tied(pid_t* pid) {
    if (exe.empty()) return ENOENT;
    const pid_t parent = ::getpid();
    volatile int err = 0;
    sigset_t all, old;
    sigfillset(&all);
    // No handler of the application may run in the borrowed memory: everything stays blocked
    // until the child has put every signal back to its default.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const char* path = exe.c_str();
    char* const* av = argv.data();
    char* const* ev = envp.data();
    pid_t child = vfork();
    if (child == 0) {
      auto fail = [&](long e) {
        err = static_cast<int>(e);
        ::syscall(SYS_exit_group, 127);
      };
      if (::syscall(SYS_setpgid, 0, 0) != 0) fail(errno);
      if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) fail(errno);
      // The starting thread may have ended between vfork and the line above.
      if (::syscall(SYS_getppid) != parent) fail(ECHILD);
      struct {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        unsigned long mask;
      } dfl{SIG_DFL, 0, nullptr, 0};
      for (int sig = 1; sig < 65; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, 8);
      long in = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY);
      if (in < 0) fail(errno);
      if (in != 0 && (::syscall(SYS_dup3, in, 0, 0) < 0 || ::syscall(SYS_close, in) != 0)) fail(errno);
      auto stream = [&](int target, int from, bool null) {
        long fd = from;
        if (fd < 0 && null) fd = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_WRONLY);
        if (fd < 0) {
          if (null) fail(errno);
          return;  // inherited
        }
        // A pipe end may already sit on its target (an application started without its
        // standard streams): then only its close-on-exec mark goes.
        if (fd == target ? ::syscall(SYS_fcntl, fd, F_SETFD, 0) < 0 : ::syscall(SYS_dup3, fd, target, 0) < 0)
          fail(errno);
      };
      stream(1, out_fd, out_null);
      stream(2, err_fd, err_null);
      if (!cwd.empty() && ::syscall(SYS_chdir, cwd.c_str()) != 0) fail(errno);
      // Whatever else the application has open (database, sockets, pipes of other children)
      // stays out of the child.
      ::syscall(SYS_close_range, 3, ~0U, 0);
      sigset_t none;
      sigemptyset(&none);
      ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8);
      ::syscall(SYS_execve, path, av, ev);
      fail(errno);
    }
    int vfork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (child < 0) return vfork_errno;
    if (err != 0) {
      int st = 0;
      while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
      }
      return err;
    }
    *pid = child;
    return 0;
  }
};

struct Pipe {
  int r = -1, w = -1;
  void open() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    r = p[0];
    w = p[1];
  }
  ~Pipe() {
    close_fd(r);
    close_fd(w);
  }
};

struct Spawned {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// Starts a registered child in a process group of its own.
Spawned spawn_registered(const std::vector<std::string>& argv, const Options& opts, bool want_err) {
  Pipe po, pe;
  if (opts.out == Output::capture) po.open();
  if (opts.err == Output::capture && want_err) pe.open();
  Options eff = opts;
  if (!want_err && eff.err == Output::capture) eff.err = Output::discard;
  SpawnPlan plan(argv, eff, false, po.w, pe.w);
  Spawned s;
  // Registration happens under the registry lock together with the spawn, so that a
  // kill_all_children() running at the same moment cannot miss the new child.
  {
    std::unique_lock lk(reg_mu(), std::defer_lock);
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(atexit_hook); });
    lk.lock();
    int rc = plan.spawn_tied(&s.pid);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), argv[0]);
    reg().insert(s.pid);
  }
  close_fd(po.w);
  close_fd(pe.w);
  s.out = po.r;
  po.r = -1;
  s.err = pe.r;
  pe.r = -1;
  return s;
}

// True once the child has ended (it stays a zombie: reaping happens after it has left the
// registry, so its pid is never reused while a kill may still aim at it).
bool has_exited(pid_t pid) {
  siginfo_t si{};
  if (waitid(P_PID, pid, &si, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return si.si_pid == pid;
}

int reap(pid_t pid) {
  siginfo_t si{};
  while (waitid(P_PID, pid, &si, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  unregister_child(pid);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return exit_code_of(status);
}

void kill_group(pid_t pid) {
  if (pid > 0) ::kill(-pid, SIGKILL);
}

// Drives a running child to its end: drains its pipes, applies the time limit and the
// cancellation, reaps it. Lines go to on_line when given, else bytes go into the result.
Result drive(Spawned& s, const Options& opts, Cancel* cancel, const LineHandler* on_line) {
  Result res;
  int pidfd = open_pidfd(s.pid);
  std::string lbuf[2];
  bool killed = false;
  bool exited = false;
  Clock::time_point exit_at{};
  std::optional<Clock::time_point> deadline;
  if (opts.timeout) deadline = Clock::now() + *opts.timeout;
  int fds[2] = {s.out, s.err};

  auto deliver = [&](int i, std::string_view data) {
    if (!on_line) {
      (i == 0 ? res.out : res.err).append(data);
      return;
    }
    std::string& b = lbuf[i];
    b.append(data);
    std::size_t start = 0;
    for (;;) {
      auto nl = b.find('\n', start);
      if (nl == std::string::npos) break;
      (*on_line)(i == 0 ? Stream::out : Stream::err, std::string_view(b).substr(start, nl - start));
      start = nl + 1;
    }
    b.erase(0, start);
  };
  auto finish_stream = [&](int i) {
    close_fd(fds[i]);
    if (on_line && !lbuf[i].empty()) {
      std::string rest = std::move(lbuf[i]);
      lbuf[i].clear();
      (*on_line)(i == 0 ? Stream::out : Stream::err, rest);
    }
  };
  auto do_kill = [&] {
    if (!killed) kill_group(s.pid);
    killed = true;
  };

  try {
    if (cancel && cancel->cancelled()) {
      res.cancelled = true;
      do_kill();
    }
    std::vector<char> buf(65536);
    for (;;) {
      if (!exited && has_exited(s.pid)) {
        exited = true;
        exit_at = Clock::now();
      }
      bool pipes_open = fds[0] >= 0 || fds[1] >= 0;
      if (exited && !pipes_open) break;

      auto now = Clock::now();
      if (exited && now - exit_at >= opts.drain_after_exit) {
        // A leftover grandchild holds the pipes open: stop waiting for it.
        for (int i = 0; i < 2; ++i)
          if (fds[i] >= 0) finish_stream(i);
        break;
      }
      if (!exited && deadline && now >= *deadline && !killed) {
        res.timed_out = true;
        do_kill();
      }

      pollfd pf[4];
      int n = 0;
      int idx[2] = {-1, -1};
      for (int i = 0; i < 2; ++i)
        if (fds[i] >= 0) {
          idx[i] = n;
          pf[n++] = {fds[i], POLLIN, 0};
        }
      int cancel_slot = -1;
      if (!exited && pidfd >= 0) pf[n++] = {pidfd, POLLIN, 0};
      if (cancel && !killed) {
        cancel_slot = n;
        pf[n++] = {cancel->wake_fd(), POLLIN, 0};
      }

      long wait_ms = -1;
      auto limit = [&](Clock::duration d) {
        long ms = static_cast<long>(std::chrono::ceil<milliseconds>(d).count());
        if (ms < 0) ms = 0;
        if (wait_ms < 0 || ms < wait_ms) wait_ms = ms;
      };
      if (exited) limit(exit_at + opts.drain_after_exit - now);
      if (!exited && deadline && !killed) limit(*deadline - now);
      if (!exited && pidfd < 0) limit(kFallbackTick);

      int pr = ::poll(pf, n, static_cast<int>(wait_ms));
      if (pr < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "poll");
      }
      if (cancel_slot >= 0 && (pf[cancel_slot].revents & POLLIN)) {
        res.cancelled = true;
        do_kill();
      }
      for (int i = 0; i < 2; ++i) {
        if (idx[i] < 0 || !(pf[idx[i]].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = ::read(fds[i], buf.data(), buf.size());
        if (got > 0) {
          deliver(i, std::string_view(buf.data(), static_cast<std::size_t>(got)));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          finish_stream(i);
        }
      }
    }
  } catch (...) {
    kill_group(s.pid);
    for (int& fd : fds) close_fd(fd);
    s.out = s.err = -1;
    close_fd(pidfd);
    reap(s.pid);
    throw;
  }
  s.out = s.err = -1;
  close_fd(pidfd);
  res.exit_code = reap(s.pid);
  return res;
}

}  // namespace

// ---------------------------------------------------------------------------------

Cancel::Cancel() { fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

Cancel::~Cancel() {
  if (fd_ >= 0) ::close(fd_);
}

void Cancel::cancel() {
  flag_.store(true);
  if (fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(fd_, &one, sizeof one);
  }
}

Result run(const std::vector<std::string>& argv, const Options& opts, Cancel* cancel) {
  Spawned s = spawn_registered(argv, opts, true);
  return drive(s, opts, cancel, nullptr);
}

Result run_lines(const std::vector<std::string>& argv, const LineHandler& on_line, const Options& opts,
                 Cancel* cancel) {
  Spawned s = spawn_registered(argv, opts, true);
  return drive(s, opts, cancel, on_line ? &on_line : nullptr);
}

namespace {

// What the middle process of a detached start reports: the start's error (0 when started), the
// program's id, and whether it ended within the watch (and how).
struct DetachedReport {
  int rc;
  pid_t pid;
  int ended;
  int status;
};

// The program is started by a short-lived middle process, so it is adopted by init and never
// lingers as our zombie. With `watch_ms` >= 0 the middle process also watches it for up to that
// long and reports how it ended; a program still running then is left to init. Only system calls
// between fork and the middle's exit: the parent may have other threads.
DetachedReport start_detached(const std::vector<std::string>& argv, const Options& opts, int watch_ms) {
  Options eff = opts;
  if (eff.out == Output::capture) eff.out = Output::discard;
  if (eff.err == Output::capture) eff.err = Output::discard;
  SpawnPlan plan(argv, eff, true, -1, -1);
  Pipe report;
  report.open();
  pid_t mid = fork();
  if (mid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (mid == 0) {
    DetachedReport msg{0, -1, 0, 0};
    msg.rc = plan.spawn(&msg.pid);
    if (msg.rc == 0 && watch_ms >= 0) {
      const int pfd = open_pidfd(msg.pid);
      int left = watch_ms;
      for (;;) {
        int st = 0;
        const pid_t got = ::waitpid(msg.pid, &st, WNOHANG);
        if (got == msg.pid) {
          msg.ended = 1;
          msg.status = st;
          break;
        }
        if ((got < 0 && errno != EINTR) || left <= 0) break;
        if (pfd >= 0) {
          // Readable once the program has ended; then it is reaped on the next turn.
          struct pollfd p {
            pfd, POLLIN, 0
          };
          if (::poll(&p, 1, left) < 0 && errno == EINTR) continue;
          left = 0;
        } else {
          // No pidfd from this kernel: look again every tick until the wait has passed.
          const int tick = static_cast<int>(kFallbackTick.count());
          struct timespec ts {
            0, static_cast<long>(tick) * 1000000L
          };
          ::nanosleep(&ts, nullptr);
          left -= tick;
        }
      }
    }
    [[maybe_unused]] auto w = ::write(report.w, &msg, sizeof msg);
    _exit(0);
  }
  close_fd(report.w);
  DetachedReport msg{EIO, -1, 0, 0};
  ssize_t got;
  do {
    got = ::read(report.r, &msg, sizeof msg);
  } while (got < 0 && errno == EINTR);
  int st = 0;
  while (waitpid(mid, &st, 0) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof msg)) throw std::system_error(EIO, std::generic_category(), argv[0]);
  if (msg.rc != 0) throw std::system_error(msg.rc, std::generic_category(), argv[0]);
  return msg;
}

}  // namespace

pid_t spawn_detached(const std::vector<std::string>& argv, const Options& opts) {
  return start_detached(argv, opts, -1).pid;
}

std::optional<int> spawn_detached_wait(const std::vector<std::string>& argv, std::chrono::milliseconds wait,
                                       const Options& opts) {
  const int wait_ms = static_cast<int>(std::max<long long>(0, wait.count()));
  const DetachedReport r = start_detached(argv, opts, wait_ms);
  if (!r.ended) return std::nullopt;
  return exit_code_of(r.status);
}

// ---------------------------------------------------------------------------------

Child::Child(const std::vector<std::string>& argv, const Options& opts) {
  Spawned s = spawn_registered(argv, opts, false);
  pid_ = s.pid;
  out_fd_ = s.out;
  pidfd_ = open_pidfd(pid_);
}

Child::Child(Child&& o) noexcept { *this = std::move(o); }

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    reset();
    pid_ = std::exchange(o.pid_, -1);
    out_fd_ = std::exchange(o.out_fd_, -1);
    pidfd_ = std::exchange(o.pidfd_, -1);
    buf_ = std::move(o.buf_);
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() { reset(); }

void Child::reset() {
  if (pid_ > 0 && !status_) kill();
  close_fd(out_fd_);
  close_fd(pidfd_);
  pid_ = -1;
  status_.reset();
  buf_.clear();
}

bool Child::running() { return pid_ > 0 && !poll(); }

std::optional<std::string> Child::read_line(std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  for (;;) {
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (out_fd_ < 0) {
      if (buf_.empty()) return std::nullopt;
      return std::exchange(buf_, std::string());
    }
    auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd pf{out_fd_, POLLIN, 0};
    int pr = ::poll(&pf, 1, static_cast<int>(left));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) return std::nullopt;
    char b[4096];
    ssize_t got = ::read(out_fd_, b, sizeof b);
    if (got > 0)
      buf_.append(b, static_cast<std::size_t>(got));
    else if (got == 0 || errno != EINTR)
      close_fd(out_fd_);
  }
}

std::optional<int> Child::poll() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  if (!has_exited(pid_)) return std::nullopt;
  status_ = reap(pid_);
  return status_;
}

int Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return -1;
  status_ = reap(pid_);
  return *status_;
}

void Child::kill() {
  if (pid_ <= 0 || status_) return;
  kill_group(pid_);
  wait();
}

// ---------------------------------------------------------------------------------

std::optional<std::string> which(std::string_view name) {
  if (name.empty()) return std::nullopt;
  auto runnable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (runnable(p)) return p;
    return std::nullopt;
  }
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "/bin:/usr/bin";
  std::size_t start = 0;
  for (;;) {
    auto colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";  // an empty entry means the current folder, as in a shell
    std::string cand = dir + "/" + std::string(name);
    if (runnable(cand)) return cand;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

std::optional<std::string> read_proc_file(const std::string& path) {
  // Plain reads: a process that ends while its file is read makes read() fail with ESRCH, which
  // the standard streams turn into an exception.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    break;
  }
  ::close(fd);
  return out;
}

bool alive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  const auto read = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!read) return ::kill(pid, 0) == 0 || errno != ESRCH;
  const std::string& stat = *read;
  auto rp = stat.rfind(')');
  if (rp == std::string::npos || rp + 2 >= stat.size()) return true;
  char state = stat[rp + 2];
  return state != 'Z' && state != 'X';
}

bool stop(pid_t pid, std::chrono::milliseconds grace) {
  if (!alive(pid)) return true;
  bool leader = getpgid(pid) == pid;
  auto send = [&](int sig) {
    if (leader)
      ::kill(-pid, sig);
    else
      ::kill(pid, sig);
  };
  auto wait_gone = [&](milliseconds d) {
    auto until = Clock::now() + d;
    while (Clock::now() < until) {
      if (!alive(pid)) return true;
      std::this_thread::sleep_for(kStopTick);
    }
    return !alive(pid);
  };
  send(SIGTERM);
  if (wait_gone(grace)) return true;
  send(SIGKILL);
  return wait_gone(kKillSettle);
}

void kill_all_children() {
  std::lock_guard lk(reg_mu());
  for (pid_t pid : reg()) kill_group(pid);
}

std::size_t child_count() {
  std::lock_guard lk(reg_mu());
  return reg().size();
}

}  // namespace zrstudio::process
