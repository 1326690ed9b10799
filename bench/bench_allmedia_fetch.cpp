// Cold fetch of one large Muse video through All Media's media cache (real Chromium against the
// loopback Muse stand-in: page-helper slices, then the write to the cache file), beside reading
// the same file from disk, each with the process's peak resident memory growth.
//
// Size: 300 MiB, or ZR_BENCH_MB MiB. Needs Debian's chromium (through tests/support/chrome-shim),
// node and openssl, like the e2e tests.
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>

#include "bench_support.h"
#include "muse_standin.h"
#include "zrstudio/allmedia/media.h"
#include "zrstudio/base/async.h"
#include "zrstudio/db.h"
#include "zrstudio/engine/chrome.h"
#include "zrstudio/engine/muse.h"
#include "zrstudio/paths.h"
#include "zrstudio/runner/worker.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace muse = zrstudio::engine::muse;
namespace allmedia = zrstudio::allmedia;
using muse::Json;
using namespace std::chrono_literals;

namespace {

long long g_size = 300LL * 1048576;
asio::io_context* g_ctx = nullptr;
std::string g_path;
fs::path g_cached;

template <class T>
T run(asio::awaitable<T> a) {
  return zrbench::run_on(*g_ctx, std::move(a), 900s);
}

using zrbench::reset_peak;
using zrbench::status_kib;

void BM_ColdFetchThroughCache(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove(g_cached, ec);
    reset_peak();
    const long before = status_kib("VmRSS:");
    state.ResumeTiming();
    std::string p = run(allmedia::fetch("bench", g_path, g_size));
    if (static_cast<long long>(fs::file_size(p)) != g_size) state.SkipWithError("wrong size");
    state.counters["peak_rss_growth_MiB"] = (status_kib("VmHWM:") - before) / 1024.0;
  }
  state.SetBytesProcessed(state.iterations() * g_size);
}

void BM_ReadFromDisk(benchmark::State& state) { zrbench::read_whole_file(state, g_cached, g_size); }

BENCHMARK(BM_ColdFetchThroughCache)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ReadFromDisk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (const char* mb = std::getenv("ZR_BENCH_MB")) g_size = std::atoll(mb) * 1048576;
  char tmpl[] = "/tmp/zr_bench_am_XXXXXX";
  const fs::path tmp = mkdtemp(tmpl);
  int rc = 1;
  {
    zrtest::MuseStandin standin;
    fs::create_directories(tmp / "home");
    standin.ca().add_to_nssdb(tmp / "home");
    const char* p = std::getenv("PATH");
    setenv("PATH", (std::string(ZR_SOURCE_ROOT) + "/tests/support/chrome-shim:" + (p ? p : "")).c_str(), 1);
    setenv("HOME", (tmp / "home").c_str(), 1);
    setenv("TARVO_MUSE_HOST", standin.host().c_str(), 1);
    zrstudio::paths::init_for_tests(tmp / "app");
    zrstudio::engine::chrome::set_profiles_root(tmp / "profiles");
    zrstudio::db::init(zrstudio::paths::DB_FILE());
    zrstudio::db::set_setting("touch_vpn", "0");
    zrstudio::db::x("INSERT INTO accounts (id, seq, name, enabled, status, created_at) VALUES ('bench', 1, 'Bench', 1, 'ok', 1)");
    allmedia::init();
    muse::READY_POLL = 0.5;
    muse::OPEN_SETTLE = 1;
    muse::POLL_PAUSE = 0.5;

    asio::io_context ctx;
    g_ctx = &ctx;
    standin.queue("bench", Json::array({{{"files", Json::array({{{"kind", "video"}, {"bytes", g_size}}})}}}));
    try {
      run([&]() -> asio::awaitable<void> {
        muse::MuseClient* client = zrstudio::worker::runner().client("bench")->muse();
        co_await client->open();
        Json nav = Json::object();
        nav["url"] = standin.signin_url("bench");
        co_await client->session->send("Page.navigate", nav);
        co_await zrstudio::async::sleep_for(1s);
        co_await client->ensure_ready();
        auto thread = co_await client->submit("video", "bench", "16:9", {});
        auto files = co_await client->wait_result(thread, "video", 300);
        g_path = files.at(0)["path"].get<std::string>();
      }());
      g_cached = allmedia::_cache_file("bench", g_path, g_size);
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      rc = 0;
    } catch (const std::exception& e) {
      std::cerr << "set-up failed: " << e.what() << "\n";
    }
    try {
      run([]() -> asio::awaitable<void> { co_await zrstudio::worker::runner().client("bench")->close(); }());
    } catch (...) {
    }
  }
  // Browsers of this run carry the temporary folder on their command line.
  zrbench::kill_mentioning(tmp.string());
  std::error_code ec;
  fs::remove_all(tmp, ec);
  std::_Exit(rc);  // the runner singleton and its clients are left to the process's end
}
