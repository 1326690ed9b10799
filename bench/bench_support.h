// Small helpers shared by the benchmarks that drive a real browser: running a coroutine on a
// private loop, the process's resident-memory figures, and ending the browsers a run started.
#pragma once

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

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

}  // namespace zrbench
