// Joining 20 two-second clips: a join job against the same ffmpeg commands run from a
// shell script, measured in one run (wall time and peak memory of the process and its
// ffmpeg children, as ratios), and the audio/video drift at the end of the joined file.
//
// Each side runs in a forked copy of this program, so that the peak-memory figures of the
// two sides (getrusage of the children) do not mix.
#include "zrstudio/base/process.h"
#include "zrstudio/base/ffmpeg.h"
#include "zrstudio/merger.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

namespace fs = std::filesystem;
namespace mg = zrstudio::merger;
namespace pr = zrstudio::process;

namespace {

constexpr int kClips = 20;

struct Figures {
  double seconds = 0;
  long peak_kb = 0;  // the largest resident size among this side's processes
  int ok = 0;
};

std::string ffmpeg() {
  auto p = pr::which("ffmpeg");
  return p ? *p : "ffmpeg";
}

std::string sh_quote(const std::string& s) {
  std::string o = "'";
  for (char c : s) {
    if (c == '\'')
      o += "'\\''";
    else
      o += c;
  }
  return o + "'";
}

std::string sh_line(const std::vector<std::string>& cmd) {
  std::string l;
  for (auto& a : cmd) l += (l.empty() ? "" : " ") + sh_quote(a);
  return l;
}

// Runs fn in a forked copy of this program and returns its figures.
Figures measured(const std::function<bool()>& fn) {
  int p[2];
  if (::pipe(p) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    auto t0 = std::chrono::steady_clock::now();
    bool ok = fn();
    Figures f;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rusage self{}, kids{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &kids);
    f.peak_kb = std::max(self.ru_maxrss, kids.ru_maxrss);
    f.ok = ok ? 1 : 0;
    [[maybe_unused]] auto w = ::write(p[1], &f, sizeof f);
    ::_exit(0);
  }
  ::close(p[1]);
  Figures f;
  [[maybe_unused]] auto r = ::read(p[0], &f, sizeof f);
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  return f;
}

// Last timestamp (start + duration of the last packet) of each stream kind, in seconds.
double end_of(const fs::path& file, const char* kind) {
  auto r = pr::run({"ffprobe", "-v", "error", "-select_streams", kind, "-show_entries", "packet=pts_time,duration_time",
                    "-of", "csv=p=0", file.string()});
  double end = 0;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    try {
      end = std::max(end, std::stod(line.substr(0, comma)) + std::stod(line.substr(comma + 1)));
    } catch (...) {
    }
  }
  return end;
}

void BM_Join20Clips(benchmark::State& state) {
  char tmpl[] = "/tmp/zrbench_XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  zrstudio::ffmpeg::set_app_folders(dir.string(), dir.string());  // no bin/ffmpeg there: PATH's ffmpeg is used
  const std::string ff = ffmpeg();
  std::vector<std::string> clips;
  for (int i = 0; i < kClips; ++i) {
    fs::path c = dir / ("clip" + std::to_string(i) + ".mp4");
    std::vector<std::string> cmd = {ff, "-hide_banner", "-loglevel", "error", "-y"};
    if (i % 2 == 0)
      cmd.insert(cmd.end(), {"-f", "lavfi", "-i", "testsrc2=s=704x1248:r=30:d=2", "-f", "lavfi", "-i",
                             "sine=frequency=440:sample_rate=48000:duration=2", "-ac", "1", "-c:a", "aac"});
    else
      cmd.insert(cmd.end(), {"-f", "lavfi", "-i", "testsrc2=s=720x1280:r=30000/1001:d=2", "-an"});
    cmd.insert(cmd.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-shortest", c.string()});
    if (pr::run(cmd).exit_code != 0) {
      state.SkipWithError("could not make the clips");
      return;
    }
    clips.push_back(c.string());
  }

  // The same commands the job runs, as one shell script.
  fs::path sdir = dir / "script";
  fs::create_directories(sdir);
  std::string script = "set -e\n";
  std::vector<zrstudio::ffmpeg::ProbeInfo> infos;
  for (auto& c : clips) {
    infos.push_back(zrstudio::ffmpeg::probe(ff, c));
    script += sh_line({ff, "-hide_banner", "-i", c}) + " 2>/dev/null || true\n";
  }
  int W = *infos[0].w - *infos[0].w % 2, H = *infos[0].h - *infos[0].h % 2, F = mg::common_fps(infos[0].fps);
  std::vector<std::string> parts;
  for (int i = 0; i < kClips; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%04d.mp4", i);
    parts.push_back(name);
    script += sh_line(mg::norm_cmd(ff, clips[i], infos[i], W, H, F, (sdir / name).string())) + " >/dev/null 2>&1\n";
  }
  std::ofstream(sdir / "list.txt") << mg::list_text(parts);
  fs::path shell_out = dir / "shell.mp4";
  script += sh_line(mg::join_cmd(ff, (sdir / "list.txt").string(), shell_out.string())) + " >/dev/null 2>&1\n";
  std::ofstream(dir / "join.sh") << script;

  // Runs in the order job, shell, shell, job, so that a machine that gets busier or
  // quieter during the run does not favour one side.
  int round = 0;
  auto run_job = [&](const fs::path& out) {
    return measured([&] {
      std::promise<void> done;
      auto id = mg::start(clips, out.string(), [&](const mg::MergeJob&) { done.set_value(); });
      done.get_future().wait();
      return mg::JOBS.get(id)->state == "done";
    });
  };
  auto run_shell = [&] {
    fs::remove(shell_out);
    return measured([&] { return pr::run({"sh", (dir / "join.sh").string()}).exit_code == 0; });
  };
  for (auto _ : state) {
    fs::path out1 = dir / ("job" + std::to_string(round)) / "a.mp4";
    fs::path out2 = dir / ("job" + std::to_string(round)) / "b.mp4";
    ++round;
    Figures j1 = run_job(out1);
    Figures s1 = run_shell();
    Figures s2 = run_shell();
    Figures j2 = run_job(out2);
    if (!j1.ok || !j2.ok || !s1.ok || !s2.ok) {
      state.SkipWithError("a join failed");
      break;
    }
    double job_s = (j1.seconds + j2.seconds) / 2, shell_s = (s1.seconds + s2.seconds) / 2;
    long job_kb = std::max(j1.peak_kb, j2.peak_kb), shell_kb = std::max(s1.peak_kb, s2.peak_kb);
    state.SetIterationTime(job_s);
    double drift = std::abs(end_of(out1, "a") - end_of(out1, "v"));
    state.counters["job_s"] = job_s;
    state.counters["shell_s"] = shell_s;
    state.counters["time_ratio"] = job_s / shell_s;
    state.counters["job_peak_MB"] = job_kb / 1024.0;
    state.counters["shell_peak_MB"] = shell_kb / 1024.0;
    state.counters["mem_ratio"] = static_cast<double>(job_kb) / static_cast<double>(shell_kb);
    state.counters["av_drift_ms"] = drift * 1000.0;
    state.counters["joined_s"] = end_of(out1, "v");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

BENCHMARK(BM_Join20Clips)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
