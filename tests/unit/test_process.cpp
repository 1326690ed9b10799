#include "zrstudio/base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_util.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;
namespace pr = zrstudio::process;
using namespace std::chrono_literals;

namespace {

using zrtest::gone_within;

struct TempDir {
  fs::path p;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "zrproc_XXXXXX").string();
    p = mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(p, ec);
  }
};

}  // namespace

TEST(Process, CapturesBothStreamsAndExitCode) {
  auto r = pr::run({"sh", "-c", "printf out; printf err >&2; exit 3"});
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(pr::child_count(), 0u);
}

TEST(Process, ArgumentsReachTheChildVerbatim) {
  std::vector<std::string> args = {"a b", "$(id)", "; rm -rf /", "'\"", "*", ""};
  std::vector<std::string> argv = {"printf", "[%s]\\n"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = pr::run(argv);
  EXPECT_EQ(r.out, "[a b]\n[$(id)]\n[; rm -rf /]\n['\"]\n[*]\n[]\n");
  EXPECT_TRUE(r.ok());
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Far beyond a pipe's buffer on both streams at once: a reader that drained one stream
  // after the other would hang here.
  auto r = pr::run({"sh", "-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; head -c 1000000 /dev/zero"});
  EXPECT_EQ(r.out.size(), 4000000u);
  EXPECT_EQ(r.err.size(), 2000000u);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(Process, StdinIsTheNullDevice) {
  // cat would wait forever on an inherited terminal or pipe.
  pr::Options o;
  o.timeout = 10s;
  auto r = pr::run({"cat"}, o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(Process, InheritedDescriptorsAreClosed) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 3);
  auto fds = std::to_string(fd);
  auto r = pr::run({"sh", "-c", "if [ -e /proc/$$/fd/" + fds + " ]; then echo open; else echo closed; fi"});
  ::close(fd);
  EXPECT_EQ(r.out, "closed\n");
}

TEST(Process, DiscardedOutputIsNotKept) {
  pr::Options o;
  o.out = pr::Output::discard;
  o.err = pr::Output::discard;
  auto r = pr::run({"sh", "-c", "head -c 1000000 /dev/zero; echo e >&2; exit 4"}, o);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 4);
}

TEST(Process, EnvironmentAndWorkingDirectory) {
  TempDir d;
  ::setenv("ZR_PROC_KEEP", "kept", 1);
  ::setenv("ZR_PROC_OVER", "old", 1);
  pr::Options o;
  o.env = {{"ZR_PROC_OVER", "new value"}, {"ZR_PROC_ADD", "added"}};
  o.cwd = d.p.string();
  auto r = pr::run({"sh", "-c", "echo \"$ZR_PROC_KEEP|$ZR_PROC_OVER|$ZR_PROC_ADD\"; pwd -P"}, o);
  EXPECT_EQ(r.out, "kept|new value|added\n" + fs::canonical(d.p).string() + "\n");
  // The parent's own environment is untouched.
  EXPECT_STREQ(::getenv("ZR_PROC_OVER"), "old");
}

TEST(Process, StartFailuresThrowTheSystemError) {
  try {
    pr::run({"/nonexistent/zr-no-such-program"});
    FAIL() << "no throw";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_NE(std::string(e.what()).find("/nonexistent/zr-no-such-program"), std::string::npos);
  }
  pr::Options o;
  o.cwd = "/nonexistent-folder-zr";
  EXPECT_THROW(pr::run({"true"}, o), std::system_error);
  EXPECT_THROW(pr::run({}), std::system_error);
  EXPECT_EQ(pr::child_count(), 0u);
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
  // The shell starts a grandchild and reports its pid; both must be gone after the limit.
  pr::Options o;
  o.timeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  auto r = pr::run({"sh", "-c", "sleep 30 & echo $!; wait"}, o);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -SIGKILL);
  EXPECT_LT(took, 10s);
  pid_t grandchild = std::stoi(r.out);
  EXPECT_TRUE(gone_within(grandchild, 5s));
  EXPECT_EQ(pr::child_count(), 0u);
}

TEST(Process, LinesAreDeliveredPerStreamIncludingALastUnterminatedOne) {
  std::vector<std::string> out, err;
  auto r = pr::run_lines({"sh", "-c", "for i in $(seq 1 2000); do echo o$i; echo e$i >&2; done; printf tail"},
                         [&](pr::Stream s, std::string_view l) {
                           (s == pr::Stream::out ? out : err).emplace_back(l);
                         });
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_EQ(out.size(), 2001u);
  ASSERT_EQ(err.size(), 2000u);
  EXPECT_EQ(out[0], "o1");
  EXPECT_EQ(out[1999], "o2000");
  EXPECT_EQ(out[2000], "tail");
  EXPECT_EQ(err[1999], "e2000");
  EXPECT_TRUE(r.out.empty());
}

TEST(Process, CancelTokenStopsARunningChild) {
  pr::Cancel c;
  std::promise<void> first;
  auto fut = first.get_future();
  std::thread canceller([&] {
    fut.wait();
    c.cancel();
  });
  bool signalled = false;
  auto t0 = std::chrono::steady_clock::now();
  auto r = pr::run_lines(
      {"sh", "-c", "echo started; sleep 30"},
      [&](pr::Stream, std::string_view l) {
        if (!signalled && l == "started") {
          signalled = true;
          first.set_value();
        }
      },
      {}, &c);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.exit_code, -SIGKILL);

  // A token cancelled beforehand ends the next run at once.
  pr::Cancel pre;
  pre.cancel();
  auto r2 = pr::run({"sleep", "30"}, {}, &pre);
  EXPECT_TRUE(r2.cancelled);
}

TEST(Process, ThrowingLineHandlerLeavesNoChildBehind) {
  EXPECT_THROW(pr::run_lines({"sh", "-c", "echo x; exec sleep 30"},
                             [](pr::Stream, std::string_view) { throw std::runtime_error("stop"); }),
               std::runtime_error);
  EXPECT_EQ(pr::child_count(), 0u);
}

TEST(Process, KillAllChildrenEndsRegisteredChildren) {
  pr::Child c({"sh", "-c", "echo ready; exec sleep 30"});
  auto line = c.read_line(10s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "ready");
  EXPECT_TRUE(c.running());
  EXPECT_EQ(pr::child_count(), 1u);
  pr::kill_all_children();
  EXPECT_EQ(c.wait(), -SIGKILL);
  EXPECT_EQ(pr::child_count(), 0u);
}

TEST(Process, ChildIsKilledWhenItsHandleGoes) {
  pid_t pid;
  {
    pr::Child c({"sleep", "30"});
    pid = c.pid();
    EXPECT_TRUE(pr::alive(pid));
  }
  EXPECT_FALSE(pr::alive(pid));
  EXPECT_EQ(pr::child_count(), 0u);
}

// A forked copy of this program standing for the application: it runs `body`, which reports
// back through the descriptor it is given and ends the copy its own way (exit, _exit, or waiting
// to be killed). Destroying the object kills and reaps the copy if it still runs.
class ForkedApp {
 public:
  explicit ForkedApp(const std::function<void(int report)>& body) {
    int p[2];
    if (::pipe(p) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(p[0]);
      body(p[1]);
      _exit(0);
    }
    ::close(p[1]);
    fd_ = p[0];
  }
  ~ForkedApp() {
    ::close(fd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t read_pid() {
    pid_t v = -1;
    if (::read(fd_, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) return -1;
    return v;
  }
  std::string read_all() {
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    return got;
  }
  void kill() { ::kill(pid_, SIGKILL); }
  void wait() {
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  static void send_pid(int report, pid_t v) { [[maybe_unused]] auto w = ::write(report, &v, sizeof v); }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

TEST(Process, ChildrenAreKilledWhenTheApplicationExits) {
  // The copy starts a child and exits normally; the exit hook must take the child with it.
  ForkedApp app([](int report) {
    auto* c = new pr::Child({"sleep", "30"});  // never destroyed: only the exit hook can end it
    ForkedApp::send_pid(report, c->pid());
    std::exit(0);
  });
  pid_t sleeper = app.read_pid();
  ASSERT_GT(sleeper, 0);
  app.wait();
  EXPECT_TRUE(gone_within(sleeper, 5s));
}

TEST(Process, ChildrenEndWithAKilledApplication) {
  // No exit hook runs when the application is killed; its children must go all the same: a
  // long-lived child, and a run that another thread is waiting for.
  TempDir d;
  const std::string pid_file = (d.p / "run.pid").string();
  ForkedApp app([&pid_file](int report) {
    auto* c = new pr::Child({"sleep", "30"});
    std::thread([pid_file] { pr::run({"sh", "-c", "echo $$ > \"$0\"; exec sleep 30", pid_file}); }).detach();
    ForkedApp::send_pid(report, c->pid());
    ::pause();
  });
  pid_t child = app.read_pid();
  ASSERT_GT(child, 0);
  pid_t running = -1;
  for (int i = 0; i < 500 && running <= 0; ++i) {
    std::ifstream in(pid_file);
    if (!(in >> running)) running = -1;
    if (running <= 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(running, 0);
  EXPECT_TRUE(pr::alive(child));
  EXPECT_TRUE(pr::alive(running));
  app.kill();
  app.wait();
  EXPECT_TRUE(gone_within(child, 5s));
  EXPECT_TRUE(gone_within(running, 5s));
}

TEST(Process, CapturesAlsoWhenTheApplicationHasNoStandardStreams) {
  // Started without stdout and stderr, the application's own pipes take descriptors 1 and 2:
  // the child must still write into the right ones.
  ForkedApp app([](int report) {
    ::close(1);
    ::close(2);
    auto r = pr::run({"sh", "-c", "echo out; echo err >&2"});
    std::string got = std::to_string(r.exit_code) + "|" + r.out + "|" + r.err;
    [[maybe_unused]] auto w = ::write(report, got.data(), got.size());
    _exit(0);
  });
  EXPECT_EQ(app.read_all(), "0|out\n|err\n");
}

TEST(Process, DetachedProgramsOutliveKillAllAndLeaveNoZombie) {
  pid_t pid = pr::spawn_detached({"sleep", "30"});
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(pr::alive(pid));
  EXPECT_EQ(::getsid(pid), pid);  // a session of its own
  EXPECT_EQ(pr::child_count(), 0u);
  pr::kill_all_children();
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(pr::alive(pid));
  // Not our child: we cannot wait for it, so nothing of it lingers with us.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_TRUE(pr::stop(pid, 2s));
  EXPECT_TRUE(gone_within(pid, 5s));

  EXPECT_THROW(pr::spawn_detached({"/nonexistent/zr-detached"}), std::system_error);
}

TEST(Process, DetachedWaitReportsAnEndWithinTheWaitAndLeavesALongerRunAlone) {
  EXPECT_EQ(pr::spawn_detached_wait({"sh", "-c", "exit 3"}, 5s), std::optional<int>(3));
  EXPECT_EQ(pr::spawn_detached_wait({"true"}, 5s), std::optional<int>(0));
  EXPECT_EQ(pr::spawn_detached_wait({"sh", "-c", "kill -9 $$"}, 5s), std::optional<int>(-9));
  EXPECT_THROW(pr::spawn_detached_wait({"/nonexistent/zr-detached"}, 5s), std::system_error);

  // Still running when the wait ends: nothing is reported and the program runs on, in a session
  // of its own and not our child.
  char dir[] = "/tmp/zr-dwait-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string pid_file = std::string(dir) + "/pid";
  EXPECT_EQ(pr::spawn_detached_wait({"sh", "-c", "echo $$ > \"$0\"; exec sleep 30", pid_file}, 100ms), std::nullopt);
  pid_t pid = 0;
  for (auto end = std::chrono::steady_clock::now() + 20s; pid <= 0 && std::chrono::steady_clock::now() < end;) {
    std::ifstream in(pid_file);
    if (!(in >> pid)) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(pr::alive(pid));
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(pr::child_count(), 0u);
  EXPECT_TRUE(pr::stop(pid, 2s));
  EXPECT_TRUE(gone_within(pid, 5s));
  std::filesystem::remove_all(dir);
}

TEST(Process, AliveIsFalseForAZombie) {
  EXPECT_TRUE(pr::alive(::getpid()));
  EXPECT_FALSE(pr::alive(0));
  EXPECT_FALSE(pr::alive(-5));
  pid_t z = ::fork();
  if (z == 0) _exit(0);
  siginfo_t si{};
  ::waitid(P_PID, z, &si, WEXITED | WNOWAIT);  // ended, not reaped: a zombie
  EXPECT_FALSE(pr::alive(z));
  ::waitpid(z, nullptr, 0);
}

// Processes end while their /proc files are read: the readers answer, they never throw.
TEST(Process, ProcFilesOfEndingProcessesAreReadWithoutThrowing) {
  EXPECT_NE(pr::read_proc_file("/proc/self/stat").value_or("").find(')'), std::string::npos);
  EXPECT_FALSE(pr::read_proc_file("/proc/0/stat").has_value());
  EXPECT_FALSE(pr::read_proc_file("/nonexistent/zr").has_value());
  for (int i = 0; i < 200; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) _exit(0);
    std::string cmd;
    for (int k = 0; k < 50; ++k) {
      EXPECT_NO_THROW(pr::alive(pid));
      EXPECT_NO_THROW(cmd = pr::read_proc_file("/proc/" + std::to_string(pid) + "/cmdline").value_or(""));
    }
    ::waitpid(pid, nullptr, 0);
    EXPECT_FALSE(pr::alive(pid));
  }
}

TEST(Process, StopEscalatesToKillForAProgramThatIgnoresTerm) {
  pid_t pid = pr::spawn_detached({"sh", "-c", "trap '' TERM; while :; do sleep 0.05; done"});
  std::this_thread::sleep_for(100ms);  // let the shell install its trap
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(pr::stop(pid, 200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(pr::alive(pid));
}

TEST(Process, WhichFollowsPathLikeAShell) {
  TempDir a, b;
  auto make = [](const fs::path& p, bool exec) {
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, exec ? fs::perms(0755) : fs::perms(0644));
  };
  fs::create_directory(a.p / "zrtool");  // a folder of that name does not count
  make(b.p / "zrtool", false);            // nor a file without the execute bit (as root: no x bit at all)
  TempDir c;
  make(c.p / "zrtool", true);
  std::string old = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (a.p.string() + ":" + b.p.string() + ":" + c.p.string()).c_str(), 1);
  auto found = pr::which("zrtool");
  auto missing = pr::which("zr-not-there");
  auto direct = pr::which((c.p / "zrtool").string());
  auto direct_bad = pr::which((b.p / "zrtool").string());
  ::setenv("PATH", old.c_str(), 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (c.p / "zrtool").string());
  EXPECT_FALSE(missing);
  EXPECT_TRUE(direct);
  EXPECT_FALSE(direct_bad);
  EXPECT_FALSE(pr::which(""));
}
