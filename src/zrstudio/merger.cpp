#include "zrstudio/merger.h"
#include "zrstudio/base/hash.h"

#include "zrstudio/base/async.h"
#include "zrstudio/base/process.h"
#include "zrstudio/base/text.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

namespace zrstudio::merger {

namespace fs = std::filesystem;

namespace {

// ---- text scanning (no regular expressions on outside text) ----------------------

std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  std::size_t b = 0, e = s.size();
  while (b < e && ws(s[b])) ++b;
  while (e > b && ws(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string fixed3(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

std::string file_name(const std::string& p) { return fs::path(p).filename().string(); }

double now_s() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// ---- the job table ----------------------------------------------------------------

struct Table {
  std::mutex mu;
  std::map<std::string, MergeJob> jobs;
};

// Job threads belong to async::background(), which stops and joins them before main returns.
// Made before main, the table also outlives the group itself (made on first use), whose end
// joins the job threads of a process that exits without that stop (a test).
Table g_table;
Table& table() { return g_table; }

std::string new_id() {
  return hash::random_hex(10);
}

template <class F>
void update(const std::string& id, F&& f) {
  auto& t = table();
  std::lock_guard lk(t.mu);
  f(t.jobs.at(id));
}

// The finished video is moved into place without ever replacing a file that is already
// there (another join that picked the same name, or anything the user put there).
void move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  int e = errno;
  if (e != EINVAL && e != ENOSYS && e != ENOTSUP) throw std::system_error(e, std::generic_category(), to.string());
  if (::link(from.c_str(), to.c_str()) != 0) throw std::system_error(errno, std::generic_category(), to.string());
  ::unlink(from.c_str());
}

struct JobFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const char* const kBroken = " bị hỏng hoặc không đọc được — bỏ video này ra rồi ghép lại";
const char* const kClipFailed = ") bị hỏng, không ghép được — bỏ video này ra rồi ghép lại. Chi tiết: ";

// The text of a failure, read outside the handler that caught it.
std::string failure_text(std::exception_ptr e, const char* unknown) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return unknown;
}

void job_body(const std::string& id, const std::vector<std::string>& files, const std::string& out,
              const DoneFn& on_done, std::stop_token stop) {
  fs::path tmp;
  // The shut-down kills the ffmpeg that runs and every later one at its start.
  process::Cancel cancel;
  std::stop_callback on_stop(stop, [&cancel] { cancel.cancel(); });
  auto stopped = [&] {
    if (stop.stop_requested()) throw JobFailure(STOPPED_BY_EXIT);
  };
  std::exception_ptr failure;
  try {
    auto ff = ffmpeg::ffmpeg_path();
    if (!ff) throw JobFailure("Không tìm thấy ffmpeg (cần file bin/ffmpeg.exe cạnh app)");

    std::vector<ffmpeg::ProbeInfo> infos;
    infos.reserve(files.size());
    for (auto& f : files) infos.push_back(ffmpeg::probe(*ff, f, &cancel));
    stopped();

    for (std::size_t i = 0; i < files.size(); ++i)
      if (!infos[i].w || *infos[i].w == 0)
        throw JobFailure("Video \"" + file_name(files[i]) + "\"" + kBroken);

    double total = 0;
    for (auto& p : infos) total += p.dur;
    if (total == 0) total = 1;

    if (files.empty()) throw JobFailure("Chưa có video nào để ghép");
    int W = *infos[0].w, H = infos[0].h.value_or(0);
    if (W % 2) W -= 1;
    if (H % 2) H -= 1;
    int fps = common_fps(infos[0].fps);

    fs::path out_path(out);
    fs::path folder = out_path.parent_path();
    if (folder.empty()) folder = ".";
    fs::create_directories(folder);

    std::string templ = (folder / (std::string(TEMP_PREFIX) + "XXXXXX")).string();
    if (!::mkdtemp(templ.data())) throw std::system_error(errno, std::generic_category(), templ);
    tmp = templ;

    std::vector<std::string> parts;
    double done_dur = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "%04zu.mp4", i);
      fs::path dst = tmp / name;
      const double base = done_dur;
      auto [code, tail] = run_ff(
          norm_cmd(*ff, files[i], infos[i], W, H, fps, dst.string()),
          [&](double t) {
            int p = progress_at(base, t, total);
            // A new clip may report an early time below what the previous one reached;
            // the bar the user watches never goes back.
            update(id, [&](MergeJob& j) { j.progress = std::max(j.progress, p); });
          },
          &cancel);
      stopped();
      std::error_code ec;
      bool ok = code == 0 && fs::is_regular_file(dst, ec) && fs::file_size(dst, ec) >= 1000 && !ec;
      if (!ok)
        throw JobFailure("Video thứ " + std::to_string(i + 1) + " (\"" + file_name(files[i]) + "\"" + kClipFailed +
                         tail);
      parts.push_back(name);
      done_dur += infos[i].dur;
    }

    fs::path list = tmp / "list.txt";
    {
      std::ofstream lf(list, std::ios::binary);
      lf << list_text(parts);
      lf.close();
      if (!lf) throw std::system_error(errno ? errno : EIO, std::generic_category(), list.string());
    }

    // Written inside the job's own folder and moved into place only when complete.
    fs::path joined = tmp / "joined.mp4";
    auto [code, tail] = run_ff(join_cmd(*ff, list.string(), joined.string()), {}, &cancel);
    stopped();
    std::error_code ec;
    if (code != 0 || !fs::is_regular_file(joined, ec)) throw JobFailure("Nối video lỗi: " + tail);
    try {
      move_no_replace(joined, out_path);
    } catch (const std::system_error& e) {
      if (e.code().value() == EEXIST) throw JobFailure("Nối video lỗi: đã có file khác ở " + out);
      throw;
    }

    update(id, [&](MergeJob& j) {
      j.state = "done";
      j.progress = 100;
      j.duration = total;
    });
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    std::string msg = failure_text(failure, "Lỗi không rõ");
    update(id, [&](MergeJob& j) {
      j.state = "error";
      j.error = std::move(msg);
    });
  }
  // Only what the job wrote is removed: its folder (parts, list, unfinished output).
  if (!tmp.empty()) {
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }
  MergeJob snapshot;
  update(id, [&](MergeJob& j) {
    j.ended = now_s();
    snapshot = j;
  });
  std::exception_ptr save_failure;
  try {
    if (on_done) on_done(snapshot);
  } catch (...) {
    save_failure = std::current_exception();
  }
  if (save_failure) {
    std::string msg = std::string("Lưu kết quả lỗi: ") + failure_text(save_failure, "lỗi không rõ");
    update(id, [&](MergeJob& j) {
      j.state = "error";
      j.error = std::move(msg);
    });
  }
  update(id, [](MergeJob& j) { j.recorded = true; });
}

}  // namespace

// ---- job records ------------------------------------------------------------------

nlohmann::ordered_json MergeJob::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  // Until the job has recorded its outcome it is still running for whoever follows it: the joined
  // video is not among the results yet, and a failing record still turns it into an error.
  j["state"] = recorded ? state : std::string("running");
  j["progress"] = progress;
  j["out"] = out;
  j["error"] = error;
  j["n"] = n;
  j["started"] = started;
  if (duration) j["duration"] = *duration;
  if (ended) j["ended"] = *ended;
  return j;
}

const Jobs JOBS{};

std::optional<MergeJob> Jobs::get(const std::string& id) const {
  auto& t = table();
  std::lock_guard lk(t.mu);
  auto it = t.jobs.find(id);
  if (it == t.jobs.end()) return std::nullopt;
  return it->second;
}

std::vector<MergeJob> Jobs::all() const {
  auto& t = table();
  std::lock_guard lk(t.mu);
  std::vector<MergeJob> v;
  for (auto& [k, j] : t.jobs) v.push_back(j);
  return v;
}

std::size_t Jobs::size() const {
  auto& t = table();
  std::lock_guard lk(t.mu);
  return t.jobs.size();
}

std::size_t sweep_leftovers(const fs::path& output_root) {
  const std::string prefix = TEMP_PREFIX;
  auto made_by_a_job = [&prefix](const std::string& name) {
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
    for (std::size_t i = prefix.size(); i < name.size(); ++i)
      if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
  };
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator projects(output_root, ec), end; !ec && projects != end; projects.increment(ec)) {
    std::error_code e2;
    // A link to another folder is not a project folder of this program.
    if (projects->is_symlink(e2) || !projects->is_directory(e2)) continue;
    std::vector<fs::path> found;
    for (fs::directory_iterator it(projects->path(), e2); !e2 && it != end; it.increment(e2)) {
      std::error_code e3;
      if (made_by_a_job(it->path().filename().string()) && !it->is_symlink(e3) && it->is_directory(e3))
        found.push_back(it->path());
    }
    for (const auto& dir : found) {
      std::error_code e3;
      if (fs::remove_all(dir, e3) != static_cast<std::uintmax_t>(-1) && !e3) ++removed;
    }
  }
  return removed;
}

std::string start(const std::vector<std::string>& files, const std::string& out, DoneFn on_done) {
  MergeJob j;
  j.state = "running";
  j.progress = 0;
  j.out = out;
  j.n = static_cast<int>(files.size());
  j.started = now_s();
  {
    auto& t = table();
    std::lock_guard lk(t.mu);
    do {
      j.id = new_id();
    } while (t.jobs.count(j.id));
    t.jobs.emplace(j.id, j);
  }
  std::string id = j.id;
  try {
    async::background().start("a join job", [id, files, out, on_done = std::move(on_done)](std::stop_token stop) {
      job_body(id, files, out, on_done, stop);
    });
  } catch (const std::exception& e) {
    std::string msg = e.what();
    update(id, [&](MergeJob& r) {
      r.state = "error";
      r.error = msg;
      r.ended = now_s();
      r.recorded = true;
    });
    throw;
  }
  return id;
}

// ---- commands ---------------------------------------------------------------------

Command norm_cmd(const std::string& ff, const std::string& src, const ffmpeg::ProbeInfo& inf, int W, int H, int fps,
                 const std::string& dst) {
  const std::string w = std::to_string(W), h = std::to_string(H), f = std::to_string(fps);
  // The clips may be files from Muse: whatever they contain, only local files are read.
  Command c = {ff,       "-hide_banner",       "-y",       "-threads",  "2",  "-err_detect", "ignore_err",
               "-fflags", "+discardcorrupt", "-protocol_whitelist", "file,pipe", "-i", src};
  if (!inf.audio) {
    c.insert(c.end(), {"-f", "lavfi"});
    // With the length unknown a -t would cut the clip to a tenth of a second (the
    // output ends with its shortest stream); without it the silence lasts as long as
    // the picture.
    if (inf.dur > 0) c.insert(c.end(), {"-t", fixed3(std::max(0.1, inf.dur))});
    c.insert(c.end(), {"-i", "anullsrc=r=44100:cl=stereo"});
  }
  c.insert(c.end(), {"-map", "0:v:0", "-map", inf.audio ? "0:a:0" : "1:a:0"});
  c.insert(c.end(), {"-vf", "scale=" + w + ":" + h + ":force_original_aspect_ratio=decrease,pad=" + w + ":" + h +
                                ":(ow-iw)/2:(oh-ih)/2:color=black,setsar=1,fps=" + f + ",format=yuv420p"});
  c.insert(c.end(), {"-af", "aresample=44100,aformat=sample_rates=44100:channel_layouts=stereo"});
  c.insert(c.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "19", "-r", f, "-video_track_timescale",
                     "90000"});
  c.insert(c.end(), {"-c:a", "aac", "-b:a", "160k", "-ar", "44100", "-ac", "2"});
  c.insert(c.end(), {"-shortest", "-progress", "pipe:1", "-nostats"});
  c.push_back(dst);
  return c;
}

Command join_cmd(const std::string& ff, const std::string& list_file, const std::string& out) {
  return {ff,   "-hide_banner", "-y",        "-f",         "concat", "-safe",    "0",        "-i", list_file,
          "-c", "copy",         "-movflags", "+faststart", "-progress", "pipe:1", "-nostats", out};
}

std::string list_text(const std::vector<std::string>& part_names) {
  std::string s;
  for (auto& n : part_names) s += "file '" + n + "'\n";
  return s;
}

int common_fps(std::optional<double> fps) {
  double f = (!fps || *fps == 0) ? 24.0 : *fps;
  f = std::min(60.0, std::max(12.0, f));
  return static_cast<int>(std::nearbyint(f));  // the default rounding mode sends halves to even
}

int progress_at(double done_dur, double t, double total) {
  double v = std::floor((done_dur + t) / total * 95);
  return v < 0 ? 0 : v > 95 ? 95 : static_cast<int>(v);
}

std::optional<double> parse_out_time(std::string_view line) {
  const std::string_view key = "out_time_ms=";
  if (line.substr(0, key.size()) != key) return std::nullopt;
  std::string_view v = line.substr(key.size());
  auto eq = v.find('=');
  if (eq != std::string_view::npos) v = v.substr(0, eq);
  std::string t = trim(v);
  std::size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  auto n = text::ascii_digits_value(std::string_view(t).substr(i));
  if (!n) return std::nullopt;
  double us = static_cast<double>(*n);
  return (neg ? -us : us) / 1000000.0;
}

std::string error_tail(const std::vector<std::string>& lines) {
  std::size_t from = lines.size() > 3 ? lines.size() - 3 : 0;
  std::string s;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) s += ' ';
    s += trim(lines[i]);
  }
  // The last 300 characters (code points, not bytes).
  std::size_t count = 0, cut = s.size();
  for (std::size_t k = s.size(); k > 0; --k) {
    unsigned char c = static_cast<unsigned char>(s[k - 1]);
    if ((c & 0xC0) != 0x80) {
      if (count == 300) break;
      ++count;
      cut = k - 1;
    }
  }
  return count < 300 ? s : s.substr(cut);
}

std::pair<int, std::string> run_ff(const Command& cmd, const std::function<void(double)>& on_time,
                                   process::Cancel* cancel) {
  constexpr std::size_t kKeep = 15;
  std::deque<std::string> kept;
  auto r = process::run_lines(cmd, [&](process::Stream s, std::string_view line) {
    if (s == process::Stream::out) {
      if (on_time)
        if (auto t = parse_out_time(line)) on_time(*t);
      return;
    }
    kept.push_back(text::repair_utf8(line));
    if (kept.size() > kKeep) kept.pop_front();
  }, {}, cancel);
  return {r.exit_code, error_tail(std::vector<std::string>(kept.begin(), kept.end()))};
}

}  // namespace zrstudio::merger
