// First-time result thumbnails of large pictures: the time to answer 200 requests for 4000x3000
// PNG files (as a result grid asks for them, several at once) and the process's peak resident
// memory while the server makes them; beside it, in the same run, ImageMagick's convert and
// vipsthumbnail making the same 200 thumbnails with six at a time (skipped when not installed).
#include <benchmark/benchmark.h>
#include <vips/vips8>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "http_test_client.h"
#include "zrstudio/api/app.h"
#include "zrstudio/api/media_routes.h"
#include "zrstudio/api/server.h"
#include "zrstudio/base/process.h"
#include "zrstudio/db.h"
#include "zrstudio/paths.h"

using namespace zrstudio;
namespace fs = std::filesystem;

namespace {

constexpr int FILES = 200;
constexpr int CLIENTS = 6;  // connections asking at once, like a page loading a grid

long status_kib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Fixture {
  api::App app;
  api::StopSignal stop;
  std::thread thread;
  uint16_t port = 0;
  fs::path out;

  Fixture() {
    std::random_device rd;
    fs::path base = fs::temp_directory_path() / ("zr_bench_thumbs_" + std::to_string(rd()));
    fs::create_directories(base);
    paths::init_for_tests(base);
    db::init(paths::DB_FILE());
    out = base / "out";
    fs::create_directories(out / "P");
    db::set_setting("output_dir", out.string());
    // One detailed 4000x3000 picture (a pattern the encoder cannot shrink to nothing), copied.
    VIPS_INIT("bench_thumbs");
    auto xy = vips::VImage::xyz(4000, 3000);
    auto img = (xy[0] * 7 + xy[1] * 3).bandjoin(xy[0] ^ xy[1]).bandjoin(xy[1] * 5) % 256;
    fs::path first = out / "P" / "0.png";
    img.cast(VIPS_FORMAT_UCHAR).pngsave(first.c_str(), vips::VImage::option()->set("compression", 1));
    for (int i = 1; i < FILES; ++i) fs::copy_file(first, out / "P" / (std::to_string(i) + ".png"));
    api::register_media(app);
    std::promise<uint16_t> got;
    auto fut = got.get_future();
    api::ServeOptions o;
    o.on_listening = [&got](uint16_t p) { got.set_value(p); };
    thread = std::thread([this, o] { api::serve(app, o, stop); });
    port = fut.get();
  }
  ~Fixture() {
    stop.request();
    thread.join();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_FirstTimeThumbnails(benchmark::State& state) {
  auto& fx = fixture();
  long peak_delta = 0, peak = 0;
  int failures = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& e : fs::directory_iterator(paths::THUMBS())) fs::remove(e.path());
    long base_rss = status_kib("VmRSS:");
    reset_peak();
    state.ResumeTiming();
    std::atomic<int> next{0}, bad{0};
    std::vector<std::thread> ts;
    for (int c = 0; c < CLIENTS; ++c)
      ts.emplace_back([&] {
        zrtest::HttpTestClient cl(fx.port);
        for (int i; (i = next++) < FILES;)
          if (cl.get("/thumb/P/" + std::to_string(i) + ".png?w=240").status != 200) ++bad;
      });
    for (auto& t : ts) t.join();
    state.PauseTiming();
    const long hwm = status_kib("VmHWM:");
    peak = std::max(peak, hwm);
    peak_delta = std::max(peak_delta, hwm - base_rss);
    failures += bad.load();
    state.ResumeTiming();
  }
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_delta) / 1024.0;
  // The whole process at its highest while the thumbnails were made (the server and its image
  // library; the benchmark's own share is the few megabytes of its client threads).
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["failed_requests"] = failures;
  state.counters["thumbs_per_s"] = benchmark::Counter(FILES, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FirstTimeThumbnails)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();

// The same 200 pictures through an outside tool, CLIENTS programs at a time.
void tool_bench(benchmark::State& state, const std::string& tool,
                std::vector<std::string> (*args)(const std::string& in, const std::string& out)) {
  auto& fx = fixture();
  if (!fs::exists(tool)) {
    state.SkipWithError((tool + " is not installed").c_str());
    return;
  }
  fs::path dest = fx.out / "tool";
  fs::create_directories(dest);
  int failures = 0;
  for (auto _ : state) {
    std::atomic<int> next{0}, bad{0};
    std::vector<std::thread> ts;
    for (int c = 0; c < CLIENTS; ++c)
      ts.emplace_back([&] {
        for (int i; (i = next++) < FILES;) {
          zrstudio::process::Options o;
          o.out = zrstudio::process::Output::discard;
          o.err = zrstudio::process::Output::discard;
          auto r = zrstudio::process::run(args((fx.out / "P" / (std::to_string(i) + ".png")).string(),
                                               (dest / (std::to_string(i) + ".jpg")).string()),
                                          o);
          if (r.exit_code != 0) ++bad;
        }
      });
    for (auto& t : ts) t.join();
    failures += bad.load();
  }
  state.counters["failed_files"] = failures;
  state.counters["thumbs_per_s"] = benchmark::Counter(FILES, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ConvertSameFiles(benchmark::State& state) {
  tool_bench(state, "/usr/bin/convert", [](const std::string& in, const std::string& out) {
    return std::vector<std::string>{"/usr/bin/convert", in, "-thumbnail", "240x480", "-quality", "82", out};
  });
}
void BM_VipsthumbnailSameFiles(benchmark::State& state) {
  tool_bench(state, "/usr/bin/vipsthumbnail", [](const std::string& in, const std::string& out) {
    return std::vector<std::string>{"/usr/bin/vipsthumbnail", in, "--size", "240x480", "-o", out + "[Q=82]"};
  });
}
BENCHMARK(BM_ConvertSameFiles)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_VipsthumbnailSameFiles)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
