// Start-up of `--server` over a data folder of 10,000 tasks: time from exec to the first answer
// of GET /api/status, the program's resident memory at that answer and one second later (idle),
// and the time from exec until the start's ready line can be read from the file by another
// program (the activity lines of a start are stored while it already serves). Every timed start
// opens the database as an earlier start of this build left it (the one-time work of a first
// start is done before timing, see started_db). BM_FirstServerStart_* time the very first start
// of a new installation instead: no database at all. The program of this build runs beside a
// baseline build of the program named by ZR_BASELINE_PROGRAM (an executable of another build
// tree, e.g. the commit before the window and image libraries were split into modules; modules
// found beside it are copied with it), in one run on the same machine:
//   ZR_BASELINE_PROGRAM=/path/to/old/build/tarvo-video-forvex build/bench_startup
// The folders are made under $TMPDIR (TMPDIR=/dev/shm gives the figures without the disk).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app_harness.h"
#include "zrstudio/db.h"

extern char** environ;

namespace fs = std::filesystem;
namespace db = zrstudio::db;
using namespace std::chrono_literals;

namespace {

constexpr int TASKS = 10000;
const char* const MODULES[] = {"tarvo-window.so", "tarvo-images.so"};

fs::path g_root;  // the run's scratch folder
fs::path g_db;    // the prepared studio.db

// One database of 10,000 tasks, copied into every program folder.
void prepare() {
  if (!g_root.empty()) return;
  std::string tmpl = (fs::temp_directory_path() / "zr-bench-start-XXXXXX").string();
  g_root = ::mkdtemp(tmpl.data());
  g_db = g_root / "prepared" / "studio.db";
  fs::create_directories(g_db.parent_path());
  db::init(g_db);
  const std::string project = db::new_id();
  db::x("INSERT INTO projects(id, name, created_at) VALUES(?,?,?)", {project, "bench", 1.0});
  const char* statuses[] = {"done", "done", "done", "idle", "error", "stopped", "done", "idle"};
  std::vector<db::Args> rows;
  for (int i = 0; i < TASKS; ++i) {
    const std::string st = statuses[i % 8];
    std::string prompt = "Một cô gái mặc áo dài trắng đi dạo trên phố cổ Hội An lúc hoàng hôn, đèn lồng đỏ, "
                         "ánh sáng ấm, ảnh chân dung điện ảnh, máy ảnh 85mm số " +
                         std::to_string(i);
    std::string outputs = st == "done" ? "[\"bench/" + std::to_string(i + 1) + ".png\"]" : "[]";
    rows.push_back({db::new_id(), project, i + 1, i % 4 ? "image" : "video", prompt, "9:16", "[]", st,
                    st == "done" ? "Xong" : "", outputs, 1765432100.0 + i, 1765432200.5 + i});
  }
  db::many("INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, refs, status, message, outputs, "
           "created_at, updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)",
           rows);
  db::x("PRAGMA wal_checkpoint(TRUNCATE)");
}

// A folder holding a copy of `exe` (and the modules beside it) and of the prepared database.
fs::path install(const fs::path& exe, const std::string& name) {
  prepare();
  const fs::path dir = g_root / name;
  fs::create_directories(dir / "data");
  fs::copy_file(exe, dir / "tarvo-video-forvex", fs::copy_options::overwrite_existing);
  for (const char* m : MODULES)
    if (fs::exists(exe.parent_path() / m)) fs::copy_file(exe.parent_path() / m, dir / m, fs::copy_options::overwrite_existing);
  fs::copy_file(g_db, dir / "data" / "studio.db", fs::copy_options::overwrite_existing);
  return dir;
}

// True once GET /api/status has a whole answer.
bool status_answers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string rq = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nConnection: close\r\n\r\n";
    if (::send(fd, rq.data(), rq.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(rq.size())) {
      std::string got;
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
      ok = got.rfind("HTTP/1.1 200", 0) == 0 && got.find("\"counts\"") != std::string::npos;
    }
  }
  ::close(fd);
  return ok;
}

// True once the ready line of the start is in the file, read by a connection of our own.
bool ready_line_stored(const fs::path& file) {
  sqlite3* c = nullptr;
  bool found = false;
  if (sqlite3_open_v2(file.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(c, 1000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c, "SELECT 1 FROM logs WHERE text LIKE '%đã sẵn sàng.' LIMIT 1", -1, &st, nullptr) ==
        SQLITE_OK)
      found = sqlite3_step(st) == SQLITE_ROW;
    sqlite3_finalize(st);
  }
  sqlite3_close(c);
  return found;
}

double rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) / 1024.0;
  return 0;
}

// Starts the program of `dir` with `--server` on a free port and waits at most 20 s for its
// first whole answer. `up` says whether it came; the caller ends the process.
struct Started {
  pid_t pid = -1;
  bool up = false;
  double seconds = 0;
  std::chrono::steady_clock::time_point exec_at;
};

Started start_program(const fs::path& dir) {
  const fs::path home = dir / "home";
  fs::create_directories(home);
  const int port = zrtest::free_port();
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("ZR_STUDIO_PORT=", 0) == 0 || kv.rfind("HOME=", 0) == 0 || kv.rfind("TARVO_", 0) == 0) continue;
    env_s.push_back(kv);
  }
  env_s.push_back("ZR_STUDIO_PORT=" + std::to_string(port));
  env_s.push_back("HOME=" + home.string());
  // Nothing leaves the machine: the update check and usage counts point at a closed port.
  for (const char* k : {"TARVO_UPDATE_URL", "TARVO_STATS_URL", "TARVO_GUIDES_URL"})
    env_s.push_back(std::string(k) + "=http://127.0.0.1:9/");
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string prog = (dir / "tarvo-video-forvex").string(), flag = "--server";
  char* argv[] = {prog.data(), flag.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const std::string errf = (dir / "stderr.txt").string();
  posix_spawn_file_actions_addopen(&fa, 2, errf.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

  // Default signal handling and nothing blocked, whatever the benchmark runner set for itself.
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&at, &all);
  posix_spawnattr_setsigmask(&at, &none);
  Started s;
  const auto t0 = s.exec_at = std::chrono::steady_clock::now();
  const int rc = ::posix_spawn(&s.pid, prog.c_str(), &fa, &at, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (rc != 0) {
    s.pid = -1;
    return s;
  }
  while (std::chrono::steady_clock::now() - t0 < 20s) {
    if ((s.up = status_answers(port))) break;
    std::this_thread::sleep_for(200us);
  }
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return s;
}

void end_program(pid_t pid) {
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

std::string stderr_of(const fs::path& dir) {
  std::ifstream in(dir / "stderr.txt");
  std::string err((std::istreambuf_iterator<char>(in)), {});
  return err.substr(0, 300);
}

// The database every timed start opens: the prepared one as a start of this build leaves it.
// The first start over a database does one-time work (the usage counts are filled in from the
// finished tasks once, their table made); a user meets it once after an update, not at every
// start, so it is done here, untimed, and the timed starts open what it left.
const fs::path& started_db() {
  static fs::path done;
  if (!done.empty()) return done;
  const fs::path dir = install(fs::path(ZR_BIN_DIR) / "tarvo-video-forvex", "first-start");
  const Started s = start_program(dir);
  if (s.pid < 0) throw std::runtime_error("cannot start the program");
  end_program(s.pid);
  if (!s.up) throw std::runtime_error("the program never answered: " + stderr_of(dir));
  const fs::path file = dir / "data" / "studio.db";
  // Whatever the ended program left in its write-ahead log goes into the file itself.
  db::init(file);
  db::x("DELETE FROM logs");  // every timed start's ready line is then the only one
  db::x("PRAGMA wal_checkpoint(TRUNCATE)");
  if (db::get_setting("stats_backfilled") != "1")
    throw std::runtime_error("the first start did not leave its one-time work done");
  db::init(g_db);  // lets go of the file before it is copied
  done = g_root / "started.db";
  fs::copy_file(file, done, fs::copy_options::overwrite_existing);
  return done;
}

// `fresh`: every start finds no database at all (a new installation's first start) instead of
// the started one of 10,000 tasks.
void start_bench(benchmark::State& state, const fs::path& exe, const std::string& name, bool fresh = false) {
  if (exe.empty() || !fs::exists(exe)) {
    state.SkipWithError(("no program at '" + exe.string() + "' (set ZR_BASELINE_PROGRAM)").c_str());
    return;
  }
  fs::path start_db;
  try {
    start_db = started_db();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const fs::path dir = install(exe, name);
  double rss = 0, idle = 0, stored = 0;
  for (auto _ : state) {
    // Every start opens the same database as the first: what a start leaves behind (its write-ahead
    // log, the log table) is not carried into the next.
    for (const char* f : {"studio.db-wal", "studio.db-shm"}) fs::remove(dir / "data" / f);
    if (fresh) fs::remove(dir / "data" / "studio.db");
    else fs::copy_file(start_db, dir / "data" / "studio.db", fs::copy_options::overwrite_existing);
    const Started s = start_program(dir);
    if (s.pid < 0) {
      state.SkipWithError("cannot start the program");
      return;
    }
    state.SetIterationTime(s.seconds);
    rss += rss_mib(s.pid);
    if (s.up) {
      // The ready line: stored before the first answer by the baseline, just after it here.
      const fs::path file = dir / "data" / "studio.db";
      while (!ready_line_stored(file) && std::chrono::steady_clock::now() - s.exec_at < 10s)
        std::this_thread::sleep_for(200us);
      stored += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s.exec_at).count();
    }
    std::this_thread::sleep_for(1s);
    idle += rss_mib(s.pid);
    end_program(s.pid);
    if (!s.up) {
      state.SkipWithError(("the program never answered: " + stderr_of(dir)).c_str());
      return;
    }
  }
  state.counters["rss_at_answer_MiB"] = rss / static_cast<double>(state.iterations());
  state.counters["rss_idle_1s_MiB"] = idle / static_cast<double>(state.iterations());
  state.counters["ready_line_stored_ms"] = stored / static_cast<double>(state.iterations());
}

void BM_ServerStart_Baseline(benchmark::State& state) {
  const char* p = std::getenv("ZR_BASELINE_PROGRAM");
  start_bench(state, p ? fs::path(p) : fs::path(), "baseline");
}
void BM_ServerStart_ThisBuild(benchmark::State& state) {
  start_bench(state, fs::path(ZR_BIN_DIR) / "tarvo-video-forvex", "this");
}
void BM_FirstServerStart_Baseline(benchmark::State& state) {
  const char* p = std::getenv("ZR_BASELINE_PROGRAM");
  start_bench(state, p ? fs::path(p) : fs::path(), "baseline-fresh", true);
}
void BM_FirstServerStart_ThisBuild(benchmark::State& state) {
  start_bench(state, fs::path(ZR_BIN_DIR) / "tarvo-video-forvex", "this-fresh", true);
}
BENCHMARK(BM_ServerStart_Baseline)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_ServerStart_ThisBuild)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_FirstServerStart_Baseline)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_FirstServerStart_ThisBuild)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(15)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_root.empty()) {
    std::error_code ec;
    fs::remove_all(g_root, ec);
  }
  return 0;
}
