// Reference videos re-encoded with the real ffmpeg: the cache (reused without ffmpeg, renewed
// when the source changes, never half-written under two packings at once), and the failures a
// user sees (no ffmpeg, unreadable video, too long, every attempt failing, time limit).
#include "zrstudio/engine/muse.h"

#include "zrstudio/base/process.h"
#include "zrstudio/base/ffmpeg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace muse = zrstudio::engine::muse;
namespace fs = std::filesystem;
using muse::GenerationError;
using muse::TaskRef;

namespace {

// Each test works in its own temporary directory, which holds an empty folder and the encode
// cache. The fixture changes state that belongs to the whole process (PATH, the app folders, the
// cache folder and, in one test, the encode limit), so these tests cannot share a process with
// other code that uses those at the same time.
class PackFfmpeg : public ::testing::Test {
 protected:
  fs::path tmp;
  std::string saved_path;

  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/zr_muse_pack_XXXXXX";
    tmp = mkdtemp(tmpl);
    fs::create_directories(tmp / "empty");
    // getenv returns null when PATH is not set, and building a std::string from null is undefined,
    // hence the empty fallback.
    const char* p = std::getenv("PATH");
    saved_path = p ? p : "";
    // The no-ffmpeg cases depend on this: with nothing in either app folder, emptying PATH is
    // enough to make the lookup fail.
    zrstudio::ffmpeg::set_app_folders((tmp / "empty").string(), (tmp / "empty").string());
    muse::set_remix_cache_dir((tmp / "cache").string());
  }
  void TearDown() override {
    setenv("PATH", saved_path.c_str(), 1);
    // The limit is a global that the time-out test lowers; left at 0.01 it would make later
    // encodes in the same process time out.
    muse::FFMPEG_LIMIT = 900;
    // With an error_code, a failed removal does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }

  // Runs the real ffmpeg with the given arguments between the common flags and the output path,
  // which ffmpeg expects last. It must therefore be called while PATH is still intact. A failed
  // run is recorded with ffmpeg's error text, but the path is returned anyway and the test goes
  // on.
  fs::path make(const std::string& name, std::vector<std::string> args) {
    std::vector<std::string> cmd = {"ffmpeg", "-v", "error", "-y"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    cmd.push_back((tmp / name).string());
    auto r = zrstudio::process::run(cmd);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return tmp / name;
  }
  // Makes a small clip from a generated picture and a 440 Hz tone. Both sources are endless, so -t
  // is what ends the encode.
  fs::path clip(const std::string& name, double seconds = 3) {
    return make(name, {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10", "-f", "lavfi", "-i",
                       "sine=frequency=440", "-t", std::to_string(seconds), "-c:v", "libx264", "-c:a", "aac"});
  }
  // Lists either the finished cache entries or, with tmp_only, the temporary ones, told apart by
  // ".tmp." in the path. A cache folder that does not exist gives an empty list instead of an
  // exception, so "no files" also holds when nothing was ever cached.
  std::vector<fs::path> cache_files(bool tmp_only = false) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp / "cache", ec)) {
      const bool is_tmp = e.path().string().find(".tmp.") != std::string::npos;
      if (tmp_only == is_tmp) out.push_back(e.path());
    }
    return out;
  }
  // PATH names an existing empty folder instead of being unset, because exec-style lookups may
  // fall back to a default search path when it is missing.
  void no_ffmpeg() { setenv("PATH", (tmp / "empty").c_str(), 1); }
};

// Gives the message of a GenerationError thrown by f. If f returns normally the marker text comes
// back, which makes the caller's comparison fail visibly; an exception of another type passes
// through and fails the test.
template <class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const GenerationError& e) {
    return e.what();
  }
  return "<no GenerationError>";
}

TEST_F(PackFfmpeg, ReencodedOnceThenServedFromTheCache) {
  auto src = clip("Cảnh quay.mkv");
  auto first = muse::pack_video(src.string());
  EXPECT_TRUE(first.packed);
  EXPECT_EQ(first.mime, "video/mp4");
  EXPECT_GT(first.data.size(), 1000u);
  EXPECT_LE(first.data.size(), static_cast<size_t>(muse::VIDEO_BUDGET));
  // An MP4 file opens with a box: four bytes of length, then the type "ftyp", hence offset 4.
  EXPECT_EQ(first.data.substr(4, 4), "ftyp");
  auto files = cache_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(cache_files(true).empty());
  struct stat st {};
  ASSERT_EQ(::stat(src.c_str(), &st), 0);
  // The expected name is rebuilt from path, modification time, size and budget. The time is one
  // nanosecond count: 5 s and 7 ns give 5000000007, so edits within the same second still differ.
  EXPECT_EQ(files[0].filename().string(),
            muse::cache_name(src.string(), st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, st.st_size,
                             muse::VIDEO_BUDGET));

  // Without ffmpeg the cached encode still serves, and still counts as packed.
  no_ffmpeg();
  auto again = muse::pack_video(src.string());
  EXPECT_TRUE(again.packed);
  EXPECT_EQ(again.data, first.data);

  // A changed source (new modification time) is encoded again into a new entry.
  setenv("PATH", saved_path.c_str(), 1);
  // Path and size stay the same here, so only the modification time can cause the new entry. The
  // old entry is not removed, which is why two files are expected.
  fs::last_write_time(src, fs::last_write_time(src) + std::chrono::seconds(10));
  auto renewed = muse::pack_video(src.string());
  EXPECT_TRUE(renewed.packed);
  EXPECT_EQ(cache_files().size(), 2u);

  auto [atts, notes] = muse::pack_refs({TaskRef{src.string(), "ref", ""}});
  ASSERT_EQ(atts.size(), 1u);
  // The attachment takes the extension of the encoded format, while the note below keeps the
  // source's own file name.
  EXPECT_EQ(atts[0]["filename"], "Cảnh quay.mp4");
  EXPECT_EQ(atts[0]["kind"], "video");
  char want[96];
  // Megabytes are decimal: 1,240,000 bytes print as "1.2 MB".
  std::snprintf(want, sizeof want, "video Cảnh quay.mkv → %.1f MB", renewed.data.size() / 1000000.0);
  EXPECT_EQ(notes, std::vector<std::string>{want});
}

TEST_F(PackFfmpeg, TwoPackingsOfOneVideoAtOnceLeaveOneCompleteCacheFile) {
  auto src = clip("same.mkv", 4);
  muse::PackedVideo a, b;
  // Each thread writes only its own result, and both are read after the joins, so the test needs
  // no lock.
  std::thread t1([&] { a = muse::pack_video(src.string()); });
  std::thread t2([&] { b = muse::pack_video(src.string()); });
  t1.join();
  t2.join();
  EXPECT_TRUE(a.packed);
  EXPECT_TRUE(b.packed);
  EXPECT_EQ(a.data, b.data);
  auto files = cache_files();
  ASSERT_EQ(files.size(), 1u);
  // The size on disk must equal what the callers received; a shorter file would be a partial write
  // that later packings would serve.
  EXPECT_EQ(fs::file_size(files[0]), a.data.size());
  EXPECT_TRUE(cache_files(true).empty());
}

TEST_F(PackFfmpeg, Failures) {
  auto src = clip("a.mkv", 2);
  // PATH is emptied only after the clip exists, and this clip has not been packed before, so no
  // cached encode can hide the missing ffmpeg.
  no_ffmpeg();
  EXPECT_EQ(error_text([&] { muse::pack_video(src.string()); }), "Không tìm thấy ffmpeg để thu nhỏ video tham chiếu");
  setenv("PATH", saved_path.c_str(), 1);

  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is packed.
  std::ofstream(tmp / "junk.mkv") << "not a video at all";
  EXPECT_EQ(error_text([&] { muse::pack_video((tmp / "junk.mkv").string()); }),
            "Không đọc được video tham chiếu: junk.mkv");

  // At 182 seconds the clip lies just over the 181 named in the message. A tiny black picture at
  // one frame per second and silent 8 kHz mono keep it quick to make.
  auto longer = make("long.mkv", {"-f", "lavfi", "-i", "color=c=black:s=32x32:r=1", "-f", "lavfi", "-i",
                                  "anullsrc=r=8000:cl=mono", "-t", "182", "-c:v", "libx264", "-c:a", "aac"});
  EXPECT_EQ(error_text([&] { muse::pack_video(longer.string()); }),
            "Video tham chiếu quá dài (182 giây) — Muse chỉ nhận ~6 MB mỗi lần gửi. Hãy cắt video ngắn hơn 181 giây.");

  // Sound only: every attempt fails on the missing picture stream.
  auto sound = make("tiếng.mkv", {"-f", "lavfi", "-i", "sine=frequency=300", "-t", "2", "-c:a", "aac"});
  const std::string msg = error_text([&] { muse::pack_video(sound.string()); });
  // Only the fixed start and the closing bracket are compared exactly. The part between carries
  // ffmpeg's own wording, so it is just searched for 0:v:0, the first video stream of the first
  // input.
  const std::string head = "Không thu nhỏ được video tham chiếu tiếng.mkv xuống dưới 6 MB (";
  ASSERT_EQ(msg.substr(0, head.size()), head) << msg;
  EXPECT_NE(msg.find("0:v:0"), std::string::npos) << msg;
  EXPECT_EQ(msg.back(), ')');
  EXPECT_TRUE(cache_files(true).empty());
}

TEST_F(PackFfmpeg, AnEncodePastItsTimeLimitStopsThePacking) {
  auto src = clip("slow.mkv", 3);
  muse::FFMPEG_LIMIT = 0.01;
  // The order of the handlers matters: if EncodeTimeout derived from GenerationError, the first
  // handler would catch it and fail the test. This keeps a time-out distinguishable from a failure
  // that is reported to the user.
  try {
    muse::pack_video(src.string());
    ADD_FAILURE() << "no time-out";
  } catch (const GenerationError& e) {
    ADD_FAILURE() << "a time-out must not be a GenerationError: " << e.what();
  } catch (const muse::EncodeTimeout& e) {
    const std::string w = e.what();
    // The message has to identify the command that was stopped: the program, one of its flags and
    // the source path.
    EXPECT_NE(w.find("ffmpeg"), std::string::npos);
    EXPECT_NE(w.find("-hide_banner"), std::string::npos);
    EXPECT_NE(w.find(src.string()), std::string::npos);
  }
  // Neither a finished nor a temporary file may remain, or a later packing could pick up a cut-off
  // encode.
  EXPECT_TRUE(cache_files().empty());
  EXPECT_TRUE(cache_files(true).empty());
}

}  // namespace
