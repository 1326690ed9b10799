// Requests per second and median latency of the page's two polling routes over one keep-alive
// loopback connection, and the resident memory of the process once the server has started.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "http_test_client.h"
#include "zrstudio/api/app.h"
#include "zrstudio/api/server.h"
#include "zrstudio/db.h"
#include "zrstudio/paths.h"

using namespace zrstudio;
namespace fs = std::filesystem;

namespace {

// The constructor's order gives the memory figures their meaning: the store is opened and filled
// first, then memory is read on both sides of building and serving the app. The log entries
// therefore weigh on both readings, and the difference comes from the server's start.
struct Server {
  long rss_before = 0, rss_after = 0;
  std::unique_ptr<zrbench::Served> served;
  uint16_t port = 0;

  Server() {
    std::random_device rd;
    fs::path base = fs::temp_directory_path() / ("zr_bench_http_" + std::to_string(rd()));
    fs::create_directories(base);
    paths::init_for_tests(base);
    db::init(paths::DB_FILE());
    // Enough entries that GET /api/logs?since=0 returns a full page of 300.
    for (int i = 0; i < 400; ++i) db::log("[HỆ THỐNG] Dòng nhật ký số " + std::to_string(i) + " để đo tốc độ.");
    rss_before = zrbench::rss_kib();
    served = std::make_unique<zrbench::Served>(api::build_app());
    port = served->port();
    rss_after = zrbench::rss_kib();
  }
};

// The static is built on the first call and then shared, so every benchmark polls the same server
// and the start is measured once per process.
Server& server() {
  static Server s;
  return s;
}

void poll_route(benchmark::State& state, const char* target) {
  // One client lives through the whole loop, so connecting is not repeated by this code for each
  // request.
  zrtest::HttpTestClient c(server().port);
  std::vector<double> lat;
  // Room for 100000 samples up front keeps the vector from reallocating between requests until
  // that many are taken.
  lat.reserve(100000);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = c.get(target);
    auto t1 = std::chrono::steady_clock::now();
    // An unexpected status ends the run at once, before its latency is stored; samples already
    // taken still feed the median.
    if (r.status != 200) {
      state.SkipWithError("unexpected status");
      break;
    }
    benchmark::DoNotOptimize(r.body.data());
    lat.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  if (!lat.empty()) {
    // Only the middle element has to be in its sorted place, so a full sort is not needed. With
    // four samples this picks index 2, the third smallest.
    std::nth_element(lat.begin(), lat.begin() + lat.size() / 2, lat.end());
    state.counters["median_us"] = lat[lat.size() / 2];
  }
  state.counters["rps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["connections"] = c.connects();
}

void BM_Status(benchmark::State& state) { poll_route(state, "/api/status"); }
void BM_Logs300(benchmark::State& state) { poll_route(state, "/api/logs?since=0"); }

// The loop times nothing useful; the figures were taken in the Server constructor and are merely
// reported here.
void BM_ResidentMemoryAfterStart(benchmark::State& state) {
  auto& s = server();
  for (auto _ : state) benchmark::DoNotOptimize(s.port);
  state.counters["rss_kib_before_start"] = static_cast<double>(s.rss_before);
  state.counters["rss_kib_after_start"] = static_cast<double>(s.rss_after);
}

}  // namespace

BENCHMARK(BM_ResidentMemoryAfterStart)->Iterations(1);
// Real time is used because this thread spends part of each request waiting for the reply, which
// its CPU time would leave out of the rate.
BENCHMARK(BM_Status)->UseRealTime();
BENCHMARK(BM_Logs300)->UseRealTime();
BENCHMARK_MAIN();
