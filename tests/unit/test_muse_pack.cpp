// Message text and reference packing without outside programs: the prefix line, the video
// test, names and MIME types, the cache name, the bitrate and size steps of a re-encode (and
// its length limit), videos sent as they are, and image fitting with libvips.
#include "test_util.h"
#include "zrstudio/base/json_text.h"
#include "zrstudio/engine/muse.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <vips/vips8>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>
#include <fstream>
#include <random>
#include <unistd.h>

namespace muse = zrstudio::engine::muse;
namespace fs = std::filesystem;
using muse::GenerationError;
using muse::Json;
using muse::TaskRef;

namespace {

// Scratch directory owned by one test. The destructor deletes it with everything inside, so paths
// returned by file() must not be used after the Tmp is gone.
struct Tmp {
  fs::path dir;
  Tmp() {
    // The process id keeps test processes running side by side apart; rand() separates the
    // directories made within one process.
    dir = fs::temp_directory_path() / ("zr_muse_pack_" + std::to_string(::getpid()) + "_" + std::to_string(rand()));
    fs::create_directories(dir);
  }
  ~Tmp() { fs::remove_all(dir); }
  fs::path file(const std::string& name, const std::string& data) const {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the caller sees the path.
    std::ofstream(dir / name, std::ios::binary) << data;
    return dir / name;
  }
};

// The same n and seed give the same bytes, so tests call this again for the expected content
// instead of keeping a copy. The result is noise, not a valid image or video, whatever the file it
// is written to is called.
std::string random_bytes(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

using zrtest::unb64;

// Starts libvips once per process: the static is initialised on the first call and later calls
// only check its result. Tests that use vips directly call this first.
void vips_up() {
  static bool done = [] { return VIPS_INIT("test") == 0; }();
  ASSERT_TRUE(done);
}

// An uncompressed noise PNG (w x h RGB), so its size is about w*h*3 bytes.
fs::path noise_png(const fs::path& p, int w, int h) {
  using vips::VImage;
  // Each colour band gets its own noise image. Values outside 0..255 are clipped by the cast to
  // UCHAR below.
  VImage r = VImage::gaussnoise(w, h, VImage::option()->set("sigma", 80)->set("mean", 128));
  VImage img = r.bandjoin(VImage::gaussnoise(w, h, VImage::option()->set("sigma", 80)->set("mean", 128)))
                   .bandjoin(VImage::gaussnoise(w, h, VImage::option()->set("sigma", 80)->set("mean", 128)))
                   .cast(VIPS_FORMAT_UCHAR)
                   .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  // Compression 0 stores the pixels as they are, which makes the file size predictable: 1320 x
  // 1324 x 3 is 5,243,040 bytes, plus a little PNG overhead.
  img.pngsave(p.c_str(), VImage::option()->set("compression", 0));
  return p;
}

// ----------------------------------------------------------------------------------------

TEST(MuseMessage, BuildMessage) {
  // The rows pin these rules: the prompt is trimmed at both ends, a ratio without a known
  // orientation word (21:9) is printed bare, an unmatched kind falls back to the plain video
  // wording, and an empty prompt still leaves the newline after the prefix.
  struct Case {
    std::string kind, prompt, ratio, text;
  } cases[] = {
      {"image", "  một con mèo \n", "9:16", "[Tạo ảnh · tỷ lệ 9:16 dọc]\nmột con mèo"},
      {"video", "sóng biển", "16:9", "[Tạo video · tỷ lệ 16:9 ngang]\nsóng biển"},
      {"remix", "nhảy", "1:1",
       "[Remix video · tỷ lệ 1:1 vuông · tạo video mới dựa trên video tham chiếu đính kèm]\nnhảy"},
      {"image", "x", "4:3", "[Tạo ảnh · tỷ lệ 4:3 ngang]\nx"},
      {"image", "x", "3:4", "[Tạo ảnh · tỷ lệ 3:4 dọc]\nx"},
      {"image", "x", "21:9", "[Tạo ảnh · tỷ lệ 21:9]\nx"},
      {"Image", "x", "1:1", "[Tạo video · tỷ lệ 1:1 vuông]\nx"},  // kinds compare exactly
      {"image", "", "9:16", "[Tạo ảnh · tỷ lệ 9:16 dọc]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(muse::build_message(c.kind, c.prompt, c.ratio, {}), c.text) << c.kind;
}

// Only the last extension counts and its case is ignored, so b.mp4.jpg is not a video, and neither
// is a file named mp4 that has no dot.
TEST(MuseMessage, IsVideoAndNames) {
  struct V {
    std::string path;
    bool video;
  } vids[] = {{"/a/b.MOV", true}, {"/a/b.mov", true}, {"/a/b.mkv", true}, {"/a/b.mp4.jpg", false},
              {"/a/b.webm", true}, {"/a/b.M4v", true}, {"/a/mp4", false}};
  for (const auto& v : vids) EXPECT_EQ(muse::is_video(v.path), v.video) << v.path;

  // Stem plus extension gives back the name in each row. Leading dots do not start an extension,
  // so .hidden is all stem, while a trailing dot is an extension of its own.
  struct N {
    std::string path, name, ext, stem;
  } names[] = {{"/x/y/ảnh đẹp.PNG", "ảnh đẹp.PNG", ".PNG", "ảnh đẹp"},
               {"/x/.hidden", ".hidden", "", ".hidden"},
               {"/x/..a.b.jpg", "..a.b.jpg", ".jpg", "..a.b"},
               {"noext", "noext", "", "noext"},
               {"/x/a.", "a.", ".", "a"}};
  for (const auto& n : names) {
    EXPECT_EQ(muse::file_name(n.path), n.name);
    EXPECT_EQ(muse::file_ext(n.path), n.ext);
    EXPECT_EQ(muse::file_stem(n.path), n.stem);
  }
  EXPECT_EQ(muse::guess_mime("a.png"), "image/png");
  EXPECT_EQ(muse::guess_mime("a.JPG"), "image/jpeg");
  EXPECT_EQ(muse::guess_mime("a.jpeg"), "image/jpeg");
  EXPECT_EQ(muse::guess_mime("a.webp"), "image/webp");
  // An unknown or missing extension falls back to image/png rather than failing.
  EXPECT_EQ(muse::guess_mime("a.unknownext"), "image/png");
  EXPECT_EQ(muse::guess_mime("noext"), "image/png");
}

TEST(MuseMessage, AttachmentKeysAndBase64) {
  // The length 3 is given explicitly because the data starts with a zero byte, which would
  // otherwise end the string at once. Bytes 00 ff 10 become AP8Q.
  Json a = muse::_att("a.png", std::string("\x00\xff\x10", 3), "image/png");
  // Comparing the whole dump pins the key order as well as the values, and shows that the kind is
  // image when the fourth argument is left out.
  EXPECT_EQ(a.dump(), R"({"kind":"image","filename":"a.png","mimeType":"image/png","dataBase64":"AP8Q"})");
  EXPECT_EQ(muse::_att("v.mp4", "ab", "video/mp4", "video")["dataBase64"], "YWI=");
}

// Many messages sending the same reference files hold one Base64 text per file between them,
// and the text is gone once the last of them has let go of it.
TEST(MuseShared, MessagesOfTheSameFilesShareOneTextUntilTheLastLetsGo) {
  Tmp t;
  auto a = t.file("a.png", random_bytes(3000, 11));
  auto b = t.file("b.jpg", random_bytes(2000, 12));
  muse::Packed one = muse::pack_shared({TaskRef{a.string(), "ref", ""}, TaskRef{b.string(), "ref", ""}});
  // The same two files in reverse order, so sharing has to follow the file and not its position in
  // the list.
  muse::Packed two = muse::pack_shared({TaskRef{b.string(), "ref", ""}, TaskRef{a.string(), "ref", ""}});
  ASSERT_EQ(one.atts.size(), 2u);
  ASSERT_EQ(two.atts.size(), 2u);
  // Pointers are compared, not contents: two equal copies would fail here.
  EXPECT_EQ(one.atts[0].data.get(), two.atts[1].data.get());
  EXPECT_EQ(one.atts[1].data.get(), two.atts[0].data.get());
  EXPECT_EQ(unb64(*one.atts[0].data), random_bytes(3000, 11));
  EXPECT_EQ(two.atts[0].filename, "b.jpg");
  EXPECT_EQ(two.atts[0].mime, "image/jpeg");

  // A weak_ptr watches the text without owning it. For the last check to hold, nothing that
  // pack_shared keeps between calls may own the text either.
  std::weak_ptr<const std::string> text = one.atts[0].data;
  one = {};
  EXPECT_FALSE(text.expired()) << "the second message still holds it";
  two = {};
  EXPECT_TRUE(text.expired()) << "nothing holds the text after the last message";
}

// A held text may be reused only while both size and modification time match the file. Each case
// changes one of the two and leaves the other alone or irrelevant.
TEST(MuseShared, AChangedFileIsReadAgainWhileTheOldTextIsStillHeld) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::string now;
  };
  const std::vector<Case> cases = {
      {"other size, same time",
       [](const fs::path& p) {
         const auto stamp = fs::last_write_time(p);
         std::ofstream(p, std::ios::binary) << random_bytes(1500, 22);
         // Puts the old time back so that only the size, 1000 against 1500 bytes, gives the change
         // away. It must come after the write, which sets a new time itself.
         fs::last_write_time(p, stamp);
       },
       random_bytes(1500, 22)},
      {"same size, later time",
       [](const fs::path& p) {
         std::ofstream(p, std::ios::binary) << random_bytes(1000, 23);
         // The size stays at 1000 bytes, so the time is the only sign. Moving it five seconds
         // ahead makes the difference clear even where file times are coarse.
         fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
       },
       random_bytes(1000, 23)},
  };
  for (const auto& c : cases) {
    Tmp t;
    auto a = t.file("a.png", random_bytes(1000, 21));
    // This result has to stay alive during the second packing. Were it released, the old text
    // would be gone and a fresh read would happen anyway, proving nothing about the comparison.
    muse::Packed before = muse::pack_shared({TaskRef{a.string(), "ref", ""}});
    c.change(a);
    muse::Packed after = muse::pack_shared({TaskRef{a.string(), "ref", ""}});
    EXPECT_NE(before.atts[0].data.get(), after.atts[0].data.get()) << c.name;
    EXPECT_EQ(unb64(*after.atts[0].data), c.now) << c.name;
    // The new reading must not write into the shared text, since an earlier message may still be
    // using it.
    EXPECT_EQ(unb64(*before.atts[0].data), random_bytes(1000, 21)) << c.name;
  }
}

// Tasks packing at the same moment on the pool's threads read the file once and share the text.
TEST(MuseShared, PackingsAtTheSameTimeShareOneReading) {
  Tmp t;
  auto a = t.file("a.png", random_bytes(1 << 20, 31));
  // Sized before the threads start, because each thread keeps a reference to its own element and
  // growth would move them. Separate elements also mean no lock is needed; the results are read
  // only after the joins.
  std::vector<muse::Packed> got(6);
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&g, &a] { g = muse::pack_shared({TaskRef{a.string(), "ref", ""}}); });
  for (auto& th : threads) th.join();
  for (const auto& g : got) EXPECT_EQ(g.atts.at(0).data.get(), got[0].atts.at(0).data.get());
}

// The send call is written straight from the shared texts; it is the same text the attachment
// list gave as a JSON literal.
TEST(MuseShared, SendExpressionIsTheAttachmentListLiteral) {
  // Wraps a literal in the shared, read-only string type that an attachment holds.
  auto text = [](const std::string& s) { return std::make_shared<const std::string>(s); };
  using muse::Attachment;
  struct Case {
    std::string text;
    std::vector<Attachment> atts;
    std::optional<std::string> sid;
  };
  const std::vector<Case> cases = {
      {"xin chào", {}, std::nullopt},
      {"[Tạo ảnh · tỷ lệ 1:1]\n\"x\" </script>", {{"image", "a.png", "image/png", text("QUJD")}}, "t-1"},
      {"p", {{"video", "Phim \"ảnh\".mp4", "video/mp4", text("AAEC+/8=")}, {"image", "b.jpg", "image/jpeg", text("")}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Builds the expected call the long way, through a complete JSON list. send_expression has to
    // match it byte for byte, including the escaping of quotes and non-ASCII names and the bare
    // null when there is no sid.
    Json list = Json::array();
    for (const auto& a : c.atts) list.push_back(muse::attachment_json(a));
    const std::string want = "window.__zr.send(" + zrstudio::json_text::spaced(Json(c.text), true) + ", " +
                             zrstudio::json_text::spaced(list, true) + ", " +
                             (c.sid ? zrstudio::json_text::spaced(Json(*c.sid), true) : std::string("null")) + ")";
    EXPECT_EQ(muse::send_expression(c.text, c.atts, c.sid), want);
  }
}

TEST(MuseVideo, CacheName) {
  // The names are fixed literals, so a change in how they are derived from the path and the three
  // numbers shows up here. After such a change, files kept under earlier names would no longer be
  // matched.
  EXPECT_EQ(muse::cache_name("/v/a.mkv", 1700000000123456789LL, 1048576, 6291456), "b55db7fa6bf7402d9b18.mp4");
  EXPECT_EQ(muse::cache_name("/v/Phim ảnh.mov", 5, 6, 7), "f953c9a2d97f6b01af8b.mp4");
}

// The figures fit 6 MiB as 49152 kbit, times 0.9, divided by the seconds, less 64 for sound: 60 s
// gives 737 - 64 = 673. Each later step takes 0.8 of the one before, rounded down: 673, 538, 430,
// 344. At 120 s the row is 304, 243, 194, and the next value, 155, is dropped as too low.
TEST(MuseVideo, EncodeSteps) {
  struct Case {
    std::string name;
    double dur;
    bool audio;
    std::optional<int> w, h;
    // Sides above the video's own short side are left out, but the first step kept still gets the
    // full rate: with short side 704, step 540 starts at 1474. If even 360 is too large, it
    // remains as the only step.
    std::vector<std::pair<int, int>> steps;  // (side, kbps)
  } cases[] = {
      {"60 s with sound", 60, true, 1920, 1080, {{720, 673}, {540, 538}, {480, 430}, {360, 344}}},
      {"120 s with sound stops after 3", 120, true, 1280, 720, {{720, 304}, {540, 243}, {480, 194}}},
      {"181 s passes the length check", 181, true, 720, 1280, {{720, 180}}},
      {"short side 704 skips 720", 30, false, 704, 1280, {{540, 1474}, {480, 1179}, {360, 943}}},
      {"short side 300: only 360", 30, false, 300, 400, {{360, 1474}}},
      {"unknown size: all four", 60, false, std::nullopt, std::nullopt, {{720, 737}, {540, 589}, {480, 471}, {360, 376}}},
  };
  for (const auto& c : cases) {
    auto plan = muse::plan_encode("/v/a.mp4", c.dur, c.audio, c.w, c.h, muse::VIDEO_BUDGET);
    std::vector<std::pair<int, int>> got;
    for (const auto& s : muse::encode_steps(plan)) got.emplace_back(s.side, s.kbps);
    EXPECT_EQ(got, c.steps) << c.name;
    EXPECT_EQ(plan.audio_kbps, c.audio ? 64 : 0);
  }
}

// The limits fit a floor of 180 kbps for the picture. With sound, 181 s leaves 244 - 64 = 180 and
// passes, while 182 s leaves 179 and is refused. Without sound the limit moves to 245 s. The
// length in the message is cut to whole seconds, so 182.9 reads as 182.
TEST(MuseVideo, TooLongMessages) {
  struct Case {
    double dur;
    bool audio;
    std::string text;
  } cases[] = {
      {182, true,
       "Video tham chiếu quá dài (182 giây) — Muse chỉ nhận ~6 MB mỗi lần gửi. Hãy cắt video ngắn hơn 181 giây."},
      {182.9, true,
       "Video tham chiếu quá dài (182 giây) — Muse chỉ nhận ~6 MB mỗi lần gửi. Hãy cắt video ngắn hơn 181 giây."},
      {300, false,
       "Video tham chiếu quá dài (300 giây) — Muse chỉ nhận ~6 MB mỗi lần gửi. Hãy cắt video ngắn hơn 245 giây."},
  };
  for (const auto& c : cases) {
    try {
      muse::plan_encode("/v/a.mp4", c.dur, c.audio, 1280, 720, muse::VIDEO_BUDGET);
      // Reached only when plan_encode accepts the length, which is the failure here.
      ADD_FAILURE() << c.dur;
    } catch (const GenerationError& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  EXPECT_NO_THROW(muse::plan_encode("/v/a.mp4", 245, false, 1280, 720, muse::VIDEO_BUDGET));
}

// The short side gets the step size, and -2 lets ffmpeg work out the other side, keeping the
// aspect ratio and an even number as yuv420p needs. The peak rate is 1.3 times the target (673
// gives 874) and the buffer twice (1346). Arguments stay separate strings, so a path with a space
// needs no quoting.
TEST(MuseVideo, EncodeCommand) {
  auto with_sound = muse::encode_cmd("/usr/bin/ffmpeg", "/in/a b.mov", 720, 673, 64, "/c/x.tmp.mp4");
  EXPECT_EQ(with_sound,
            (std::vector<std::string>{"/usr/bin/ffmpeg", "-hide_banner", "-v", "error", "-y", "-i", "/in/a b.mov", "-map",
                                      "0:v:0", "-vf", "scale='if(lt(iw,ih),720,-2)':'if(lt(iw,ih),-2,720)',format=yuv420p",
                                      "-c:v", "libx264", "-preset", "veryfast", "-b:v", "673k", "-maxrate", "874k",
                                      "-bufsize", "1346k", "-movflags", "+faststart", "-map", "0:a:0", "-c:a", "aac",
                                      "-b:a", "64k", "-ac", "2", "/c/x.tmp.mp4"}));
  auto silent = muse::encode_cmd("ff", "in", 360, 300, 0, "out.mp4");
  // With an audio rate of 0 the command says -an instead of mapping 0:a:0, a mapping that ffmpeg
  // rejects when the input has no sound. The output path stays last.
  EXPECT_EQ(std::vector<std::string>(silent.end() - 2, silent.end()), (std::vector<std::string>{"-an", "out.mp4"}));
}

TEST(MuseVideo, VideosWithinBudgetGoAsTheyAre) {
  Tmp t;
  // Noise under a video name: the test passes only if a file within the budget is sent without
  // being decoded.
  auto mov = t.file("Clip.mov", random_bytes(5 * 1048576));
  auto m4v = t.file("Quay.M4V", random_bytes(1000, 2));
  auto pv = muse::pack_video(mov.string());
  EXPECT_FALSE(pv.packed);
  EXPECT_EQ(pv.mime, "video/quicktime");
  EXPECT_EQ(pv.data.size(), 5u * 1048576);

  auto [atts, notes] = muse::pack_refs({TaskRef{mov.string(), "ref", ""}, TaskRef{m4v.string(), "ref", ""}});
  ASSERT_EQ(atts.size(), 2u);
  EXPECT_EQ(atts[0]["filename"], "Clip.mov");
  EXPECT_EQ(atts[0]["kind"], "video");
  // The extension comes out in lower case while the stem keeps its capitals.
  EXPECT_EQ(atts[1]["filename"], "Quay.m4v");
  EXPECT_EQ(atts[1]["mimeType"], "video/mp4");
  EXPECT_EQ(unb64(atts[1]["dataBase64"]), random_bytes(1000, 2));
  EXPECT_TRUE(notes.empty());
}

TEST(MuseImages, ExactlyTheBudgetGoesUnpacked) {
  Tmp t;
  // Two halves add up to exactly the budget, so the limit is inclusive. The bytes are no real
  // images, so any attempt to shrink them could not return the same content.
  auto a = t.file("a.png", random_bytes(muse::REF_BUDGET / 2, 3));
  auto b = t.file("b.weird", random_bytes(muse::REF_BUDGET / 2, 4));
  auto [atts, notes] = muse::pack_refs({TaskRef{a.string(), "ref", ""}, TaskRef{b.string(), "ref", ""}});
  ASSERT_EQ(atts.size(), 2u);
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(atts[1]["filename"], "b.weird");
  EXPECT_EQ(atts[1]["mimeType"], "image/png");
  EXPECT_EQ(unb64(atts[1]["dataBase64"]), random_bytes(muse::REF_BUDGET / 2, 4));
}

TEST(MuseImages, HeavyImagesShrinkAndLightOnesStay) {
  vips_up();
  Tmp t;
  auto a = noise_png(t.dir / "a.png", 1320, 1324);  // ~5 MiB
  auto b = noise_png(t.dir / "b.png", 1320, 1324);
  auto c = noise_png(t.dir / "c.png", 836, 836);    // ~2 MiB
  // Keeps the original bytes of the lightest image, to prove below that it was passed on untouched
  // while its two heavy neighbours became JPEGs.
  const std::string c_bytes = [&] {
    std::ifstream in(c, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }();
  auto [atts, notes] = muse::pack_refs({TaskRef{a.string(), "ref", ""}, TaskRef{b.string(), "ref", ""},
                                        TaskRef{c.string(), "ref", ""}});
  ASSERT_EQ(atts.size(), 3u);
  EXPECT_EQ(atts[0]["filename"], "a.jpg");
  EXPECT_EQ(atts[0]["mimeType"], "image/jpeg");
  EXPECT_EQ(atts[1]["filename"], "b.jpg");
  EXPECT_EQ(atts[2]["filename"], "c.png");
  EXPECT_EQ(unb64(atts[2]["dataBase64"]), c_bytes);
  // The first step (2560 px, quality 92) already fits: the pixels keep their size.
  std::string jpg = unb64(atts[0]["dataBase64"]);
  auto img = vips::VImage::new_from_buffer(jpg.data(), jpg.size(), "");
  EXPECT_EQ(img.width(), 1320);
  EXPECT_EQ(img.height(), 1324);
  std::size_t b64 = 0;
  for (const auto& x : atts) b64 += x["dataBase64"].get<std::string>().size();
  char want[64];
  // The note counts all the images, including the one left alone. Their size is worked back from
  // the Base64 length at 3 bytes per 4 characters, in decimal megabytes: 4,000,000 characters
  // would read 3.0 MB.
  std::snprintf(want, sizeof want, "3 ảnh → %.1f MB", b64 * 3.0 / 4 / 1000000);
  EXPECT_EQ(notes, std::vector<std::string>{want});
}

TEST(MuseImages, JpegAppliesOrientationFlattensAlphaAndShrinks) {
  vips_up();
  using vips::VImage;
  Tmp t;
  // Transparent left half, opaque red right half.
  VImage rgb = VImage::black(100, 50, VImage::option()->set("bands", 3)).new_from_image({255.0, 0.0, 0.0});
  // Starts fully opaque, then lays a 50 x 50 block of zeros over the left half.
  VImage alpha = VImage::black(100, 50).new_from_image(255.0).insert(VImage::black(50, 50), 0, 0);
  VImage rgba = rgb.bandjoin(alpha.cast(VIPS_FORMAT_UCHAR)).cast(VIPS_FORMAT_UCHAR)
                    .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  auto png = t.dir / "clear.png";
  rgba.pngsave(png.c_str());
  std::string jpg = muse::_jpeg(png.string(), 2560, 90);
  VImage out = VImage::new_from_buffer(jpg.data(), jpg.size(), "");
  EXPECT_EQ(out.bands(), 3);
  auto left = out.getpoint(10, 25);
  auto right = out.getpoint(90, 25);
  // The hidden colour on the left is red as well, so merely dropping the alpha band would leave
  // green and blue near 0. Values near 255 in all three show it was blended onto white. The limits
  // leave room for JPEG loss, and both sample points lie well away from the edge at x = 50.
  EXPECT_GT(left[0], 245);
  EXPECT_GT(left[1], 245);
  EXPECT_GT(left[2], 245);
  EXPECT_GT(right[0], 230);
  EXPECT_LT(right[1], 30);

  // EXIF orientation 6 (rotate 90° clockwise): a 40x20 picture comes out 20x40.
  VImage wide = VImage::black(40, 20, VImage::option()->set("bands", 3)).new_from_image({0.0, 0.0, 255.0}).cast(VIPS_FORMAT_UCHAR)
                    .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  wide.set("orientation", 6);
  auto rotated = t.dir / "rot.jpg";
  wide.jpegsave(rotated.c_str());
  std::string r = muse::_jpeg(rotated.string(), 2560, 90);
  VImage ro = VImage::new_from_buffer(r.data(), r.size(), "");
  EXPECT_EQ(ro.width(), 20);
  EXPECT_EQ(ro.height(), 40);
  // A type of 0 means the field is absent. If it stayed, a viewer would turn the already rotated
  // pixels a second time.
  EXPECT_EQ(ro.get_typeof("orientation"), 0u);  // no EXIF left behind

  // Longest side down to the step, never up.
  auto big = noise_png(t.dir / "big.png", 3000, 1000);
  std::string s = muse::_jpeg(big.string(), 1024, 75);
  VImage so = VImage::new_from_buffer(s.data(), s.size(), "");
  EXPECT_EQ(so.width(), 1024);
  // 1000 x 1024 / 3000 is 341.3, and the tolerance of one pixel allows for rounding either way.
  EXPECT_NEAR(so.height(), 341, 1);
  std::string same = muse::_jpeg(png.string(), 1024, 75);
  EXPECT_EQ(VImage::new_from_buffer(same.data(), same.size(), "").width(), 100);
}

TEST(MuseImages, TooHeavyAfterEveryStep) {
  Tmp t;
  // Two 6 MiB videos go as they are; the one image then has a negative budget.
  auto v1 = t.file("v1.mp4", random_bytes(muse::VIDEO_BUDGET, 5));
  auto v2 = t.file("v2.mp4", random_bytes(muse::VIDEO_BUDGET, 6));
  auto img = t.file("i.png", random_bytes(1000, 7));
  try {
    muse::pack_refs({TaskRef{v1.string(), "ref", ""}, TaskRef{v2.string(), "ref", ""}, TaskRef{img.string(), "ref", ""}});
    ADD_FAILURE();
  } catch (const GenerationError& e) {
    EXPECT_EQ(std::string(e.what()),
              "1 ảnh tham chiếu quá nặng, nén vẫn vượt giới hạn 1 tin nhắn của Muse — bớt số ảnh");
  }
  // The same two videos pack without error once the image is gone, so the refusal above concerns
  // the images only, as does the count of 1 in its text.
  auto [atts, notes] = muse::pack_refs({TaskRef{v1.string(), "ref", ""}, TaskRef{v2.string(), "ref", ""}});
  EXPECT_EQ(atts.size(), 2u);
}

// The video is given last but comes out first, and the images keep their order behind it. One byte
// of content is enough because kinds and MIME types come from the names.
TEST(MuseImages, VideosComeFirstThenImagesInOrder) {
  Tmp t;
  auto i1 = t.file("one.png", "1");
  auto i2 = t.file("two.jpg", "2");
  auto v = t.file("clip.webm", "3");
  auto [atts, notes] = muse::pack_refs({TaskRef{i1.string(), "ref", ""}, TaskRef{i2.string(), "ref", ""},
                                        TaskRef{v.string(), "ref", ""}});
  ASSERT_EQ(atts.size(), 3u);
  EXPECT_EQ(atts[0]["filename"], "clip.webm");
  EXPECT_EQ(atts[0]["mimeType"], "video/webm");
  EXPECT_EQ(atts[1]["filename"], "one.png");
  EXPECT_EQ(atts[2]["filename"], "two.jpg");
  EXPECT_EQ(atts[2]["mimeType"], "image/jpeg");
}

// A reference that cannot be read is not skipped: the error reaches the caller and no partial list
// is returned.
TEST(MuseImages, MissingFileFailsTheWholePacking) {
  EXPECT_THROW(muse::pack_refs({TaskRef{"/no/such/dir/a.png", "ref", ""}}), std::system_error);
}

}  // namespace
