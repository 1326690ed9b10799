// The task listing and the status counts over a project of 5,000 tasks: today's route code
// against the former form (a row object per task built while the store's lock is held, then the
// whole reply tree written), in one run.
// In process: time per listing and the heap it needs at its peak; the status counts' latency
// (p50/p99) from 16 threads while 16 other threads read the listing.
// Through the HTTP server on loopback, as a request really costs (the route, the reply written to
// the socket and what the server holds meanwhile): time per GET /api/tasks on one connection and
// the server's heap peak per request; requests per second and the resident memory after a 10 s
// load of 16 connections against idle; /api/status p50/p99 from 16 connections while 16 others
// read /api/tasks, against the former status route (a plain handler on the worker pool). The former
// listing is served beside the real route at /bench/tasks-former.
// The process keeps what earlier benchmarks left on its heap: for the resident-memory figures run
// the loads alone (--benchmark_filter=Load10s), today's route first.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <new>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "http_test_client.h"
#include "zrstudio/api/app.h"
#include "zrstudio/api/server.h"
#include "zrstudio/api/task_routes.h"
#include "zrstudio/base/json_text.h"
#include "zrstudio/db.h"
#include "zrstudio/paths.h"
#include "zrstudio/runner/worker.h"

namespace fs = std::filesystem;
namespace db = zrstudio::db;
namespace api = zrstudio::api;
using ojson = nlohmann::ordered_json;

// ---- heap accounting: bytes live through operator new, and the highest mark since a reset.
// Threads of the bench's own HTTP clients are left out, so the figures are the server's.
namespace {
std::atomic<long long> g_live{0}, g_peak{0};
thread_local bool t_uncounted = false;
void note_alloc(void* p) {
  if (!p || t_uncounted) return;
  long long now = g_live += static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
void note_free(void* p) {
  if (p && !t_uncounted) g_live -= static_cast<long long>(malloc_usable_size(p));
}
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

constexpr int TASKS = 5000;
std::string g_project;

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  std::string tmpl = (fs::temp_directory_path() / "zr-bench-tasks-XXXXXX").string();
  fs::path dir(::mkdtemp(tmpl.data()));
  zrstudio::paths::init_for_tests(dir);
  db::init(zrstudio::paths::DB_FILE());
  g_project = db::new_id();
  db::x("INSERT INTO projects(id, name, created_at) VALUES(?,?,?)", {g_project, "bench", 1.0});
  // Nothing queued or running: the server's runner has nothing to start.
  const char* statuses[] = {"done", "done", "done", "idle", "idle", "error", "stopped", "done"};
  std::vector<db::Args> rows;
  for (int i = 0; i < TASKS; ++i) {
    std::string prompt = "Một cô gái mặc áo dài trắng đi dạo trên phố cổ Hội An lúc hoàng hôn, đèn lồng đỏ, "
                         "ánh sáng ấm, ảnh chân dung điện ảnh, độ chi tiết cao, máy ảnh 85mm \"f/1.4\" số " +
                         std::to_string(i);
    std::string refs = i % 3 ? "[]" : R"([{"path": "/home/u/refs/a.png", "role": "ref", "label": ""}])";
    const char* st = statuses[i % 8];
    std::string outputs = std::string(st) == "done"
                              ? "[\"Bench/" + std::to_string(i + 1) + "_1.png\", \"Bench/" + std::to_string(i + 1) + "_2.png\"]"
                              : "[]";
    rows.push_back({db::new_id(), g_project, i + 1, i % 4 ? "image" : "video", prompt, "9:16", refs, st,
                    std::string(st) == "done" ? "Xong" : "", outputs, 1765432100.0 + i * 0.37, 1765432200.5 + i});
  }
  db::many("INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, refs, status, message, outputs, created_at, "
           "updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)",
           rows);
}

// The former listing: a decoded row object per task in one reply tree, then written out.
ojson listing_tree_value() {
  ojson list = ojson::array();
  for (auto& r : db::q("SELECT * FROM tasks WHERE project_id=? ORDER BY seq", {g_project}))
    list.push_back(db::task_row(r));
  ojson out = ojson::object();
  out["tasks"] = std::move(list);
  return out;
}
std::string listing_tree() { return api::Reply(listing_tree_value()).body; }

std::string listing_text() { return api::tasks_list(g_project).body; }

template <class F>
void listing_bench(benchmark::State& state, F&& f) {
  setup();
  long long peak = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const long long base = g_live.load();
    g_peak = base;
    std::string body = f();
    bytes = body.size();
    peak = std::max(peak, g_peak.load() - base);
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["reply_MiB"] = static_cast<double>(bytes) / 1048576.0;
  state.counters["heap_peak_MiB"] = static_cast<double>(peak) / 1048576.0;
  if (listing_text() != listing_tree()) state.SkipWithError("the two forms differ");
}

void BM_TasksList_FormerTree(benchmark::State& state) { listing_bench(state, listing_tree); }
void BM_TasksList_Text(benchmark::State& state) { listing_bench(state, listing_text); }
BENCHMARK(BM_TasksList_FormerTree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TasksList_Text)->Unit(benchmark::kMillisecond)->UseRealTime();

// Status counts: 16 threads poll while 16 others read the listing (the matching form of each).
template <class Count, class List>
void status_bench(benchmark::State& state, Count count, List list) {
  setup();
  zrbench::polls_under_load(
      state, [&] { return [&] { benchmark::DoNotOptimize(list().size()); }; },
      [&] { return [&] { benchmark::DoNotOptimize(count().size()); }; });
}

void BM_StatusUnderLoad_FormerLockedCount(benchmark::State& state) {
  status_bench(state, [] { return db::q("SELECT status, COUNT(*) n FROM tasks GROUP BY status"); }, listing_tree);
}
void BM_StatusUnderLoad_Counts(benchmark::State& state) {
  status_bench(state, [] { return db::task_counts(); }, listing_text);
}
BENCHMARK(BM_StatusUnderLoad_FormerLockedCount)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_StatusUnderLoad_Counts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// ---- Through the HTTP server.

struct Server {
  std::unique_ptr<zrbench::Served> served;
  uint16_t port = 0;
  long rss_idle = 0;

  Server() {
    setup();
    auto& app = api::build_app();
    // The former listing as a route of its own, so both forms are served the same way.
    app.get("/bench/tasks-former", [](api::Request&) -> api::Reply { return listing_tree_value(); });
    // The status route as it was before it was answered on the loop: a plain handler on the
    // worker pool, queued behind whatever fills it.
    app.get("/bench/status-pool", [](api::Request&) -> api::Reply {
      ojson counts = ojson::object();
      for (const auto& row : db::task_counts())
        counts[row["status"].is_string() ? row["status"].get<std::string>() : row["status"].dump()] = row["n"];
      auto& r = zrstudio::worker::runner();
      ojson out = ojson::object();
      out["version"] = zrstudio::paths::VERSION;
      out["dispatching"] = r.dispatching.load();
      out["active"] = r.active_count();
      out["counts"] = std::move(counts);
      return out;
    });
    served = std::make_unique<zrbench::Served>(app);
    port = served->port();
    {
      // One request of each form so that both are set up; idle is measured after them.
      t_uncounted = true;
      zrtest::HttpTestClient c(port);
      const std::string now = c.get("/api/tasks?project_id=" + g_project).body;
      const std::string former = c.get("/bench/tasks-former").body;
      const std::string status = c.get("/api/status").body, status_pool = c.get("/bench/status-pool").body;
      t_uncounted = false;
      if (now != former || now.size() < 1000000 || status != status_pool || status.find("counts") == std::string::npos) {
        std::fprintf(stderr, "the two forms differ over HTTP (%zu / %zu bytes; %s / %s)\n", now.size(), former.size(),
                     status.c_str(), status_pool.c_str());
        std::abort();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    rss_idle = zrbench::rss_kib();
  }
};

Server& server() {
  static Server s;
  return s;
}

// A lean keep-alive client (one socket, one receive area reused for every reply), so the figures
// are the server's cost and not a client's parsing or its buffers growing. The area is mapped
// outside the heap and given back whole, so the process's resident memory stays the server's.
class RawClient {
 public:
  static constexpr std::size_t AREA = 64u << 20;

  explicit RawClient(uint16_t port) : port_(port) {
    void* m = ::mmap(nullptr, AREA, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m == MAP_FAILED || fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror("client");
      std::abort();
    }
    buf_ = static_cast<char*>(m);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawClient() {
    ::close(fd_);
    ::munmap(buf_, AREA);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // One GET: the status (0 on a broken reply); `first_ms` is the time to the reply's first byte.
  int get(const std::string& target, double* first_ms = nullptr) {
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
    const auto t0 = std::chrono::steady_clock::now();
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return 0;
    std::size_t have = 0, head = 0, want = 0;
    for (;;) {
      if (have == AREA) return 0;
      const ssize_t n = ::recv(fd_, buf_ + have, AREA - have, 0);
      if (n <= 0) return 0;
      if (have == 0 && first_ms)
        *first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      have += static_cast<std::size_t>(n);
      if (!head) {
        std::string_view v(buf_, have);
        const auto end = v.find("\r\n\r\n");
        if (end == std::string_view::npos) continue;
        head = end + 4;
        std::string h(v.substr(0, head));
        for (auto& ch : h) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const auto cl = h.find("content-length:");
        if (cl == std::string::npos) return 0;
        want = head + std::stoull(h.substr(cl + 15));
        status_ = std::stoi(h.substr(9, 3));
      }
      if (have >= want) {
        body_ = std::string_view(buf_ + head, want - head);
        return status_;
      }
    }
  }
  std::string_view body() const { return body_; }

 private:
  int fd_ = -1;
  uint16_t port_;
  char* buf_ = nullptr;
  std::string_view body_;
  int status_ = 0;
};

std::string tasks_target() {
  setup();
  return "/api/tasks?project_id=" + g_project;
}
std::string former_target() { return "/bench/tasks-former"; }

// One keep-alive connection: time per request and the server's heap peak per request.
void http_listing(benchmark::State& state, const std::string& target) {
  auto& srv = server();
  t_uncounted = true;
  RawClient c(srv.port);
  long long peak = 0;
  std::vector<double> first;
  for (auto _ : state) {
    const long long base = g_live.load();
    g_peak = base;
    double f = 0;
    const int status = c.get(target, &f);
    peak = std::max(peak, g_peak.load() - base);
    first.push_back(f);
    if (status != 200 || c.body().size() < 1000000) {
      state.SkipWithError("unexpected status");
      break;
    }
    benchmark::DoNotOptimize(c.body().data());
  }
  t_uncounted = false;
  std::sort(first.begin(), first.end());
  if (!first.empty()) state.counters["first_byte_ms"] = first[first.size() / 2];
  state.counters["server_heap_peak_MiB"] = static_cast<double>(peak) / 1048576.0;
}

void BM_Http_TasksList_FormerTree(benchmark::State& state) { http_listing(state, former_target()); }
void BM_Http_TasksList(benchmark::State& state) { http_listing(state, tasks_target()); }

// 16 connections read the listing for 10 s; resident memory against idle afterwards.
void http_load(benchmark::State& state, const std::string& target) {
  auto& srv = server();
  constexpr int CONNS = 16;
  for (auto _ : state) {
    const long before = zrbench::rss_kib();
    std::atomic<long> done{0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::thread> ts;
    for (int i = 0; i < CONNS; ++i)
      ts.emplace_back([&] {
        t_uncounted = true;
        RawClient c(srv.port);
        while (std::chrono::steady_clock::now() < until)
          if (c.get(target) == 200 && c.body().size() > 1000000) ++done;
      });
    for (auto& t : ts) t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    state.counters["rps"] = static_cast<double>(done.load()) / 10.0;
    state.counters["rss_idle_MiB"] = static_cast<double>(srv.rss_idle) / 1024.0;
    state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024.0;
    state.counters["rss_after_MiB"] = static_cast<double>(zrbench::rss_kib()) / 1024.0;
  }
}

void BM_Http_Load10s(benchmark::State& state) { http_load(state, tasks_target()); }
void BM_Http_Load10s_FormerTree(benchmark::State& state) { http_load(state, former_target()); }

// GET `status` (today's route, or the same handler on the worker pool) from 16 connections while
// 16 others read the listing `target`.
void http_status(benchmark::State& state, const std::string& target, const std::string& status = "/api/status") {
  auto& srv = server();
  auto client = [&srv](const std::string& what) {
    t_uncounted = true;
    auto c = std::make_shared<RawClient>(srv.port);
    return [c, what] { benchmark::DoNotOptimize(c->get(what)); };
  };
  zrbench::polls_under_load(
      state, [&] { return client(target); }, [&] { return client(status); }, std::chrono::milliseconds(200));
}

void BM_Http_StatusUnderLoad(benchmark::State& state) { http_status(state, tasks_target()); }
void BM_Http_StatusUnderLoad_FormerTreeReaders(benchmark::State& state) { http_status(state, former_target()); }
void BM_Http_StatusUnderLoad_FormerPoolLane(benchmark::State& state) {
  http_status(state, tasks_target(), "/bench/status-pool");
}

// The load with today's route first: the process's memory only grows from one run to the next.
BENCHMARK(BM_Http_TasksList_FormerTree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Http_TasksList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Http_Load10s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Http_Load10s_FormerTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Http_StatusUnderLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Http_StatusUnderLoad_FormerPoolLane)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Http_StatusUnderLoad_FormerTreeReaders)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
