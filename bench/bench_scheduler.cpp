// One scheduler pass over a long queue: 10,000 queued image tasks and 100 accounts, once with
// every slot taken (nothing can be launched) and once with free slots (200 launches). Each case
// runs the current pass and, beside it, the former pass (kept below as it was) on the same data.
// The time is the pass itself, taken on the loop thread, with the loop thread's CPU time beside
// it. The lock figures: the store's own record of the longest time its lock was held at a stretch
// during a pass (median over passes and the largest), and the longest single wait for the lock
// seen by another thread while passes run, which is what the HTTP handlers wait for, beside the
// same probe's longest wait while no pass runs (what the machine's scheduling alone costs it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <time.h>
#include <utility>

#include "zrstudio/base/async.h"
#include "zrstudio/base/numbers.h"
#include "zrstudio/base/text.h"
#include "zrstudio/db.h"
#include "zrstudio/runner/worker.h"

namespace {

namespace fs = std::filesystem;
namespace db = zrstudio::db;
namespace async = zrstudio::async;
namespace worker = zrstudio::worker;
namespace numbers = zrstudio::numbers;
namespace text = zrstudio::text;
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
                                           bool, long long, double) override {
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

// ---- the former pass, as it was before the queue was read per thread group (baseline)

std::string text_of(const db::Row& r, const char* key) {
  if (!r.contains(key) || r[key].is_null()) return "";
  const auto& v = r[key];
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

std::int64_t whole(const std::string& key) {
  std::string v = db::get_setting(key);
  if (text::strip(v).empty()) return 0;
  return numbers::parse_int(v);
}

std::string cell_text(const db::Cells& c, int i) {
  switch (c.type(i)) {
    case db::Cells::Type::Null: return "";
    case db::Cells::Type::Text: return std::string(c.text(i));
    default: return c.value(i).dump();
  }
}

// The former numbering step's read (nothing to number in this queue, so it ends there).
void former_reserve_video_numbers() {
  std::size_t n = 0;
  db::read(
      "SELECT id, project_id FROM tasks WHERE status='queued' AND kind IN ('video','remix') AND "
      "origin='muse' AND out_no IS NULL ORDER BY project_id, seq",
      {}, [&](const db::Cells&) {
        ++n;
        return true;
      });
  if (n) throw std::logic_error("the benchmark's queue holds no video");
}

// The former pass: accounts and settings read every pass, the queue read through one index of
// its own and the conversations in use on a connection of their own, launch rows marked in batches
// of 25 at the store's own sync level. The dealing rules are the runner's (they have not changed).
void former_pass(worker::Runner& r) {
  struct Queued {
    std::string id, kind, session_id, cont_session, account_id;
  };
  constexpr std::size_t LAUNCH_BATCH = 25;
  former_reserve_video_numbers();
  const double t_now = r.now();
  auto accs = db::q("SELECT * FROM accounts WHERE enabled=1 AND status NOT IN ('logged_out','checking') ORDER BY seq");
  std::vector<worker::Dealer::Account> limits;
  std::vector<bool> out;
  for (const auto& a : accs) {
    out.push_back(worker::quota_exhausted(a, t_now));
    limits.push_back({text_of(a, "id"), a["image_threads"].is_number() ? a["image_threads"].get<std::int64_t>() : 2,
                      a["video_threads"].is_number() ? a["video_threads"].get<std::int64_t>() : 2, out.back()});
  }
  const bool slow_video = worker::video_when_out();
  const std::string mode = db::get_setting("account_mode");
  const std::int64_t max_total = whole("max_total_threads");
  const std::int64_t max_accs = whole("max_parallel_accounts");
  worker::Dealer dealer(limits, slow_video, mode, max_total, max_accs, r.active_meta_copy(), r.active_count());
  if (dealer.room(true) || dealer.room(false)) {
    db::read("SELECT cont_session, session_id FROM tasks WHERE status='running'", {}, [&](const db::Cells& c) {
      std::string s = cell_text(c, 0);
      if (s.empty()) s = cell_text(c, 1);
      if (!s.empty()) dealer.conversation_in_use(std::move(s));
      return true;
    });
  }
  std::vector<std::pair<Queued, std::size_t>> chosen_list;
  bool any_queued = false;
  db::read(
      "SELECT id, kind, session_id, cont_session, account_id FROM tasks INDEXED BY ix_tasks_queued "
      "WHERE status='queued' AND origin='muse' ORDER BY project_id, seq",
      {}, [&](const db::Cells& c) {
        any_queued = true;
        if (!dealer.room(true) && !dealer.room(false)) return false;
        Queued t{cell_text(c, 0), cell_text(c, 1), cell_text(c, 2), cell_text(c, 3), cell_text(c, 4)};
        if (!dealer.room(t.kind == "image") || r.is_active(t.id)) return true;
        const std::size_t i = dealer.deal(t.kind, t.session_id, t.cont_session, t.account_id, r.rr);
        if (i != worker::Dealer::none) chosen_list.emplace_back(std::move(t), i);
        return true;
      });
  if (!any_queued) return;
  for (std::size_t from = 0; from < chosen_list.size(); from += LAUNCH_BATCH) {
    const std::size_t to = std::min(chosen_list.size(), from + LAUNCH_BATCH);
    std::vector<db::Args> rows;
    const double t_mark = r.now();
    for (std::size_t k = from; k < to; ++k) rows.push_back({limits[chosen_list[k].second].id, t_mark, chosen_list[k].first.id});
    auto changed = db::many(
        "UPDATE tasks SET status='running', account_id=?, progress=5, message='Đang gửi tới Muse', updated_at=? "
        "WHERE id=? AND status='queued'",
        rows);
    for (std::size_t k = from; k < to; ++k) {
      if (changed[k - from] == 0) continue;
      const auto& [t, i] = chosen_list[k];
      db::Row acc = accs[i];
      acc["_out"] = static_cast<bool>(out[i]);
      db::Row row = db::Row::object();
      row["id"] = t.id;
      row["kind"] = t.kind;
      r._start(row, acc);
    }
  }
}

// ---- the world both passes run in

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
  // The former pass read the queue through an index of its own; it exists only while it runs.
  void use_former(bool on) {
    if (on) db::x("CREATE INDEX IF NOT EXISTS ix_tasks_queued ON tasks(project_id, seq) WHERE status='queued' AND origin='muse'");
    else db::x("DROP INDEX IF EXISTS ix_tasks_queued");
  }
  // One pass; returns its time on the loop thread in seconds, and adds the CPU time that thread
  // spent on it to `cpu` (what the pass costs apart from waits and the machine's other load).
  double pass(bool former, double* cpu = nullptr) {
    auto [wall, used] = async::run_on_loop([this, former] {
      auto thread_cpu = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
      };
      const double c0 = thread_cpu();
      auto t0 = std::chrono::steady_clock::now();
      if (former) former_pass(*r);
      else r->_dispatch();
      return std::make_pair(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                            thread_cpu() - c0);
    });
    if (cpu) *cpu += used;
    return wall;
  }
  // Lets the executions a pass started take their first steps, so they do not compete with the next.
  void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }
  void reset() {
    r->stop();
    while (r->active_count() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    db::x("UPDATE tasks SET status='queued', account_id=NULL WHERE status<>'queued' OR account_id IS NOT NULL");
    // The reset's own writes are not the pass's to carry: they are checkpointed here, and the log
    // starts over in place, as it does in a running program once a checkpoint has caught up.
    db::x("PRAGMA wal_checkpoint(RESTART)");
  }
};

World& world() {
  static World w;
  return w;
}

// Another thread taking the store's lock over and over, recording its longest wait.
class LockProbe {
 public:
  LockProbe()
      : th_([this] {
          while (!done_.load()) {
            auto t0 = std::chrono::steady_clock::now();
            { auto lk = db::lock(); }
            double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            if (ms > worst_.load()) worst_.store(ms);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
          }
        }) {}
  ~LockProbe() { stop(); }
  double stop() {
    done_ = true;
    if (th_.joinable()) th_.join();
    return worst_.load();
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<double> worst_{0};
  std::thread th_;
};

// The probe's longest wait over the same span with no pass running.
double idle_lock_wait_ms(std::chrono::milliseconds span) {
  LockProbe p;
  std::this_thread::sleep_for(span);
  return p.stop();
}

// The longest hold of the store's lock in each pass (seconds): their median and the largest.
void hold_counters(benchmark::State& state, std::vector<double> holds) {
  if (holds.empty()) return;
  std::sort(holds.begin(), holds.end());
  state.counters["lock_hold_p50_ms"] = holds[holds.size() / 2] * 1e3;
  state.counters["lock_hold_max_ms"] = holds.back() * 1e3;
}

void BM_PassAllSlotsFull(benchmark::State& state) {
  const bool former = state.range(0) == 1;
  auto& w = world();
  w.use_former(former);
  w.reset();
  w.pass(former);  // fills every slot: 100 accounts x 2 image threads
  w.settle();
  auto t0 = std::chrono::steady_clock::now();
  LockProbe probe;
  double cpu = 0;
  std::vector<double> holds;
  for (auto _ : state) {
    db::longest_lock_hold();
    state.SetIterationTime(w.pass(former, &cpu));
    holds.push_back(db::longest_lock_hold());
  }
  hold_counters(state, holds);
  state.counters["lock_wait_max_ms"] = probe.stop();
  state.counters["pass_cpu_ms"] = benchmark::Counter(cpu * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["lock_wait_idle_ms"] = idle_lock_wait_ms(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
  state.counters["running"] = static_cast<double>(w.r->active_count());
  w.use_former(false);
}

void BM_PassWithFreeSlots(benchmark::State& state) {
  const bool former = state.range(0) == 1;
  auto& w = world();
  w.use_former(former);
  double worst = 0, cpu = 0;
  std::vector<double> holds;
  for (auto _ : state) {
    w.reset();
    w.settle();
    LockProbe probe;
    db::longest_lock_hold();
    state.SetIterationTime(w.pass(former, &cpu));
    holds.push_back(db::longest_lock_hold());
    worst = std::max(worst, probe.stop());
  }
  hold_counters(state, holds);
  state.counters["lock_wait_max_ms"] = worst;
  state.counters["pass_cpu_ms"] = benchmark::Counter(cpu * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["lock_wait_idle_ms"] = idle_lock_wait_ms(std::chrono::milliseconds(100));
  state.counters["launched"] = static_cast<double>(w.r->active_count());
  w.use_former(false);
}

}  // namespace

// Argument 0: the current pass; 1: the former pass, as a baseline in the same run.
BENCHMARK(BM_PassAllSlotsFull)->ArgName("former")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Repetitions(5)->ReportAggregatesOnly(true);
// Fixed rounds: each one first puts the launched tasks back in the queue and lets the disk settle.
BENCHMARK(BM_PassWithFreeSlots)->ArgName("former")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(5)->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  db::watch_lock_holds(true);  // the store records how long its lock is held
  benchmark::RunSpecifiedBenchmarks();
  // Executions still hold the runner: end them before the process does.
  world().reset();
  std::quick_exit(0);
}
