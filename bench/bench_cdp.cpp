// Round trips of Runtime.evaluate("1+1") through a DevTools session against a real headless
// Chromium (the test "chrome" shim on PATH): throughput, median and p99 latency.
#include "zrstudio/engine/chrome.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace zrstudio::engine;
using Clock = std::chrono::steady_clock;

namespace {

// g_ctx and g_chrome point at locals of main, which sets them before the benchmarks run. g_session
// shares ownership of the session, so main must drop it while the loop and the browser still
// exist.
asio::io_context* g_ctx = nullptr;
chrome::ChromeInstance* g_chrome = nullptr;
cdp::SessionPtr g_session;

// Blocks until the coroutine ends, and get() rethrows whatever it threw. Calling this from the
// loop's own thread would deadlock, since that thread would be waiting for work only it can do.
template <class T>
T run(asio::awaitable<T> a) {
    // The loop runs on its own thread (as in the program); this thread waits for the result.
    return asio::co_spawn(*g_ctx, std::move(a), asio::use_future).get();
}

// The whole timed loop is one coroutine on the loop thread, so a sample holds no hand-over between
// threads. The benchmark's own thread is blocked in run() meanwhile, so state is not used from two
// threads at once.
asio::awaitable<std::vector<double>> round_trips(benchmark::State& state) {
    std::vector<double> lat;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto v = co_await g_session->evaluate("1+1");
        benchmark::DoNotOptimize(v);
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    co_return lat;
}

void BM_EvaluateRoundTrip(benchmark::State& state) {
    auto lat = run(round_trips(state));
    std::sort(lat.begin(), lat.end());
    if (!lat.empty()) {
        state.counters["median_us"] = lat[lat.size() / 2];
        // With 1000 sorted samples the index is 990; with one sample it is 0. The check for an
        // empty list matters because size() - 1 would wrap around.
        state.counters["p99_us"] = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    }
    state.counters["round_trips_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// The calling thread mostly sleeps in get(), so its CPU time says little; real time drives both
// the run length and the rate.
BENCHMARK(BM_EvaluateRoundTrip)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    char tmpl[] = "/tmp/zr_bench_cdp_XXXXXX";
    fs::path tmp = mkdtemp(tmpl);
    fs::create_directories(tmp / "home");
    std::string path = std::string(ZR_SOURCE_ROOT) + "/tests/support/chrome-shim:" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    // The environment is changed before the loop thread starts, because setenv is not safe beside
    // other threads reading it. The shim folder stands first in PATH so that its chrome is found
    // first.
    setenv("PATH", path.c_str(), 1);
    setenv("HOME", (tmp / "home").c_str(), 1);

    asio::io_context ctx;
    g_ctx = &ctx;
    // Keeps ctx.run() from returning whenever no coroutine is pending, as happens between two
    // calls of run().
    auto guard = asio::make_work_guard(ctx);
    std::thread loop([&] { ctx.run(); });
    chrome::ChromeInstance browser("bench", tmp / "profile");
    g_chrome = &browser;
    int rc = 0;
    try {
        run(browser.start());
        g_session = run(browser.page_session(""));
        benchmark::RunSpecifiedBenchmarks();
        run(g_session->close());
    } catch (const std::exception& e) {
        fprintf(stderr, "bench_cdp: %s\n", e.what());
        rc = 1;
    }
    // Also reached after a failure, when the session may still be held. It is released before the
    // browser stops.
    g_session.reset();
    try {
        // Needs the loop still running, so it comes before the guard is dropped. An error here is
        // swallowed so that the join and the clean-up still happen and rc is kept.
        run(browser.stop());
    } catch (...) {
    }
    guard.reset();
    ctx.stop();
    // The thread must be joined before it and ctx are destroyed; destroying a joinable std::thread
    // ends the process.
    loop.join();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(tmp, ec);
    return rc;
}
