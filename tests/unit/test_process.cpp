#include "zrstudio/base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace fs = std::filesystem;
namespace pr = zrstudio::process;
using namespace std::chrono_literals;

namespace {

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

bool gone_within(pid_t pid, std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (!pr::alive(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return !pr::alive(pid);
}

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

TEST(Process, ChildrenAreKilledWhenTheApplicationExits) {
  // A forked copy of this program starts a child and exits normally; the exit hook must
  // take the child with it.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    ::close(p[0]);
    auto* c = new pr::Child({"sleep", "30"});  // never destroyed: only the exit hook can end it
    pid_t cp = c->pid();
    [[maybe_unused]] auto w = ::write(p[1], &cp, sizeof cp);
    std::exit(0);
  }
  ::close(p[1]);
  pid_t sleeper = -1;
  ASSERT_EQ(::read(p[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
  ::close(p[0]);
  int st = 0;
  ::waitpid(app, &st, 0);
  EXPECT_TRUE(gone_within(sleeper, 5s));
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
