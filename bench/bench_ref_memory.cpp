// Resident memory of the program through a batch of reference-heavy image prompts, the way a
// user runs one: the built program with --server over a fresh data folder and the settings it
// ships with, its accounts signed in to the loopback Muse stand-in, then 40 image prompts that
// each send the same three 1.9 MB PNG references ("shared"). Reported per batch, all of the
// program's own process (the account browsers are separate processes and not counted):
//   idle_before_MiB  resident memory just before the batch is created, the accounts ready;
//   peak_MiB         the highest resident memory during the batch (VmHWM, reset at its start);
//   idle_after_MiB   resident memory ten seconds after the last task ended, the runner idle.
// The argument is the number of accounts sending at once (each deals its own tasks).
//
// Needs Debian's chromium (through tests/support/chrome-shim), node and openssl, like the e2e
// tests:  build-rel/bench_ref_memory
// ZR_BENCH_HEAPTRACK=<file> also records the program's heap through the batch with heaptrack
// (attached to the running program once its accounts are ready; slower, figures not comparable).
#include "app_harness.h"
#include "program_bench_support.h"
#include "bench_support.h"
#include "muse_standin.h"
#include "zrstudio/base/async.h"
#include "zrstudio/bundle.h"
#include "zrstudio/engine/chrome.h"
#include "zrstudio/engine/muse.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <zlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace muse = zrstudio::engine::muse;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr int PROMPTS = 40;
constexpr int REFS = 3;
constexpr auto IDLE_WAIT = 10s;

ojson json_of(const zrtest::HttpReply& r) { return ojson::parse(r.body, nullptr, false); }

// A field of /proc/<pid>/status in KiB.
long status_kib(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return 0;
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
  auto be32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
  };
  be32(static_cast<std::uint32_t>(data.size()));
  const std::size_t at = out.size();
  out.append(type, 4);
  out += data;
  be32(static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(out.data() + at), static_cast<uInt>(out.size() - at))));
}

// A real RGB PNG of noise (it does not compress), about 1.9 MB.
std::string noise_png(unsigned seed) {
  constexpr std::uint32_t W = 800, H = 792;
  std::string raw;
  raw.reserve((W * 3 + 1) * H);
  std::mt19937 rng(seed);
  for (std::uint32_t y = 0; y < H; ++y) {
    raw.push_back('\0');
    for (std::uint32_t x = 0; x < W * 3; ++x) raw.push_back(static_cast<char>(rng() & 0xff));
  }
  std::string z(::compressBound(static_cast<uLong>(raw.size())), '\0');
  uLongf zlen = static_cast<uLongf>(z.size());
  ::compress2(reinterpret_cast<Bytef*>(z.data()), &zlen, reinterpret_cast<const Bytef*>(raw.data()),
              static_cast<uLong>(raw.size()), 1);
  z.resize(zlen);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  for (std::uint32_t v : {W, H})
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<char>((v >> s) & 0xff));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  put_chunk(png, "IHDR", ihdr);
  put_chunk(png, "IDAT", z);
  put_chunk(png, "IEND", "");
  return png;
}

// One program with `accounts` signed-in accounts, and the batch run through it.
class World {
 public:
  explicit World(int accounts) {
    home_ = app_.scratch() / "home";
    fs::create_directories(home_);
    standin_.ca().add_to_nssdb(home_);
    zrtest::point_outside_to_loopback(app_, standin_.host());
    const char* p = std::getenv("PATH");
    const std::string path = zrtest::chrome_shim_dir().string() + ":" + (p ? p : "");
    app_.env["HOME"] = home_.string();
    app_.env["PATH"] = path;
    // This process signs the account browsers in: the same HOME, PATH and Muse.
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("TARVO_MUSE_HOST", standin_.host().c_str(), 1);
    zrstudio::engine::chrome::set_profiles_root(app_.data() / "chrome");

    for (int i = 0; i < REFS; ++i) {
      refs_.push_back(app_.scratch() / ("ref" + std::to_string(i + 1) + ".png"));
      std::ofstream(refs_.back(), std::ios::binary) << noise_png(static_cast<unsigned>(i + 1));
    }

    app_.start({"--server"});
    if (!app_.wait_port(60s)) throw std::runtime_error("the program did not start: " + app_.err());
    for (int i = 0; i < accounts; ++i) add_account();
  }

  ~World() {
    app_.stop(20s);
    zrbench::kill_mentioning(app_.dir().string());
  }

  pid_t pid() const { return app_.pid(); }

  // Creates and runs the batch; returns once every task is done.
  void run_batch() {
    ojson project = json_of(zrtest::http(app_.port(), "POST", "/api/projects", R"({"name": "refs"})"));
    if (!project.is_object() || !project["id"].is_string()) throw std::runtime_error("no project: " + project.dump());
    ojson body = ojson::object();
    body["project_id"] = project["id"];
    body["kind"] = "image";
    body["ratio"] = "1:1";
    body["ref_mode"] = "shared";
    ojson prompts = ojson::array();
    for (int i = 0; i < PROMPTS; ++i) prompts.push_back("Sản phẩm trên bàn gỗ, góc chụp " + std::to_string(i + 1));
    body["prompts"] = prompts;
    ojson refs = ojson::array();
    for (const auto& r : refs_) refs.push_back(r.string());
    body["refs"] = refs;
    body["run"] = true;
    auto made = zrtest::http(app_.port(), "POST", "/api/tasks", body.dump());
    if (made.status != 200) throw std::runtime_error("creating the batch failed: " + made.body);

    const std::string list = "/api/tasks?project_id=" + project["id"].get<std::string>();
    const auto end = std::chrono::steady_clock::now() + 20min;
    while (std::chrono::steady_clock::now() < end) {
      ojson tasks = json_of(zrtest::http(app_.port(), "GET", list));
      int done = 0;
      if (tasks.is_object() && tasks["tasks"].is_array())
        for (const auto& t : tasks["tasks"]) {
          const std::string st = t.value("status", std::string());
          if (st == "done") ++done;
          if (st == "error") throw std::runtime_error("a task failed: " + t.value("message", std::string()));
        }
      if (done == PROMPTS) return;
      if (!app_.running()) throw std::runtime_error("the program ended: " + app_.err());
      std::this_thread::sleep_for(100ms);
    }
    throw std::runtime_error("the batch did not end");
  }

 private:
  void add_account() {
    zrbench::add_signed_in_account(app_, standin_, ctx_, signers_);
  }


  zrtest::MuseStandin standin_;
  zrtest::AppHarness app_;
  fs::path home_;
  std::vector<fs::path> refs_;
  boost::asio::io_context ctx_;
  std::vector<std::unique_ptr<muse::MuseClient>> signers_;
};

// heaptrack attached to `pid`; it writes its file once the program has ended.
pid_t attach_heaptrack(pid_t pid, const std::string& file) {
  const std::string p = std::to_string(pid);
  const pid_t tracker = ::fork();
  if (tracker == 0) {
    ::execlp("heaptrack", "heaptrack", "-o", file.c_str(), "-p", p.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(15s);  // gdb attaches and injects the recorder
  return tracker;
}

void BM_SharedRefsBatch(benchmark::State& state) {
  const int accounts = static_cast<int>(state.range(0));
  for (auto _ : state) {
    pid_t tracker = -1;
    try {
      World world(accounts);
      std::this_thread::sleep_for(2s);
      if (const char* out = std::getenv("ZR_BENCH_HEAPTRACK"))
        tracker = attach_heaptrack(world.pid(), std::string(out) + "." + std::to_string(accounts));
      const long before = status_kib(world.pid(), "VmRSS:");
      std::ofstream("/proc/" + std::to_string(world.pid()) + "/clear_refs") << "5";
      const auto t0 = std::chrono::steady_clock::now();
      world.run_batch();
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const long peak = status_kib(world.pid(), "VmHWM:");
      std::this_thread::sleep_for(IDLE_WAIT);
      const long after = status_kib(world.pid(), "VmRSS:");
      state.SetIterationTime(secs);
      state.counters["idle_before_MiB"] = before / 1024.0;
      state.counters["peak_MiB"] = peak / 1024.0;
      state.counters["idle_after_MiB"] = after / 1024.0;
      state.counters["after_minus_before_MiB"] = (after - before) / 1024.0;
      // ZR_BENCH_HOLD=<seconds>: the idle program stays up that long to be looked at.
      if (const char* hold = std::getenv("ZR_BENCH_HOLD")) {
        std::cerr << "program " << world.pid() << " held idle for " << hold << " s" << std::endl;
        std::this_thread::sleep_for(std::chrono::seconds(std::atoi(hold)));
      }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
    }
    if (tracker > 0) {
      int st = 0;
      ::waitpid(tracker, &st, 0);
    }
  }
}

BENCHMARK(BM_SharedRefsBatch)->Arg(1)->Arg(4)->ArgName("accounts")->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
