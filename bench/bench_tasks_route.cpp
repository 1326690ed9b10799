// The task listing and the status counts over a project of 5,000 tasks: today's route code
// against the former form (a row object per task built while the store's lock is held, then the
// whole reply tree written), in one run. Reports time per request, the heap a request needs at its
// peak, and for the status counts their latency (p50/p99) from 16 threads while 16 other threads
// read the listing.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <new>
#include <thread>
#include <vector>

#include "zrstudio/api/app.h"
#include "zrstudio/api/task_routes.h"
#include "zrstudio/base/json_text.h"
#include "zrstudio/db.h"

namespace fs = std::filesystem;
namespace db = zrstudio::db;
namespace api = zrstudio::api;
using ojson = nlohmann::ordered_json;

// ---- heap accounting: bytes live through operator new, and the highest mark since a reset.
namespace {
std::atomic<long long> g_live{0}, g_peak{0};
void note_alloc(void* p) {
  if (!p) return;
  long long now = g_live += static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
void note_free(void* p) {
  if (p) g_live -= static_cast<long long>(malloc_usable_size(p));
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
  db::init(dir / "studio.db");
  g_project = db::new_id();
  db::x("INSERT INTO projects(id, name, created_at) VALUES(?,?,?)", {g_project, "bench", 1.0});
  const char* statuses[] = {"done", "done", "done", "queued", "idle", "error", "running", "stopped"};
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

// The former listing: a decoded row object per task, then the reply tree written out.
std::string listing_tree() {
  ojson list = ojson::array();
  for (auto& r : db::q("SELECT * FROM tasks WHERE project_id=? ORDER BY seq", {g_project}))
    list.push_back(db::task_row(r));
  ojson out = ojson::object();
  out["tasks"] = std::move(list);
  return api::Reply(out).body;
}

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
  constexpr int POLLERS = 16, READERS = 16, POLLS = 100;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < READERS; ++i)
      readers.emplace_back([&] {
        while (!stop.load()) benchmark::DoNotOptimize(list().size());
      });
    std::vector<std::vector<double>> lat(POLLERS);
    std::vector<std::thread> pollers;
    for (int i = 0; i < POLLERS; ++i)
      pollers.emplace_back([&, i] {
        for (int k = 0; k < POLLS; ++k) {
          auto t0 = std::chrono::steady_clock::now();
          benchmark::DoNotOptimize(count().size());
          lat[i].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
    for (auto& t : pollers) t.join();
    stop = true;
    for (auto& t : readers) t.join();
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    state.counters["p50_ms"] = all[all.size() / 2];
    state.counters["p99_ms"] = all[all.size() * 99 / 100];
  }
}

void BM_StatusUnderLoad_FormerLockedCount(benchmark::State& state) {
  status_bench(state, [] { return db::q("SELECT status, COUNT(*) n FROM tasks GROUP BY status"); }, listing_tree);
}
void BM_StatusUnderLoad_Counts(benchmark::State& state) {
  status_bench(state, [] { return db::task_counts(); }, listing_text);
}
BENCHMARK(BM_StatusUnderLoad_FormerLockedCount)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_StatusUnderLoad_Counts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
