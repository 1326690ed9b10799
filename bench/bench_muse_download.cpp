// Download throughput of one 50 MiB Muse result through the page helper's slices (real
// Chromium against the loopback Muse stand-in), against reading the same bytes from disk, with
// the process's peak resident memory while it runs.
//
// Needs Debian's chromium (through tests/support/chrome-shim), node and openssl, like the e2e tests.
#include "zrstudio/engine/muse.h"

#include "bench_support.h"
#include "muse_standin.h"
#include "zrstudio/base/async.h"
#include "zrstudio/engine/chrome.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace muse = zrstudio::engine::muse;
using muse::Json;
using namespace std::chrono_literals;

namespace {

constexpr long long SIZE = 50LL * 1048576;

asio::io_context* g_ctx = nullptr;
muse::MuseClient* g_client = nullptr;
std::string g_path;
fs::path g_disk_copy;

template <class T>
T run(asio::awaitable<T> a) {
  return zrbench::run_on(*g_ctx, std::move(a), 300s);
}

using zrbench::reset_peak;
using zrbench::status_kib;

void BM_DownloadThroughSlices(benchmark::State& state) {
  for (auto _ : state) {
    reset_peak();
    const long before = status_kib("VmRSS:");
    std::string data = run(g_client->download(g_path));
    if (static_cast<long long>(data.size()) != SIZE) state.SkipWithError("wrong size");
    state.counters["peak_rss_growth_MiB"] = (status_kib("VmHWM:") - before) / 1024.0;
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(state.iterations() * SIZE);
}

void BM_ReadFromDisk(benchmark::State& state) { zrbench::read_whole_file(state, g_disk_copy, SIZE); }

// Where a slice's time goes, in two halves. The page's half: fetching one 2 MiB range and
// encoding it, the Base64 text measured in the page and not sent (its length comes back).
void BM_PageSliceWithoutReply(benchmark::State& state) {
  Json h = run(g_client->_js("window.__zr.rawOpen(" + Json(g_path).dump() + ")", 300));
  const std::string handle = std::to_string(h["id"].get<long long>());
  long long off = 0;
  for (auto _ : state) {
    Json n = run(g_client->session->evaluate(
        "window.__zr.rawSlice(" + handle + ", " + std::to_string(off) + ", 2097152).then(function (s) { return s.length; })", 60));
    if (!n.is_number_integer() || n.get<long long>() != 2796204) state.SkipWithError("wrong slice length");
    off = (off + 2097152) % (SIZE - 2097152);
  }
  run(g_client->_js("window.__zr.rawClose(" + handle + ")", 10));
  state.SetBytesProcessed(state.iterations() * 2097152);
}

// The browser's half: one slice's Base64 text (2.8 MB, already made and held by the page) sent
// back as the value of an evaluation, and read here.
void BM_ReplyOfOneSliceWithoutPageWork(benchmark::State& state) {
  Json made = run(g_client->session->evaluate(
      "var a = new Uint8Array(2097152); for (var i = 0; i < a.length; i++) a[i] = (i * 2654435761) >>> 24; "
      "new Promise(function (ok) { var r = new FileReader(); r.onload = function () { var u = String(r.result); "
      "window.__zrBenchSlice = u.slice(u.indexOf(',') + 1); ok(window.__zrBenchSlice.length); }; "
      "r.readAsDataURL(new Blob([a])); })",
      60));
  if (made != Json(2796204)) state.SkipWithError("the page could not make the slice");
  for (auto _ : state) {
    Json s = run(g_client->session->evaluate("window.__zrBenchSlice", 60));
    if (!s.is_string() || s.get_ref<const std::string&>().size() != 2796204) state.SkipWithError("wrong reply size");
  }
  state.SetBytesProcessed(state.iterations() * 2097152);
}

BENCHMARK(BM_DownloadThroughSlices)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ReadFromDisk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PageSliceWithoutReply)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_ReplyOfOneSliceWithoutPageWork)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/zr_bench_muse_XXXXXX";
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
    zrstudio::engine::chrome::set_profiles_root(tmp / "profiles");
    muse::READY_POLL = 0.5;
    muse::OPEN_SETTLE = 1;
    muse::POLL_PAUSE = 0.5;

    asio::io_context ctx;
    g_ctx = &ctx;
    {
      muse::MuseClient client("bench", [](const std::string&) {});
      g_client = &client;
      standin.queue("bench", Json::array({{{"files", Json::array({{{"kind", "image"}, {"width", 64}, {"height", 64},
                                                                    {"bytes", SIZE}}})}}}));
      try {
        run([&]() -> asio::awaitable<void> {
          co_await client.open();
          Json nav = Json::object();
          nav["url"] = standin.signin_url("bench");
          co_await client.session->send("Page.navigate", nav);
          co_await zrstudio::async::sleep_for(1s);
          co_await client.ensure_ready();
          auto thread = co_await client.submit("image", "bench", "1:1", {});
          auto files = co_await client.wait_result(thread, "image", 120);
          g_path = files.at(0)["path"].get<std::string>();
          std::string data = co_await client.download(g_path);
          g_disk_copy = tmp / "copy.bin";
          std::ofstream(g_disk_copy, std::ios::binary) << data;
        }());
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        rc = 0;
      } catch (const std::exception& e) {
        std::cerr << "set-up failed: " << e.what() << "\n";
      }
      try {
        run(client.close());
      } catch (...) {
      }
    }
  }
  // Browsers of this run carry the temporary folder on their command line.
  zrbench::kill_mentioning(tmp.string());
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return rc;
}
