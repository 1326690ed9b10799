// zr-test-guard PROGRAM [ARGS...]
//
// Runs one test program and makes sure that nothing it started outlives it. ctest reads a test's
// output through a pipe and waits for that pipe to close; a test that aborts halfway leaves its
// stand-ins, the program under test and the browsers they started holding the pipe, and ctest
// then hangs until its time-out. Account browsers are even meant to outlive the program that
// starts them, so a test that dies before its own clean-up always leaves some behind.
//
// The guard makes itself a child subreaper: every process the test starts that loses its parent
// (a browser detached from the program, the stand-ins of a test that crashed) is re-parented to
// the guard instead of to init. When the test program has ended, however it ended, the guard
// kills every process still below it and then exits with the test's own status (a test killed
// by a signal is reported as killed by that signal). The test program itself gets SIGKILL when
// the guard dies, so killing the guard never leaves it behind either.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile sig_atomic_t g_child = -1;

// Termination asked of the guard (ctest's interrupt, a developer's Ctrl-C) goes to the test,
// which then ends in its own way; the clean-up below follows.
void forward(int sig) {
  if (g_child > 0) ::kill(g_child, sig);
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parent of every process on the machine, from /proc/<pid>/stat (the field after the command
// name, which may itself hold blanks and parentheses).
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::string stat = read_all(std::string("/proc/") + e->d_name + "/stat");
    auto rp = stat.rfind(')');
    if (rp == std::string::npos || rp + 4 >= stat.size()) continue;
    // ") S 1234 ..."
    long ppid = std::strtol(stat.c_str() + rp + 4, nullptr, 10);
    out[static_cast<pid_t>(pid)] = static_cast<pid_t>(ppid);
  }
  ::closedir(d);
  return out;
}

std::vector<pid_t> descendants(pid_t root) {
  auto par = parents();
  std::map<pid_t, std::vector<pid_t>> kids;
  for (auto [p, pp] : par) kids[pp].push_back(p);
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  std::set<pid_t> seen{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (pid_t k : kids[p])
      if (seen.insert(k).second) {
        out.push_back(k);
        todo.push_back(k);
      }
  }
  return out;
}

std::string command_of(pid_t pid) {
  std::string cmd = read_all("/proc/" + std::to_string(pid) + "/cmdline");
  for (auto& c : cmd)
    if (c == '\0') c = ' ';
  while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
  if (cmd.size() > 160) cmd = cmd.substr(0, 160) + "...";
  return cmd;
}

void reap_any() {
  int st = 0;
  while (::waitpid(-1, &st, WNOHANG) > 0) {
  }
}

// Kills everything below the guard until nothing is left (a process being killed may still have
// forked; its children come up to the guard and are caught on the next round).
void end_leftovers() {
  const pid_t self = ::getpid();
  bool told = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    reap_any();
    auto left = descendants(self);
    if (left.empty()) return;
    if (!told) {
      std::fprintf(stderr, "zr-test-guard: ending %zu process(es) the test left running:\n", left.size());
      for (pid_t p : left) std::fprintf(stderr, "  %d %s\n", static_cast<int>(p), command_of(p).c_str());
      std::fflush(stderr);
      told = true;
    }
    for (pid_t p : left) ::kill(p, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "zr-test-guard: processes still running after 20 s of clean-up\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zr-test-guard PROGRAM [ARGS...]\n");
    return 2;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) std::perror("zr-test-guard: PR_SET_CHILD_SUBREAPER");
  const pid_t guard = ::getpid();
  pid_t child = ::fork();
  if (child < 0) {
    std::perror("zr-test-guard: fork");
    return 2;
  }
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != guard) _exit(2);  // the guard died before the line above
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "zr-test-guard: cannot run %s: %s\n", argv[1], std::strerror(errno));
    _exit(127);
  }
  g_child = child;
  struct sigaction sa {};
  sa.sa_handler = forward;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(s, &sa, nullptr);

  int status = 0;
  for (;;) {
    int st = 0;
    pid_t got = ::waitpid(-1, &st, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::perror("zr-test-guard: waitpid");
      status = W_EXITCODE(2, 0);
      break;
    }
    if (got == child) {
      status = st;
      break;
    }
    // An orphan re-parented here has ended: reaped, nothing more.
  }
  g_child = -1;
  end_leftovers();

  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    std::fprintf(stderr, "zr-test-guard: the test was ended by signal %d (%s)\n", sig, strsignal(sig));
    std::fflush(stderr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    // No core file of the guard itself: the test's own is the one that matters.
    ::prctl(PR_SET_DUMPABLE, 0);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    return 128 + sig;
  }
  return 2;
}
