// Child programs. Every child is started from an argument list (never through a shell),
// with stdin on /dev/null and no inherited descriptors besides stdin/stdout/stderr.
// Ordinary children sit in a process group of their own and are recorded in a
// process-wide registry, so that kill_all_children() (also run by an atexit hook) ends
// them when the application exits. They are also tied to the thread that started them (the
// kernel kills them when it ends, PR_SET_PDEATHSIG), so that they end with an application that
// was killed or crashed, when no exit hook runs. Programs that must outlive the application by design
// (the account browsers, the fallback window) are started with spawn_detached() instead.
//
// Every call here blocks its caller; code on the event loop offloads it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zrstudio::process {

// What happens to one output stream of the child.
enum class Output {
  capture,  // read through a pipe (kept in Result, or handed line by line to a callback)
  discard,  // /dev/null
  inherit,  // the application's own stream
};

struct Options {
  Output out = Output::capture;
  Output err = Output::capture;
  // Extra or replaced environment variables; the rest of the environment is inherited.
  std::vector<std::pair<std::string, std::string>> env;
  // Working directory of the child; the application's own when unset.
  std::optional<std::string> cwd;
  // Wall-clock limit: when it passes, the child's whole process group gets SIGKILL.
  std::optional<std::chrono::milliseconds> timeout;
  // After the child itself has ended, how long to keep draining pipes that a leftover
  // grandchild may still hold open before giving up on them.
  std::chrono::milliseconds drain_after_exit{2000};
};

struct Result {
  // Exit status when the child exited; minus the signal number when a signal ended it
  // (-9 after a time limit or a cancellation).
  int exit_code = -1;
  bool timed_out = false;
  bool cancelled = false;
  // Raw bytes of the captured streams (empty for streams not captured, and in run_lines).
  std::string out;
  std::string err;

  bool ok() const { return exit_code == 0 && !timed_out && !cancelled; }
};

// Lets another thread stop a running run()/run_lines(): the child's process group gets
// SIGKILL and the call returns with Result::cancelled set. One token may serve one run at
// a time; cancelling before the run starts makes the run end at once.
class Cancel {
 public:
  Cancel();
  ~Cancel();
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;

  void cancel();  // thread-safe, idempotent
  bool cancelled() const { return flag_.load(); }
  int wake_fd() const { return fd_; }  // becomes readable once cancelled

 private:
  std::atomic<bool> flag_{false};
  int fd_ = -1;
};

// Runs argv[0] (a path, or a name looked up on PATH) with the arguments argv[1..] and
// waits for it. Throws std::system_error when the program cannot be started (missing,
// not executable, bad working directory); a non-zero exit is not an exception.
Result run(const std::vector<std::string>& argv, const Options& opts = {}, Cancel* cancel = nullptr);

enum class Stream { out, err };
// One line of output, without its "\n" (a trailing "\r" is kept). A last line that has
// no line feed is delivered too.
using LineHandler = std::function<void(Stream, std::string_view line)>;

// Like run(), but hands each captured line to on_line as it arrives, on the calling
// thread (both pipes are drained together, so a chatty stream never blocks the child).
Result run_lines(const std::vector<std::string>& argv, const LineHandler& on_line,
                 const Options& opts = {}, Cancel* cancel = nullptr);

// Starts a program that outlives the application: a session of its own (setsid), no
// parent to wait for it (no zombie is left behind), stdin/stdout/stderr on /dev/null
// unless opts says inherit, not in the registry and never killed by kill_all_children().
// Options::timeout is ignored. Returns its pid; throws std::system_error when it cannot
// be started.
pid_t spawn_detached(const std::vector<std::string>& argv, const Options& opts = {});

// Like spawn_detached(), but waits up to `wait` for the program to end: its exit status (as
// Result::exit_code) when it ended within the wait, nothing when it still runs (it then runs on,
// detached). Throws std::system_error when it cannot be started.
std::optional<int> spawn_detached_wait(const std::vector<std::string>& argv, std::chrono::milliseconds wait,
                                       const Options& opts = {});

// A long-lived registered child that the caller drives itself (test stand-ins, helpers). Like
// every registered child it ends when the thread that made it ends: make it on a thread that
// outlives it.
// Its stdout is piped when opts.out is capture; read it with read_line(). Nobody reads
// its stderr, so opts.err == capture counts as discard.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const Options& opts = {});  // throws std::system_error
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // kills the process group and reaps the child when it still runs

  pid_t pid() const { return pid_; }
  bool running();
  // Next stdout line (without "\n"), or nothing on end of stream or when the wait passes.
  std::optional<std::string> read_line(std::chrono::milliseconds wait);
  // Exit code (as Result::exit_code) once ended, without blocking.
  std::optional<int> poll();
  int wait();
  void kill();  // SIGKILL to the process group, then wait

 private:
  void reset();
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int pidfd_ = -1;
  std::string buf_;
  std::optional<int> status_;
};

// The path of the executable file that a shell would run for `name` (searched on PATH
// when it holds no "/"), or nothing.
std::optional<std::string> which(std::string_view name);

// True while a process with this pid exists and is not a zombie.
bool alive(pid_t pid);
// A whole /proc file (or any small file) read with plain reads; nullopt when it cannot be opened
// or read, for example because the process ended meanwhile. Never throws.
std::optional<std::string> read_proc_file(const std::string& path);

// Ends a process and its group: SIGTERM, then SIGKILL when it still lives after `grace`.
// Returns true when it is gone at the end.
bool stop(pid_t pid, std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

// SIGKILL to every registered (non-detached) child's process group. Called by the entry
// point on exit; an atexit hook also runs it. Safe to call more than once.
void kill_all_children();

// Number of registered children currently running (for diagnostics and tests).
std::size_t child_count();

}  // namespace zrstudio::process
