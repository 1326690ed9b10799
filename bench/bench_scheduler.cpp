// One scheduler pass over a long queue: 10,000 queued image tasks and 100 accounts, once with
// every slot taken (nothing can be launched) and once with free slots (200 launches). Besides the
// pass time it reports the longest single hold of the database lock seen by another thread while
// passes run, which is what the HTTP handlers wait for.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "zrstudio/base/async.h"
#include "zrstudio/db.h"
#include "zrstudio/runner/worker.h"

namespace {

namespace fs = std::filesystem;
namespace db = zrstudio::db;
namespace async = zrstudio::async;
namespace worker = zrstudio::worker;
using worker::Json;
template <class T = void>
using awaitable = boost::asio::awaitable<T>;

// A client whose page never becomes ready: launched executions stay running until stopped.
class StuckClient final : public worker::Client {
 public:
  void set_vpn(bool, const std::string&) override {}
  void clear_vpn_port() override {}
  awaitable<Json> ensure_ready(std::optional<worker::ProxyRecord>) override {
    co_await async::sleep_for(std::chrono::hours(24));
    co_return Json();
  }
  awaitable<void> open(std::optional<worker::ProxyRecord>, bool) override { co_return; }
  awaitable<Json> state() override { co_return Json(); }
  awaitable<Json> quota() override { co_return Json(); }
  awaitable<void> refresh_session() override { co_return; }
  awaitable<Json> sessions() override { co_return Json::array(); }
  awaitable<std::string> submit(std::string, std::string, std::string, std::vector<worker::Ref>,
                                std::optional<std::string>) override {
    co_return "";
  }
  awaitable<void> say(std::string, std::string) override { co_return; }
  awaitable<std::vector<std::string>> media_paths(std::string) override { co_return std::vector<std::string>{}; }
  awaitable<std::vector<Json>> wait_result(std::string, std::string, double, ProgressFn, std::vector<std::string>,
                                           bool, long long) override {
    co_return std::vector<Json>{};
  }
  awaitable<std::string> download(std::string) override { co_return ""; }
  awaitable<Json> cancel(std::string) override { co_return Json(); }
  awaitable<void> close() override { co_return; }
  awaitable<void> shutdown() override { co_return; }
  bool has_session() const override { return false; }
  awaitable<void> set_visible(bool) override { co_return; }
  std::optional<int> browser_port() const override { return std::nullopt; }
  bool browser_reachable(std::optional<int>) const override { return false; }
  std::optional<int> adoptable_port() override { return std::nullopt; }
  void adopt(int, std::optional<worker::ProxyRecord>) override {}
  awaitable<void> browser_start(std::optional<worker::ProxyRecord>, bool) override { co_return; }
  awaitable<void> open_view(std::string) override { co_return; }
};

struct World {
  fs::path dir;
  std::unique_ptr<worker::Runner> r;
  World() {
    dir = fs::temp_directory_path() / ("zr_bench_sched_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    db::init(dir / "studio.db");
    db::set_setting("output_dir", (dir / "out").string());
    db::set_setting("max_total_threads", "0");
    async::start_loop_thread();
    r = std::make_unique<worker::Runner>();
    r->client_factory = [](const std::string&, std::function<void(const std::string&)>) {
      return std::make_shared<StuckClient>();
    };
    std::string pid = db::new_id();
    db::x("INSERT INTO projects (id, name, created_at) VALUES (?, 'Bench', 1)", {pid});
    std::vector<db::Args> accs, tasks;
    for (int i = 0; i < 100; ++i)
      accs.push_back({"acc" + std::to_string(i), i, "Acc " + std::to_string(i)});
    db::many("INSERT INTO accounts (id, seq, name, enabled, status, created_at) VALUES (?, ?, ?, 1, 'ok', 1)", accs);
    for (int i = 0; i < 10000; ++i)
      tasks.push_back({db::new_id(), pid, i + 1, "prompt " + std::to_string(i)});
    db::many("INSERT INTO tasks (id, project_id, seq, kind, prompt, ratio, status, created_at, updated_at) "
             "VALUES (?, ?, ?, 'image', ?, '9:16', 'queued', 1, 1)",
             tasks);
  }
  void pass() { async::run_on_loop([this] { r->_dispatch(); }); }
  void reset() {
    r->stop();
    while (r->active_count() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    db::x("UPDATE tasks SET status='queued', account_id=NULL");
  }
};

World& world() {
  static World w;
  return w;
}

// Longest time another thread had to wait for the store's lock while `body` ran.
template <class F>
double longest_lock_wait_ms(F&& body) {
  std::atomic<bool> done{false};
  double worst = 0;
  std::thread probe([&] {
    while (!done.load()) {
      auto t0 = std::chrono::steady_clock::now();
      { auto lk = db::lock(); }
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (ms > worst) worst = ms;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  body();
  done = true;
  probe.join();
  return worst;
}

void BM_PassAllSlotsFull(benchmark::State& state) {
  auto& w = world();
  w.reset();
  w.pass();  // fills every slot: 100 accounts x 2 image threads
  double worst = 0;
  for (auto _ : state) {
    worst = std::max(worst, longest_lock_wait_ms([&] { w.pass(); }));
  }
  state.counters["running"] = static_cast<double>(w.r->active_count());
  state.counters["lock_wait_max_ms"] = worst;
}

void BM_PassWithFreeSlots(benchmark::State& state) {
  auto& w = world();
  double worst = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.reset();
    state.ResumeTiming();
    worst = std::max(worst, longest_lock_wait_ms([&] { w.pass(); }));
  }
  state.counters["launched"] = static_cast<double>(w.r->active_count());
  state.counters["lock_wait_max_ms"] = worst;
}

}  // namespace

BENCHMARK(BM_PassAllSlotsFull)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
// Fixed rounds: each one first puts 10,000 tasks back in the queue, which takes far longer than the pass.
BENCHMARK(BM_PassWithFreeSlots)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Executions still hold the runner: end them before the process does.
  world().reset();
  std::quick_exit(0);
}
