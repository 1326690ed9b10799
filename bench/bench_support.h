// Small helpers shared by the benchmarks: running a coroutine on a private loop, the process's
// resident-memory figures, ending the browsers a run started, serving an application on loopback
// from a thread of its own, and latency percentiles of polls made while other threads load the
// process.
#pragma once

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zrstudio/api/server.h"

namespace zrbench {

// Runs `a` on `ctx` until it ends or `limit` passes; returns its value or rethrows.
template <class T>
T run_on(boost::asio::io_context& ctx, boost::asio::awaitable<T> a, std::chrono::seconds limit) {
  auto fut = boost::asio::co_spawn(ctx, std::move(a), boost::asio::use_future);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready && std::chrono::steady_clock::now() < end) {
    if (ctx.stopped()) ctx.restart();
    ctx.run_one_for(std::chrono::milliseconds(100));
  }
  return fut.get();
}

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:").
inline long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return 0;
}

// The process's resident memory in KiB.
inline long rss_kib() { return status_kib("VmRSS:"); }

// Resets the peak resident size (VmHWM) to the current one.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Each iteration: `prepare()` untimed, then `work()` timed, returning the bytes it made (checked
// against `expected`), with the process's peak resident memory growth over both as a counter.
template <class Prepare, class Work>
void with_peak_growth(benchmark::State& state, long long expected, Prepare prepare, Work work) {
  for (auto _ : state) {
    state.PauseTiming();
    prepare();
    reset_peak();
    const long before = status_kib("VmRSS:");
    state.ResumeTiming();
    if (work() != expected) state.SkipWithError("wrong size");
    state.counters["peak_rss_growth_MiB"] = (status_kib("VmHWM:") - before) / 1024.0;
  }
  state.SetBytesProcessed(state.iterations() * expected);
}

// The baseline of a download benchmark: the same file read whole from disk, with the same
// time and peak-memory figures.
inline void read_whole_file(benchmark::State& state, const std::filesystem::path& path, long long expected) {
  with_peak_growth(state, expected, [] {}, [&]() -> long long {
    std::ifstream in(path, std::ios::binary);
    std::string data(static_cast<std::size_t>(std::filesystem::file_size(path)), '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    benchmark::DoNotOptimize(data.data());
    return in ? static_cast<long long>(data.size()) : -1;
  });
}

// Kills every other process whose command line mentions `needle` (the browsers of a run carry
// its temporary folder there).
inline void kill_mentioning(const std::string& needle) {
  for (int round = 0; round < 3; ++round) {
    bool any = false;
    DIR* d = opendir("/proc");
    while (d) {
      auto* e = readdir(d);
      if (!e) break;
      int pid = atoi(e->d_name);
      if (pid <= 0 || pid == getpid()) continue;
      std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      if (ss.str().find(needle) != std::string::npos) {
        ::kill(pid, SIGKILL);
        any = true;
      }
    }
    if (d) closedir(d);
    if (!any) break;
    usleep(200000);
  }
}

// Serves `app` on a free loopback port from a thread of its own until destroyed.
class Served {
 public:
  explicit Served(zrstudio::api::App& app) {
    std::promise<uint16_t> got;
    auto fut = got.get_future();
    zrstudio::api::ServeOptions o;
    o.on_listening = [&got](uint16_t p) { got.set_value(p); };
    thread_ = std::thread([this, &app, o] { zrstudio::api::serve(app, o, stop_); });
    port_ = fut.get();
  }
  ~Served() {
    stop_.request();
    thread_.join();
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;
  uint16_t port() const { return port_; }

 private:
  zrstudio::api::StopSignal stop_;
  std::thread thread_;
  uint16_t port_ = 0;
};

// Polls made while the process is loaded: `readers` threads run their load without pause while
// `pollers` threads poll `polls` times each, 2 ms apart, after `settle`; the polls' p50 and p99
// (ms) become counters. Each thread calls its maker once (e.g. to open its own connection) and
// then the callable the maker returned.
template <class MakeLoad, class MakePoll>
void polls_under_load(benchmark::State& state, MakeLoad make_load, MakePoll make_poll,
                      std::chrono::milliseconds settle = std::chrono::milliseconds(0), int readers = 16,
                      int pollers = 16, int polls = 100) {
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> loads;
    for (int i = 0; i < readers; ++i)
      loads.emplace_back([&] {
        auto load = make_load();
        while (!stop.load()) load();
      });
    std::this_thread::sleep_for(settle);
    std::vector<std::vector<double>> lat(static_cast<std::size_t>(pollers));
    std::vector<std::thread> polling;
    for (int i = 0; i < pollers; ++i)
      polling.emplace_back([&, i] {
        auto poll = make_poll();
        for (int k = 0; k < polls; ++k) {
          auto t0 = std::chrono::steady_clock::now();
          poll();
          lat[static_cast<std::size_t>(i)].push_back(
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
    for (auto& t : polling) t.join();
    stop = true;
    for (auto& t : loads) t.join();
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    state.counters["p50_ms"] = all[all.size() / 2];
    state.counters["p99_ms"] = all[all.size() * 99 / 100];
  }
}

}  // namespace zrbench
