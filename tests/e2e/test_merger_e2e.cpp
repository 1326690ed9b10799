// Join jobs against the real ffmpeg (clips made at test time from lavfi sources) and
// against a recording stand-in ffmpeg placed where the lookup finds it first.
#include "time_limits.h"
#include "zrstudio/base/process.h"
#include "zrstudio/base/ffmpeg.h"
#include "zrstudio/merger.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
namespace mg = zrstudio::merger;
namespace pr = zrstudio::process;
using namespace std::chrono_literals;

namespace {

// Owns a fresh folder for its lifetime. mkdtemp writes the final name over the X's, hence the
// mutable string; the destructor passes an error code so that a failed removal does not throw.
struct TempDir {
  fs::path p;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "zrjoin_XXXXXX").string();
    p = mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(p, ec);
  }
};

// A file that cannot be opened reads as an empty string, so a log that was never written looks
// like one without commands.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Looks for leftovers of the job's working folder directly inside dir. A missing folder counts as
// clean, which must be tested first because the iterator would throw on it.
bool has_temp_folder(const fs::path& dir) {
  if (!fs::exists(dir)) return false;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("tarvo_ghep_", 0) == 0) return true;
  return false;
}

// Runs a job to its end (on_done included) and returns the final record, with every
// progress value seen while it ran.
struct Outcome {
  mg::MergeJob job;
  std::vector<int> seen;
  int done_calls = 0;
  std::optional<double> ended_at_callback;
  // Starts as true, so a check for false passes only if the callback really ran and saw the job
  // not yet recorded.
  bool recorded_at_callback = true;
};

// Starts a job and blocks until its outcome is recorded, sampling the progress meanwhile. What the
// callback touches is held by shared pointers and captured by value, because the job's thread may
// still be using it when this function moves on.
Outcome join(const std::vector<std::string>& files, const std::string& out,
             std::function<void(const mg::MergeJob&)> extra = {}) {
  auto done = std::make_shared<std::promise<void>>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto ended = std::make_shared<std::optional<double>>();
  auto threw = std::make_shared<std::atomic<bool>>(false);
  auto recorded = std::make_shared<std::atomic<bool>>(true);
  auto id = mg::start(files, out, [=](const mg::MergeJob& j) {
    ++*calls;
    *ended = j.ended;
    *recorded = j.recorded;
    // Signals from a destructor so that the waiting side wakes whether extra returns or throws. On
    // a throw the flag is set before the stack unwinds to here, so the waiter sees it as soon as
    // it wakes.
    struct Signal {
      std::shared_ptr<std::promise<void>> p;
      ~Signal() { p->set_value(); }
    } sig{done};
    if (extra) {
      try {
        extra(j);
      } catch (...) {
        *threw = true;
        // Passed on so that the job itself meets the failure and records it.
        throw;
      }
    }
  });
  Outcome o;
  auto fut = done->get_future();
  // The 2 ms wait is also the sampling interval, so a quick job may leave few samples or none.
  while (fut.wait_for(2ms) != std::future_status::ready) {
    auto j = mg::JOBS.get(id);
    // Samples from the running state alone are kept, so the 100 of a finished job is not measured
    // against the limit of 95.
    if (j && j->state == "running") o.seen.push_back(j->progress);
  }
  o.job = *mg::JOBS.get(id);
  // A callback that throws is signalled while its exception is on its way to the job, which
  // records the failure a moment later: wait for that record, not for the signal alone.
  for (int i = 0; *threw && o.job.state == "done" && i < 2500; ++i) {
    // Up to 2500 rounds of 2 ms, about five seconds; after that the record is returned as it
    // stands and the caller's checks fail.
    std::this_thread::sleep_for(2ms);
    o.job = *mg::JOBS.get(id);
  }
  // Recorded last of all, after the callback.
  for (int i = 0; !o.job.recorded && i < 2500; ++i) {
    std::this_thread::sleep_for(2ms);
    o.job = *mg::JOBS.get(id);
  }
  // Read after the waits above, so a second call made before the job was recorded would be counted
  // too.
  o.done_calls = calls->load();
  o.ended_at_callback = *ended;
  o.recorded_at_callback = *recorded;
  return o;
}

std::string ffmpeg_bin() {
  auto p = pr::which("ffmpeg");
  return p ? *p : "ffmpeg";
}

// ffmpeg applies options to the file that follows them. The output path therefore goes last, and
// the encoding options at the end of args act on it.
void make_clip(const std::vector<std::string>& args, const fs::path& out) {
  std::vector<std::string> cmd = {ffmpeg_bin(), "-hide_banner", "-loglevel", "error", "-y"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  cmd.push_back(out.string());
  auto r = pr::run(cmd);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Asks for just the fields the tests compare. ffprobe's JSON gives the sample rate as text and
// width, height and channels as numbers, which is why the checks differ in type.
nlohmann::json ffprobe(const fs::path& p) {
  auto r = pr::run({"ffprobe", "-v", "error", "-show_entries",
                    "stream=codec_type,codec_name,width,height,avg_frame_rate,sample_rate,channels:format=duration",
                    "-of", "json", p.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return nlohmann::json::parse(r.out);
}

// Frames per second over the whole stream ("num/den"). The joined file's parts meet with
// small timestamp steps, so the nominal rate guess of a prober is not meaningful there.
double avg_rate(const nlohmann::json& s) {
  // "30000/1001", for example, becomes 29.97.
  std::string r = s["avg_frame_rate"];
  auto slash = r.find('/');
  return std::stod(r.substr(0, slash)) / std::stod(r.substr(slash + 1));
}

// The clips of the main join, made once for the whole program.
class RealFfmpeg : public ::testing::Test {
 protected:
  // Shared by the tests of the suite and treated as read-only; files that a test makes for itself
  // go into work, which is new for each one.
  static inline TempDir* clips = nullptr;
  static void SetUpTestSuite() {
    clips = new TempDir;
    auto d = clips->p;
    // 704x1248, 30 fps, mono 48 kHz sound.
    make_clip({"-f", "lavfi", "-i", "testsrc2=s=704x1248:r=30:d=1.5", "-f", "lavfi", "-i",
               "sine=frequency=440:sample_rate=48000:duration=1.5", "-c:v", "libx264", "-preset", "ultrafast",
               "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "1", "-shortest"},
              d / "a_704.mp4");
    // 720x1280, 29.97 fps, no sound.
    make_clip({"-f", "lavfi", "-i", "testsrc2=s=720x1280:r=30000/1001:d=1.2", "-c:v", "libx264", "-preset",
               "ultrafast", "-pix_fmt", "yuv420p", "-an"},
              d / "b_720.mp4");
    // 1280x720, 25 fps, 5.1 sound.
    make_clip({"-f", "lavfi", "-i", "smptebars=s=1280x720:r=25:d=1", "-f", "lavfi", "-i",
               "anullsrc=r=48000:cl=5.1", "-t", "1", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
               "yuv420p", "-c:a", "aac"},
              d / "c_1280.mp4");
    // 721x1281 in 4:4:4, an odd size.
    make_clip({"-f", "lavfi", "-i", "testsrc=s=721x1281:r=30:d=1", "-c:v", "libx264", "-preset", "ultrafast",
               "-pix_fmt", "yuv444p", "-an"},
              d / "d_odd.mp4");
  }
  static void TearDownTestSuite() {
    delete clips;
    clips = nullptr;
  }
  void SetUp() override {
    // Nothing in the application's own folders: the lookup goes on to PATH.
    zrstudio::ffmpeg::set_app_folders(work.p.string(), work.p.string());
  }
  TempDir work;
};

}  // namespace

TEST_F(RealFfmpeg, ClipsOfEveryKindJoinIntoOneFormat) {
  auto d = clips->p;
  std::vector<std::string> files = {(d / "a_704.mp4").string(), (d / "b_720.mp4").string(),
                                    (d / "c_1280.mp4").string(), (d / "d_odd.mp4").string()};
  double sum = 0;
  // Roughly 1.5 + 1.2 + 1 + 1 = 4.7 s, but taken from the probe because encoded lengths can differ
  // slightly from the requested ones. The job must report this very sum, hence the tolerance of
  // 1e-9; the finished file is allowed 0.2 s.
  for (auto& f : files) sum += zrstudio::ffmpeg::probe(ffmpeg_bin(), f).dur;
  // The folder does not exist yet, and the path holds spaces and accents.
  auto out = work.p / "out folder" / "phim ghép.mp4";
  auto o = join(files, out.string());

  ASSERT_EQ(o.job.state, "done") << o.job.error;
  EXPECT_EQ(o.job.progress, 100);
  ASSERT_TRUE(o.job.duration);
  EXPECT_NEAR(*o.job.duration, sum, 1e-9);
  EXPECT_EQ(o.job.n, 4);
  EXPECT_EQ(o.job.out, out.string());
  EXPECT_EQ(o.done_calls, 1);
  EXPECT_TRUE(o.ended_at_callback);
  EXPECT_FALSE(o.recorded_at_callback);
  EXPECT_TRUE(o.job.recorded);

  // Progress only rises and stays at most 95 while running.
  for (std::size_t i = 0; i < o.seen.size(); ++i) {
    EXPECT_LE(o.seen[i], 95);
    if (i) {
      EXPECT_GE(o.seen[i], o.seen[i - 1]);
    }
  }

  auto info = ffprobe(out);
  int videos = 0, audios = 0;
  for (auto& s : info["streams"]) {
    if (s["codec_type"] == "video") {
      ++videos;
      EXPECT_EQ(s["codec_name"], "h264");
      // Size and rate are those of the first clip, a_704.mp4, although the others are larger,
      // landscape or odd-sized.
      EXPECT_EQ(s["width"], 704);
      EXPECT_EQ(s["height"], 1248);
      EXPECT_NEAR(avg_rate(s), 30.0, 0.5);
    } else if (s["codec_type"] == "audio") {
      ++audios;
      EXPECT_EQ(s["codec_name"], "aac");
      EXPECT_EQ(s["sample_rate"], "44100");
      EXPECT_EQ(s["channels"], 2);
    }
  }
  EXPECT_EQ(videos, 1);
  // One sound track for the whole film, even though two of the four clips have none.
  EXPECT_EQ(audios, 1);
  EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), sum, 0.2);
  EXPECT_FALSE(has_temp_folder(out.parent_path()));
}

TEST_F(RealFfmpeg, FirstClipDecidesSizeAndClampedRate) {
  auto d = work.p;
  make_clip({"-f", "lavfi", "-i", "testsrc2=s=160x288:r=75:d=1", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
             "yuv420p", "-an"},
            d / "fast.mp4");
  make_clip({"-f", "lavfi", "-i", "testsrc2=s=160x288:r=5:d=1", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
             "yuv420p", "-an"},
            d / "slow.mp4");
  struct Case {
    std::vector<std::string> files;
    int w, h;
    double rate;
  };
  // An odd 721x1281 is brought down to the even 720x1280. The first clip's rate is held between 12
  // and 60: 75 fps becomes 60 and 5 fps becomes 12.
  std::vector<Case> cases = {
      {{(clips->p / "d_odd.mp4").string(), (d / "slow.mp4").string()}, 720, 1280, 30.0},
      {{(d / "fast.mp4").string(), (d / "slow.mp4").string()}, 160, 288, 60.0},
      {{(d / "slow.mp4").string(), (d / "fast.mp4").string()}, 160, 288, 12.0},
  };
  // The three jobs run at the same time, each on its own thread.
  std::vector<std::future<Outcome>> runs;
  // i is captured by value because the loop changes it while the threads start. The futures are
  // declared after cases and destroyed before it, and each waits for its thread, so a failed
  // assertion does not pull the data away from a running job.
  for (std::size_t i = 0; i < cases.size(); ++i)
    runs.push_back(std::async(std::launch::async, [&, i] {
      return join(cases[i].files, (d / ("out" + std::to_string(i) + ".mp4")).string());
    }));
  std::set<std::string> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto o = runs[i].get();
    ids.insert(o.job.id);
    ASSERT_EQ(o.job.state, "done") << o.job.error;
    auto info = ffprobe(d / ("out" + std::to_string(i) + ".mp4"));
    for (auto& s : info["streams"]) {
      if (s["codec_type"] != "video") continue;
      EXPECT_EQ(s["width"], cases[i].w);
      EXPECT_EQ(s["height"], cases[i].h);
      // Two percent of the rate: 0.24 at 12 fps and 1.2 at 60 fps.
      EXPECT_NEAR(avg_rate(s), cases[i].rate, cases[i].rate * 0.02);
    }
  }
  // Jobs started at the same moment get different ids, and finished jobs can still be looked up.
  EXPECT_EQ(ids.size(), 3u);
  for (auto& id : ids) EXPECT_TRUE(mg::JOBS.get(id));
}

TEST_F(RealFfmpeg, UnreadableClipIsNamedBeforeAnythingIsEncoded) {
  auto txt = work.p / "ghi chú.mp4";
  std::ofstream(txt) << "this is only text\n";
  auto out = work.p / "new" / "out.mp4";
  // The text file is in the middle, so a readable first clip alone must not set the encoding
  // going.
  auto o = join({(clips->p / "a_704.mp4").string(), txt.string(), (clips->p / "b_720.mp4").string()}, out.string());
  EXPECT_EQ(o.job.state, "error");
  EXPECT_EQ(o.job.error, "Video \"ghi chú.mp4\" bị hỏng hoặc không đọc được — bỏ video này ra rồi ghép lại");
  EXPECT_EQ(o.job.progress, 0);
  EXPECT_FALSE(o.job.duration);
  EXPECT_TRUE(o.job.ended);
  EXPECT_FALSE(fs::exists(out.parent_path()));  // nothing was created
}

TEST_F(RealFfmpeg, TruncatedClipThatCannotBeReencodedGivesItsPositionAndTheTail) {
  // Index at the front, picture data cut away: the listing still shows a frame size.
  make_clip({"-f", "lavfi", "-i", "testsrc2=s=320x240:r=30:d=2", "-c:v", "libx264", "-preset", "ultrafast",
             "-pix_fmt", "yuv420p", "-an", "-movflags", "+faststart"},
            work.p / "full.mp4");
  std::string data = read_file(work.p / "full.mp4");
  auto mdat = data.find("mdat");
  ASSERT_NE(mdat, std::string::npos);
  // The offset counts from the letters "mdat", so those four bytes and 204 bytes of data remain.
  // The temporary stream is closed at the end of the statement, before the file is probed.
  std::ofstream(work.p / "cụt.mp4", std::ios::binary) << data.substr(0, mdat + 8 + 200);
  // Confirms that the probe still finds a width, so the failure below comes from encoding the
  // clip.
  ASSERT_TRUE(zrstudio::ffmpeg::probe(ffmpeg_bin(), (work.p / "cụt.mp4").string()).w);

  auto out = work.p / "o" / "out.mp4";
  auto o = join({(clips->p / "a_704.mp4").string(), (work.p / "cụt.mp4").string()}, out.string());
  EXPECT_EQ(o.job.state, "error");
  const std::string head =
      "Video thứ 2 (\"cụt.mp4\") bị hỏng, không ghép được — bỏ video này ra rồi ghép lại. Chi tiết: ";
  ASSERT_EQ(o.job.error.substr(0, head.size()), head) << o.job.error;
  std::string tail = o.job.error.substr(head.size());
  EXPECT_FALSE(tail.empty());
  // The limit is 300 characters, and a character takes up to four bytes in UTF-8.
  EXPECT_LE(tail.size(), 300u * 4);
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(has_temp_folder(out.parent_path()));
  // Unlike with an unreadable clip, the probes passed and work had begun, so the output folder was
  // created.
  EXPECT_TRUE(fs::exists(out.parent_path()));
}

// ---------------------------------------------------------------------------------
// A stand-in ffmpeg in the application's bin folder: it records every command line,
// answers probes from the clip's name and writes the outputs it is asked for.

namespace {

// Five arguments mean a probe, answered by clip name; silent_na must be matched before silent,
// which would catch it too. For a join, the list file is copied next to the script. A clip named
// short yields four bytes and exit code 0, so the size has to give it away. Part 0000 reports 3 s,
// more than its probed 2 s. Part 0001 pauses if a .hold file exists: it prints time 0, creates
// .waiting and loops until .release appears. Other outputs are 2000 zero bytes.
const char* kFakeFfmpeg = R"SH(#!/bin/sh
log="$0.log"
{ echo "CMD $#"; for a in "$@"; do printf '%s\n' "$a"; done; } >> "$log"
last=""
for a in "$@"; do last="$a"; done
if [ $# -eq 5 ]; then
  case "$last" in
    *bad*) echo "$last: Invalid data found when processing input" >&2 ;;
    *silent_na*) printf '  Duration: N/A, bitrate: N/A\n  Stream #0:0: Video: h264, yuv420p, 704x1248, 30 fps\n' >&2 ;;
    *silent*) printf '  Duration: 00:00:02.00, start: 0\n  Stream #0:0: Video: h264, yuv420p, 704x1248, 30 fps\n' >&2 ;;
    *) printf '  Duration: 00:00:02.00, start: 0\n  Stream #0:0: Video: h264, yuv420p, 704x1248, 30 fps\n  Stream #0:1: Audio: aac, 48000 Hz, mono\n' >&2 ;;
  esac
  exit 1
fi
if [ "$4" = concat ]; then cp "$8" "$0.list"; fi
src=""
prev=""
for a in "$@"; do if [ "$prev" = "-i" ] && [ -z "$src" ]; then src="$a"; fi; prev="$a"; done
case "$src" in
  *short*) for i in 1 2 3 4 5; do echo "  err$i  " >&2; done; printf 'tiny' > "$last"; exit 0 ;;
esac
case "$last" in
  *0000.mp4) echo out_time_ms=N/A; echo out_time_ms=3000000 ;;
  *0001.mp4) if [ -e "$0.hold" ]; then
               echo out_time_ms=0; touch "$0.waiting"
               while [ ! -e "$0.release" ]; do sleep 0.01; done
             fi
             echo out_time_ms=1000000 ;;
esac
head -c 2000 /dev/zero > "$last"
echo "done" >&2
exit 0
)SH";

class FakeFfmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app.p / "bin");
    ff = app.p / "bin" / "ffmpeg";
    // The stream is closed at the end of this statement; the script must be fully written before
    // it is made executable and run.
    std::ofstream(ff) << kFakeFfmpeg;
    fs::permissions(ff, fs::perms(0755));
    zrstudio::ffmpeg::set_app_folders(app.p.string(), app.p.string());
  }
  // Item counts of the recorded command lines, program included.
  std::vector<std::size_t> counts() {
    std::vector<std::size_t> v;
    std::istringstream in(read_file(ff.string() + ".log"));
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("CMD ", 0) == 0) v.push_back(std::stoul(line.substr(4)) + 1);
    return v;
  }
  std::string clip(const std::string& name) {
    auto p = app.p / "clips" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p.string();
  }
  TempDir app;
  fs::path ff;
};

}  // namespace

TEST_F(FakeFfmpeg, CommandLinesProgressAndListFile) {
  // Has to exist before the job starts, or the second part would run through without pausing.
  std::ofstream(ff.string() + ".hold") << "";
  auto files = std::vector<std::string>{clip("a.mp4"), clip("silent.mp4"), clip("silent_na.mp4")};
  auto out = app.p / "out" / "film.mp4";
  auto done = std::make_shared<std::promise<void>>();
  // The promise is shared with the callback, which may run after a failed assertion has already
  // ended the test.
  auto id = mg::start(files, out.string(), [done](const mg::MergeJob&) { done->set_value(); });
  EXPECT_EQ(id.size(), 10u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The second clip has started and reported an output time below what the first one
  // reached: the progress must not fall back (71 after 3 s of 4 s, not 47).
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(ff.string() + ".waiting") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fs::exists(ff.string() + ".waiting"));
  std::this_thread::sleep_for(50ms);  // let the job take in the line printed before the marker
  auto mid = mg::JOBS.get(id);
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->state, "running");
  // The clips last 2 + 2 s, and the one of unknown length adds nothing. At 95 for the whole, 3 of
  // 4 s gives 71.25, cut to 71; the second clip's own report of 0 would mean 2 of 4 s, or 47.5.
  EXPECT_EQ(mid->progress, 71);
  // Lets the script leave its loop; without it the job would not end and the wait below would time
  // out.
  std::ofstream(ff.string() + ".release") << "";
  ASSERT_EQ(done->get_future().wait_for(30s), std::future_status::ready);

  auto j = *mg::JOBS.get(id);
  EXPECT_EQ(j.state, "done") << j.error;
  EXPECT_EQ(j.progress, 100);
  EXPECT_EQ(j.duration, 4.0);
  // Three probes, then one command per clip (sound; silent with a length; silent with an
  // unknown length), then the join.
  EXPECT_EQ(counts(), (std::vector<std::size_t>{6, 6, 6, 44, 50, 48, 17}));
  // The parts are named by position and relative to the list, so the user's own file names do not
  // reach it.
  EXPECT_EQ(read_file(ff.string() + ".list"), "file '0000.mp4'\nfile '0001.mp4'\nfile '0002.mp4'\n");
  EXPECT_EQ(fs::file_size(out), 2000u);
  EXPECT_FALSE(has_temp_folder(out.parent_path()));
}

TEST_F(FakeFfmpeg, ProbesEverythingFirstAndStopsAtTheUnreadableClip) {
  auto out = app.p / "out" / "x.mp4";
  auto o = join({clip("a.mp4"), clip("bad.mp4"), clip("silent.mp4")}, out.string());
  EXPECT_EQ(o.job.error, "Video \"bad.mp4\" bị hỏng hoặc không đọc được — bỏ video này ra rồi ghép lại");
  // All three clips are probed although the second is already unreadable, and no encoding command
  // follows.
  EXPECT_EQ(counts(), (std::vector<std::size_t>{6, 6, 6}));
  EXPECT_FALSE(fs::exists(out.parent_path()));
}

TEST_F(FakeFfmpeg, ShortPartFailsWithTailAndAFileThatStoodThereSurvives) {
  auto out = app.p / "out" / "x.mp4";
  fs::create_directories(out.parent_path());
  // The second part fails before the join step, so the file already at the output path must come
  // through untouched.
  std::ofstream(out) << "the user's own file";
  auto o = join({clip("a.mp4"), clip("short.mp4")}, out.string());
  EXPECT_EQ(o.job.state, "error");
  // Of the five lines written, the last three are kept, trimmed and joined with single spaces.
  EXPECT_EQ(o.job.error,
            "Video thứ 2 (\"short.mp4\") bị hỏng, không ghép được — bỏ video này ra rồi ghép lại. Chi tiết: "
            "err3 err4 err5");
  EXPECT_EQ(read_file(out), "the user's own file");
  EXPECT_FALSE(has_temp_folder(out.parent_path()));
}

TEST_F(FakeFfmpeg, AnExistingOutputIsNeverReplaced) {
  auto out = app.p / "out" / "x.mp4";
  fs::create_directories(out.parent_path());
  std::ofstream(out) << "joined by someone else";
  auto o = join({clip("a.mp4"), clip("silent.mp4")}, out.string());
  EXPECT_EQ(o.job.state, "error");
  // Both parts encode well here, so the error belongs to the joining step and does not blame a
  // clip. Only the start of the message is checked.
  EXPECT_EQ(o.job.error.rfind("Nối video lỗi: ", 0), 0u) << o.job.error;
  EXPECT_EQ(read_file(out), "joined by someone else");
  EXPECT_FALSE(has_temp_folder(out.parent_path()));
}

TEST_F(FakeFfmpeg, FailingCallbackLeavesTheVideo) {
  auto out = app.p / "out" / "x.mp4";
  auto o = join({clip("a.mp4"), clip("silent.mp4")}, out.string(),
                [](const mg::MergeJob& j) {
                  // The callback is handed a finished job; its exception then turns the state into
                  // an error, while the progress of 100 and the video stay.
                  EXPECT_EQ(j.state, "done");
                  throw std::runtime_error("ổ đĩa đầy");
                });
  EXPECT_EQ(o.job.state, "error");
  EXPECT_EQ(o.job.error, "Lưu kết quả lỗi: ổ đĩa đầy");
  EXPECT_EQ(o.job.progress, 100);
  EXPECT_TRUE(fs::exists(out));
  EXPECT_EQ(o.done_calls, 1);
}

TEST_F(FakeFfmpeg, TheJobReadsAsRunningUntilItsOutcomeIsRecorded) {
  // The record of the joined video (a task row, a log line) comes after the join itself; whoever
  // polls the job must not see it done, and then miss it among the results, before that.
  auto out = app.p / "out" / "held.mp4";
  std::promise<void> entered, release;
  // A shared future can be copied, which the callback needs because std::function stores copyable
  // callables only.
  auto release_f = release.get_future().share();
  auto id = mg::start({clip("a.mp4"), clip("b.mp4")}, out.string(), [&entered, release_f](const mg::MergeJob&) {
    entered.set_value();
    release_f.wait();
  });
  ASSERT_EQ(entered.get_future().wait_for(zrtest::scaled(std::chrono::seconds(30))), std::future_status::ready);
  auto held = mg::JOBS.get(id);
  ASSERT_TRUE(held);
  // The stored state already says done, but the JSON that pollers receive keeps saying running
  // until recorded is set. The progress of 100 is passed on unchanged.
  EXPECT_EQ(held->state, "done");
  EXPECT_FALSE(held->recorded);
  EXPECT_EQ(held->to_json()["state"], "running");
  EXPECT_EQ(held->to_json()["progress"], 100);
  // Lets the callback return; the job can then be marked as recorded, and the JSON changes to
  // done.
  release.set_value();
  ASSERT_TRUE(zrtest::eventually([&] { return mg::JOBS.get(id)->recorded; }, std::chrono::seconds(10)));
  EXPECT_EQ(mg::JOBS.get(id)->to_json()["state"], "done");
}

TEST_F(FakeFfmpeg, MissingFfmpegAndNoClips) {
  auto o = join({}, (app.p / "o.mp4").string());
  EXPECT_EQ(o.job.state, "error");
  EXPECT_EQ(o.job.error, "Chưa có video nào để ghép");
  EXPECT_EQ(o.job.n, 0);

  // Emptying PATH does not hide a copy in these fixed folders, so the second half is skipped where
  // one is installed.
  if (fs::exists("/usr/local/bin/ffmpeg") || fs::exists("/opt/homebrew/bin/ffmpeg")) GTEST_SKIP();
  fs::remove(ff);
  TempDir empty;
  // PATH belongs to the whole process. The old value is put back straight after join, which
  // returns when the job is over, and before the checks.
  std::string old = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", empty.p.string().c_str(), 1);
  auto o2 = join({clip("a.mp4"), clip("b.mp4")}, (app.p / "o.mp4").string());
  ::setenv("PATH", old.c_str(), 1);
  EXPECT_EQ(o2.job.state, "error");
  EXPECT_EQ(o2.job.error, "Không tìm thấy ffmpeg (cần file bin/ffmpeg.exe cạnh app)");
}
