// Cold fetch of one large Muse video through All Media's media cache (real Chromium against the
// loopback Muse stand-in: the browser saves the file whole, then the write to the cache file),
// beside the same fetch through the page's slices alone (the fallback) and reading the same file
// from disk, each with the process's peak resident memory growth.
//
// Size: 300 MiB, or ZR_BENCH_MB MiB. Needs Debian's chromium (through tests/support/chrome-shim),
// node and openssl, like the e2e tests.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "muse_bench_support.h"
#include "zrstudio/allmedia/media.h"
#include "zrstudio/db.h"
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
zrbench::MuseBench* g_world = nullptr;
std::string g_path;
fs::path g_cached;

void cold_fetch(benchmark::State& state, bool whole) {
  muse::SAVE_WHOLE = whole;
  zrbench::with_peak_growth(
      state, g_size,
      [] {
        std::error_code ec;
        fs::remove(g_cached, ec);
      },
      [] { return static_cast<long long>(fs::file_size(g_world->run(allmedia::fetch("bench", g_path, g_size)))); });
  muse::SAVE_WHOLE = true;
}

void BM_ColdFetchThroughCache(benchmark::State& state) { cold_fetch(state, true); }
void BM_ColdFetchThroughSlices(benchmark::State& state) { cold_fetch(state, false); }

void BM_ReadFromDisk(benchmark::State& state) { zrbench::read_whole_file(state, g_cached, g_size); }

BENCHMARK(BM_ColdFetchThroughCache)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ColdFetchThroughSlices)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ReadFromDisk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (const char* mb = std::getenv("ZR_BENCH_MB")) g_size = std::atoll(mb) * 1048576;
  int rc = 1;
  {
    zrbench::MuseBench world("zr_bench_am");
    zrstudio::paths::init_for_tests(world.dir() / "app");
    zrstudio::db::init(zrstudio::paths::DB_FILE());
    zrstudio::db::set_setting("touch_vpn", "0");
    zrstudio::db::x("INSERT INTO accounts (id, seq, name, enabled, status, created_at) VALUES ('bench', 1, 'Bench', 1, 'ok', 1)");
    allmedia::init();
    g_world = &world;
    rc = world.run_benchmarks(
        argc, argv,
        [&] {
          g_path = world.run([&]() -> asio::awaitable<std::string> {
            muse::MuseClient* client = zrstudio::worker::runner().client("bench")->muse();
            auto op = world.make_result(*client, "video", g_size, 300);
            co_return co_await std::move(op);
          }());
          g_cached = allmedia::_cache_file("bench", g_path, g_size);
        },
        [&] { world.run([]() -> asio::awaitable<void> { co_await zrstudio::worker::runner().client("bench")->close(); }()); });
  }
  std::_Exit(rc);  // the runner singleton and its clients are left to the process's end
}
