// Download throughput of one 50 MiB Muse result (real Chromium against the loopback Muse
// stand-in), saved whole by the browser as download() does by default, against the page's
// slices alone (the former way, still the fallback) and reading the same bytes from disk, each
// with the process's peak resident memory growth; then where a slice's time goes.
//
// Needs Debian's chromium (through tests/support/chrome-shim), node and openssl, like the e2e tests.
#include "zrstudio/bundle.h"
#include "zrstudio/engine/muse.h"

#include "muse_bench_support.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace muse = zrstudio::engine::muse;
using muse::Json;
using namespace std::chrono_literals;

namespace {

constexpr long long SIZE = 50LL * 1048576;

zrbench::MuseBench* g_world = nullptr;
muse::MuseClient* g_client = nullptr;
std::string g_path;
fs::path g_disk_copy;

void download(benchmark::State& state, bool whole) {
  muse::SAVE_WHOLE = whole;
  zrbench::with_peak_growth(state, SIZE, [] {}, [] {
    std::string data = g_world->run(g_client->download(g_path));
    benchmark::DoNotOptimize(data.data());
    return static_cast<long long>(data.size());
  });
  muse::SAVE_WHOLE = true;
}

void BM_DownloadSavedWhole(benchmark::State& state) { download(state, true); }
void BM_DownloadThroughSlices(benchmark::State& state) { download(state, false); }

void BM_ReadFromDisk(benchmark::State& state) { zrbench::read_whole_file(state, g_disk_copy, SIZE); }

// Where a slice's time goes, in two halves. The page's half: fetching one 2 MiB range and
// encoding it, the Base64 text measured in the page and not sent (its length comes back).
void BM_PageSliceWithoutReply(benchmark::State& state) {
  Json h = g_world->run(g_client->_js("window.__zr.rawOpen(" + Json(g_path).dump() + ")", 300));
  const std::string handle = std::to_string(h["id"].get<long long>());
  long long off = 0;
  for (auto _ : state) {
    Json n = g_world->run(g_client->session->evaluate(
        "window.__zr.rawSlice(" + handle + ", " + std::to_string(off) + ", 2097152).then(function (s) { return s.length; })", 60));
    if (!n.is_number_integer() || n.get<long long>() != 2796204) state.SkipWithError("wrong slice length");
    off = (off + 2097152) % (SIZE - 2097152);
  }
  g_world->run(g_client->_js("window.__zr.rawClose(" + handle + ")", 10));
  state.SetBytesProcessed(state.iterations() * 2097152);
}

// The browser's half: one slice's Base64 text (2.8 MB, already made and held by the page) sent
// back as the value of an evaluation, and read here.
void BM_ReplyOfOneSliceWithoutPageWork(benchmark::State& state) {
  Json made = g_world->run(g_client->session->evaluate(
      "var a = new Uint8Array(2097152); for (var i = 0; i < a.length; i++) a[i] = (i * 2654435761) >>> 24; "
      "new Promise(function (ok) { var r = new FileReader(); r.onload = function () { var u = String(r.result); "
      "window.__zrBenchSlice = u.slice(u.indexOf(',') + 1); ok(window.__zrBenchSlice.length); }; "
      "r.readAsDataURL(new Blob([a])); })",
      60));
  if (made != Json(2796204)) state.SkipWithError("the page could not make the slice");
  for (auto _ : state) {
    Json s = g_world->run(g_client->session->evaluate("window.__zrBenchSlice", 60));
    if (!s.is_string() || s.get_ref<const std::string&>().size() != 2796204) state.SkipWithError("wrong reply size");
  }
  state.SetBytesProcessed(state.iterations() * 2097152);
}

BENCHMARK(BM_DownloadSavedWhole)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_DownloadThroughSlices)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ReadFromDisk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PageSliceWithoutReply)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_ReplyOfOneSliceWithoutPageWork)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

}  // namespace

int main(int argc, char** argv) {
  zrbench::MuseBench world("zr_bench_muse");
  g_world = &world;
  muse::MuseClient client("bench", [](const std::string&) {});
  client.page_helper = [] { return zrstudio::bundle::engine_file("page_helper.js").value(); };
  g_client = &client;
  return world.run_benchmarks(
      argc, argv,
      [&] {
        g_path = world.run(world.make_result(client, "image", SIZE, 120));
        std::string data = world.run(client.download(g_path));
        g_disk_copy = world.dir() / "copy.bin";
        std::ofstream(g_disk_copy, std::ios::binary) << data;
      },
      [&] { world.run(client.close()); });
}
