/*
 * Checks the clip joining helpers by comparing their return values with literals written out in
 * full. The tests follow the path of a job: the text ffmpeg prints becomes a probe record, the
 * record shapes the command that brings a clip to a common form, and a list file plus a second
 * command join the results. Progress and error text read back from a run are tested as plain
 * functions as well. The look-up test is the one that changes the disk and the process
 * environment, so it works in temporary folders and puts PATH back.
 */
#include "zrstudio/base/ffmpeg.h"
#include "zrstudio/base/text.h"
#include "zrstudio/merger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
namespace mg = zrstudio::merger;

namespace {

// Besides the real values this holds near misses: the codec tags such as 0x31637661 look like a
// width and height around an "x", and 29.97 appears again before "tbr". The expected size is still
// 720x1280.
const char* kListing =
    "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from '/tmp/clip.mp4':\n"
    "  Metadata:\n"
    "    major_brand     : isom\n"
    "  Duration: 01:02:03.50, start: 0.000000, bitrate: 3273 kb/s\n"
    "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(tv, bt709, progressive), "
    "720x1280 [SAR 1:1 DAR 9:16], 3181 kb/s, 29.97 fps, 29.97 tbr, 30k tbn (default)\n"
    "  Stream #0:1[0x2](und): Audio: aac (LC) (mp4a / 0x6134706D), 48000 Hz, mono, fltp, 70 kb/s (default)\n"
    "At least one output file must be specified\n";

// Owns a fresh folder for one scope. mkdtemp writes the final name over the X's in place, so it
// needs a writable string and not a literal.
struct TempDir {
  fs::path p;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "zrmerge_XXXXXX").string();
    p = mkdtemp(t.data());
  }
  ~TempDir() {
    // The error_code overload drops a failed clean-up; a throw from a destructor would end the
    // whole test program.
    std::error_code ec;
    fs::remove_all(p, ec);
  }
};

// The temporary stream is closed at the end of its statement, so the content is written before the
// mode is changed.
void make_exec(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  fs::permissions(p, fs::perms(0755));
}

}  // namespace

TEST(MergerListing, ReadsARealListing) {
  auto p = zrstudio::ffmpeg::parse_listing(kListing);
  EXPECT_EQ(p.w, 720);
  EXPECT_EQ(p.h, 1280);
  ASSERT_TRUE(p.fps);
  EXPECT_DOUBLE_EQ(*p.fps, 29.97);
  // 01:02:03.50 is 3600 + 120 + 3.5 = 3723.5 seconds.
  EXPECT_DOUBLE_EQ(p.dur, 3723.5);
  EXPECT_TRUE(p.audio);
}

TEST(MergerListing, EdgeCases) {
  // An empty optional means the value was not found. The duration has no such state: unknown is
  // 0.0, which the silent-clip command below relies on.
  struct Case {
    const char* name;
    std::string text;
    std::optional<int> w, h;
    std::optional<double> fps;
    double dur;
    bool audio;
  };
  // Size and rate are looked up separately, so they may come from different lines: in "size rules"
  // the rate 5 stands on the second stream line and 96x54 on the third. In "fps anywhere" the
  // first rate in the text, 12.5, wins over the 30 on the video line.
  std::vector<Case> cases = {
      {"unreadable file", "/x/a.mp4: Invalid data found when processing input\n", {}, {}, {}, 0.0, false},
      {"duration not available",
       "  Duration: N/A, bitrate: N/A\n  Stream #0:0: Video: vp9, yuv420p, 640x360, 25 fps\n", 640, 360, 25.0, 0.0,
       false},
      {"no audio stream", "  Duration: 00:00:08.04, start: 0\n  Stream #0:0: Video: h264, yuv420p, 704x1248, 30 fps\n",
       704, 1248, 30.0, 8.04, false},
      {"audio only", "  Duration: 00:00:02.00\n  Stream #0:0: Audio: mp3, 44100 Hz, stereo\n", {}, {}, {}, 2.0, true},
      // One-digit and six-digit sizes are not frame sizes; a later stream line may still give one.
      {"size rules",
       "  Stream #0:0: Video: png, rgb24, 1x1\n  Stream #0:1: Video: h264, yuv420p, 123456x720, 5 fps\n"
       "  Stream #0:2: Video: h264, yuv420p, 96x54\n",
       96, 54, 5.0, 0.0, false},
      // The size must be on the same line as "Video: ".
      {"size on another line", "  Stream #0:0: Video: h264\n, 640x480\n", {}, {}, {}, 0.0, false},
      // An unreadable value is unknown instead of a failure of the whole probe.
      {"unreadable fps", "  Stream #0:0: Video: h264, yuv420p, 320x240, . fps\n", 320, 240, {}, 0.0, false},
      {"unreadable seconds", "  Duration: 00:00:1.2.3, start: 0\n", {}, {}, {}, 0.0, false},
      {"fps anywhere", "  Something 12.5 fps\n  Stream #0:0: Video: h264, yuv420p, 320x240, 30 fps\n", 320, 240, 12.5,
       0.0, false},
      {"Audio needs the blanks", "  Stream #0:0: Video: h264, yuv420p, 320x240\n  NoAudio:x\n", 320, 240, {}, 0.0,
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = zrstudio::ffmpeg::parse_listing(c.text);
    EXPECT_EQ(p.w, c.w);
    EXPECT_EQ(p.h, c.h);
    EXPECT_EQ(p.fps.has_value(), c.fps.has_value());
    // Reading an empty optional is undefined, so values are compared once both sides are known to
    // have one; the line above already reports a mismatch.
    if (p.fps && c.fps) {
      EXPECT_DOUBLE_EQ(*p.fps, *c.fps);
    }
    EXPECT_DOUBLE_EQ(p.dur, c.dur);
    EXPECT_EQ(p.audio, c.audio);
  }
}

TEST(MergerCommands, ClipWithSound) {
  zrstudio::ffmpeg::ProbeInfo inf;
  inf.audio = true;
  inf.dur = 5;
  // The blank in the input path stays inside one argument, as the command is a list and needs no
  // quoting. The filter fits the picture inside the frame and pads the rest: a 640x360 clip
  // becomes 720x405 before black bars bring it to 720x1280.
  auto c = mg::norm_cmd("/ff", "/in/a b.mp4", inf, 720, 1280, 30, "/t/0000.mp4");
  std::vector<std::string> want = {
      "/ff", "-hide_banner", "-y", "-threads", "2", "-err_detect", "ignore_err", "-fflags", "+discardcorrupt",
      "-protocol_whitelist", "file,pipe", "-i", "/in/a b.mp4", "-map", "0:v:0", "-map", "0:a:0", "-vf",
      "scale=720:1280:force_original_aspect_ratio=decrease,pad=720:1280:(ow-iw)/2:(oh-ih)/2:color=black,setsar=1,fps=30,"
      "format=yuv420p",
      "-af", "aresample=44100,aformat=sample_rates=44100:channel_layouts=stereo", "-c:v", "libx264", "-preset",
      "veryfast", "-crf", "19", "-r", "30", "-video_track_timescale", "90000", "-c:a", "aac", "-b:a", "160k", "-ar",
      "44100", "-ac", "2", "-shortest", "-progress", "pipe:1", "-nostats", "/t/0000.mp4"};
  EXPECT_EQ(c, want);
  // The baseline for the silent clip below, whose extra input adds six items with -t (50) or four
  // without (48).
  EXPECT_EQ(c.size(), 44u);
}

TEST(MergerCommands, SilentClipGetsASilentTrack) {
  struct Case {
    double dur;
    std::size_t items;
    const char* t;  // the -t value, or nullptr for none
  };
  // A known length bounds the silence; an unknown one (0) must not cut the clip short.
  for (Case k : {Case{8.04, 50, "8.040"}, Case{0.05, 50, "0.100"}, Case{0.0, 48, nullptr}}) {
    SCOPED_TRACE(k.dur);
    zrstudio::ffmpeg::ProbeInfo inf;
    inf.dur = k.dur;
    auto c = mg::norm_cmd("/ff", "/in.mp4", inf, 704, 1248, 24, "/o.mp4");
    EXPECT_EQ(c.size(), k.items);
    // The first 13 items run from the program to the clip's own path; the silent input follows
    // directly. It takes six items when bounded, ending at 19, and four when not, ending at 17.
    std::vector<std::string> head(c.begin() + 13, c.begin() + (k.t ? 19 : 17));
    std::vector<std::string> want = {"-f", "lavfi"};
    if (k.t) want.insert(want.end(), {"-t", k.t});
    want.insert(want.end(), {"-i", "anullsrc=r=44100:cl=stereo"});
    EXPECT_EQ(head, want);
    auto m = std::find(c.begin(), c.end(), "-map");
    ASSERT_NE(m, c.end());
    // Three places after the first -map is the value of the second one: sound comes from input 1,
    // the generated silence, while a clip with sound maps 0:a:0.
    EXPECT_EQ(*(m + 3), "1:a:0");
    EXPECT_EQ(c.back(), "/o.mp4");
  }
}

TEST(MergerCommands, JoinCommandAndListFile) {
  // Stream copy does not re-encode, so the clips must already share codec, size and sound format,
  // which is what the per-clip command gives them. The bare names in the list are resolved by
  // ffmpeg against the list file's folder.
  auto j = mg::join_cmd("/ff", "/t/list.txt", "/o/out.mp4");
  std::vector<std::string> want = {"/ff", "-hide_banner", "-y", "-f", "concat", "-safe", "0", "-i", "/t/list.txt",
                                   "-c", "copy", "-movflags", "+faststart", "-progress", "pipe:1", "-nostats",
                                   "/o/out.mp4"};
  EXPECT_EQ(j, want);
  EXPECT_EQ(mg::list_text({"0000.mp4", "0001.mp4", "0002.mp4"}),
            "file '0000.mp4'\nfile '0001.mp4'\nfile '0002.mp4'\n");
  EXPECT_EQ(mg::list_text({}), "");
}

TEST(MergerCommands, CommonFrameRate) {
  // A missing or zero rate becomes 24. Others are rounded and held between 12 and 60, so 5 gives
  // 12 and 75 gives 60. Halves go to the even neighbour: 30.5 gives 30 but 31.5 gives 32.
  std::vector<std::pair<std::optional<double>, int>> cases = {
      {29.97, 30}, {std::nullopt, 24}, {0.0, 24}, {12.5, 12}, {59.94, 60}, {5.0, 12}, {75.0, 60}, {25.0, 25},
      {23.976, 24}, {30.5, 30}, {31.5, 32}};
  for (auto& [in, out] : cases) EXPECT_EQ(mg::common_fps(in), out) << (in ? *in : -1);
}

TEST(MergerRunner, ProgressLines) {
  struct Case {
    const char* line;
    std::optional<double> t;
  };
  // Despite the "ms" in the key the number counts microseconds, so 2500000 is 2.5 s. Blanks around
  // it are ignored, a second "=" ends it, and a negative start time is kept. A fraction or a
  // longer key gives no time.
  std::vector<Case> cases = {
      {"out_time_ms=2500000", 2.5},    {"out_time_ms=N/A", std::nullopt}, {"out_time=00:00:02.500000", std::nullopt},
      {"out_time_ms= 1000000 \r", 1.0}, {"out_time_ms=3000000=x", 3.0},   {"out_time_ms=", std::nullopt},
      {"out_time_ms=-23220", -0.02322}, {"xout_time_ms=5", std::nullopt},  {"out_time_ms=1.5", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto t = mg::parse_out_time(c.line);
    EXPECT_EQ(t.has_value(), c.t.has_value());
    if (t && c.t) {
      EXPECT_DOUBLE_EQ(*t, *c.t);
    }
  }
}

TEST(MergerRunner, ProgressFormula) {
  // Arguments are seconds of finished clips, seconds into the current one, and the total. (8 + 2)
  // / 12 of 95 is 79.2, giving 79; (8 + 4.5) / 12 would pass 95 and is held there. A negative time
  // gives 0.
  EXPECT_EQ(mg::progress_at(8, 2, 12), 79);   // 2 s into the second of an 8 s and a 4 s clip
  EXPECT_EQ(mg::progress_at(8, 4.5, 12), 95); // never past 95 before the end
  EXPECT_EQ(mg::progress_at(0, 1, 1), 95);    // no known length: total counts as 1
  EXPECT_EQ(mg::progress_at(0, -0.5, 12), 0);
}

TEST(MergerRunner, ErrorTail) {
  std::vector<std::string> lines;
  // The blanks and the tab show that lines are trimmed before the last three are joined.
  for (int i = 1; i <= 40; ++i) lines.push_back("  line " + std::to_string(i) + "\t");
  EXPECT_EQ(mg::error_tail(lines), "line 38 line 39 line 40");
  EXPECT_EQ(mg::error_tail({}), "");
  EXPECT_EQ(mg::error_tail({" only "}), "only");

  // Longer than 300 characters: the last 300 characters, counted as characters, not bytes.
  std::string viet(200, 'a');
  std::vector<std::string> big = {viet, std::string(50, 'b'), "đ" + std::string(100, 'c')};
  auto t = mg::error_tail(big);
  std::string whole = viet + " " + std::string(50, 'b') + " đ" + std::string(100, 'c');
  // whole has 353 characters; the tail keeps the last 300.
  EXPECT_EQ(t, whole.substr(whole.size() - 300 - 1));  // "đ" is two bytes inside the kept part
  // 353 - 300 = 53 leading characters are dropped, leaving 147 of the 200 a's before the first
  // blank. Counting bytes would drop 54, since the text is 354 bytes long.
  EXPECT_EQ(t.substr(0, 148), std::string(147, 'a') + " ");
}

TEST(MergerRunner, Utf8Replacement) {
  // A valid start that is cut short gives one replacement mark for the whole piece, while bytes
  // that can never begin or continue a sequence there get one mark apiece, hence three for the
  // surrogate. The literal with \xff is split because a following "b" would be read as part of the
  // hex escape.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"Vi\xe1\xbb\x87t", "Vi\xe1\xbb\x87t"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xe1\xbb", "\xef\xbf\xbd"},                        // cut short at the end
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},            // overlong form
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!"},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(zrstudio::text::repair_utf8(in), out);
}

TEST(MergerLookup, OrderOfCandidates) {
  // Candidates are added from the lowest priority to the highest, so each usable new one must win
  // over those before it. This also needs the look-up to run afresh on each call.
  TempDir base, res, onpath;
  // Copied into a string because the pointer from getenv may no longer hold after setenv.
  std::string old = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", onpath.p.string().c_str(), 1);
  zrstudio::ffmpeg::set_app_folders(base.p.string(), res.p.string());

  std::optional<std::string> none = zrstudio::ffmpeg::ffmpeg_path();

  make_exec(onpath.p / "ffmpeg");
  auto from_path = zrstudio::ffmpeg::ffmpeg_path();

  make_exec(res.p / "bin" / "ffmpeg");
  auto from_res = zrstudio::ffmpeg::ffmpeg_path();

  // This also makes the "bin" folder that the plain file written below needs; the later remove
  // takes away just the inner folder.
  fs::create_directories(base.p / "bin" / "ffmpeg");  // a folder is passed over
  auto folder_skipped = zrstudio::ffmpeg::ffmpeg_path();

  fs::remove(base.p / "bin" / "ffmpeg");
  std::ofstream(base.p / "bin" / "ffmpeg") << "not executable";  // the execute bit is not asked for
  auto from_base = zrstudio::ffmpeg::ffmpeg_path();

  ::setenv("PATH", old.c_str(), 1);
  // The machine may have a real ffmpeg in these fixed places, and then the first look-up rightly
  // finds it.
  if (!fs::exists("/usr/local/bin/ffmpeg") && !fs::exists("/opt/homebrew/bin/ffmpeg")) {
    EXPECT_FALSE(none);
  }
  EXPECT_EQ(from_path, (onpath.p / "ffmpeg").string());
  EXPECT_EQ(from_res, (res.p / "bin" / "ffmpeg").string());
  EXPECT_EQ(folder_skipped, (res.p / "bin" / "ffmpeg").string());
  EXPECT_EQ(from_base, (base.p / "bin" / "ffmpeg").string());
}

TEST(MergerJobs, RecordAsJson) {
  mg::MergeJob j;
  j.id = "0123456789";
  j.state = "running";
  j.out = "/o/x.mp4";
  j.n = 2;
  j.started = 10.5;
  // The unset duration and end time are left out of the record instead of being written as null;
  // once set, they follow "started" in that order.
  EXPECT_EQ(j.to_json().dump(),
            R"({"id":"0123456789","state":"running","progress":0,"out":"/o/x.mp4","error":"","n":2,"started":10.5})");
  j.duration = 12.0;
  j.ended = 20.0;
  auto k = j.to_json();
  std::vector<std::string> keys;
  for (auto& [key, v] : k.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "state", "progress", "out", "error", "n", "started", "duration",
                                            "ended"}));
  EXPECT_FALSE(mg::JOBS.get("no-such-id"));
}
