#include "zrstudio/api/core_routes.h"

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "zrstudio/api/app.h"
#include "zrstudio/base/async.h"
#include "zrstudio/db.h"
#include "zrstudio/paths.h"
#include "zrstudio/runner/worker.h"

namespace zrstudio::api {

namespace {

// How long counts read a moment ago answer polls without asking the file again; commits of this
// process are seen at once (the commit mark), those of other programs within this time.
constexpr std::chrono::milliseconds RECHECK_AFTER{250};

// The counts last read, kept for the loop: a poll that finds them current is answered on the loop
// without waiting for any thread, however busy the worker pool is.
struct KeptCounts {
  std::mutex m;  // held only to copy a few values in or out
  bool valid = false;
  std::uint64_t mark = 0;
  std::chrono::steady_clock::time_point read_at;
  ojson counts;
};
KeptCounts& kept() {
  static auto* k = new KeptCounts;  // outlives threads still ending at exit
  return *k;
}

// Counting has a thread of its own: it never queues behind the route pool's long work.
boost::asio::thread_pool& counting() {
  static auto* pool = [] {
    auto* p = new boost::asio::thread_pool(1);
    async::background().adopt(*p);  // stopped and joined by the shut-down
    return p;
  }();
  return *pool;
}

struct Counted {
  bool marked = false;
  std::uint64_t mark = 0;
  std::chrono::steady_clock::time_point read_at;
  ojson counts;
};

// Counted on a connection of its own and kept until the file changes (see db::task_counts).
Counted count_now() {
  Counted c;
  c.read_at = std::chrono::steady_clock::now();
  c.marked = db::commit_mark(c.mark);  // before the counts: a commit after this moves it again
  c.counts = ojson::object();
  for (const auto& row : db::task_counts())
    c.counts[row["status"].is_string() ? row["status"].get<std::string>() : row["status"].dump()] = row["n"];
  return c;
}

boost::asio::awaitable<Reply> status(Request&) {
  ojson counts;
  bool have = false;
  {
    std::uint64_t mark = 0;
    const bool marked = db::commit_mark(mark);
    KeptCounts& k = kept();
    std::lock_guard lk(k.m);
    if (marked && k.valid && k.mark == mark && std::chrono::steady_clock::now() - k.read_at < RECHECK_AFTER) {
      counts = k.counts;
      have = true;
    }
  }
  if (!have) {
    Counted c = co_await async::offload(counting(), [] { return count_now(); });
    counts = c.counts;
    KeptCounts& k = kept();
    std::lock_guard lk(k.m);
    if (c.marked && (!k.valid || c.read_at >= k.read_at)) {
      k.valid = true;
      k.mark = c.mark;
      k.read_at = c.read_at;
      k.counts = std::move(c.counts);
    }
  }
  auto& r = worker::runner();
  ojson out = ojson::object();
  out["version"] = paths::VERSION;
  out["dispatching"] = r.dispatching.load();
  out["active"] = r.active_count();
  out["counts"] = std::move(counts);
  co_return Reply(out);
}

Reply logs(Request& req) {
  ojson list = ojson::array();
  for (auto& row : db::logs_since(req.q_int("since"))) list.push_back(std::move(row));
  ojson out = ojson::object();
  out["logs"] = std::move(list);
  return out;
}

Reply clear_logs(Request&) {
  // Ids keep growing after a clear, so a reader polling with its last id sees only new entries.
  db::clear_logs();
  return ok();
}

}  // namespace

void register_core(App& app) {
  // Polled every second by the page: answered on the loop, never behind large listings.
  app.get("/api/status", status);
  app.get("/api/logs", logs).query("since", ParamType::Int, ojson(0));
  app.del("/api/logs", clear_logs);
}

}  // namespace zrstudio::api
