// Reference upload and pickers, local images and videos, and the cached thumbnails and poster
// frames of results, through the real server on loopback with real ffmpeg and image files.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <vips/vips8>

#include <atomic>
#include <chrono>
#include <thread>

#include "test_routes_harness.h"
#include "zrstudio/api/app.h"
#include "zrstudio/api/hooks.h"
#include "zrstudio/api/media_routes.h"
#include "zrstudio/base/process.h"
#include "zrstudio/base/ffmpeg.h"

using namespace routes_test;
namespace api = zrstudio::api;
namespace db = zrstudio::db;
namespace paths = zrstudio::paths;

namespace {

// Percent-encodes a value for a query string or path, so spaces, slashes and UTF-8 bytes reach the
// server intact. The buffer from curl_easy_escape belongs to curl: it is copied into `out` first
// and then given back with curl_free.
std::string esc(const std::string& s) {
  CURL* c = curl_easy_init();
  char* e = curl_easy_escape(c, s.c_str(), static_cast<int>(s.size()));
  std::string out(e);
  curl_free(e);
  curl_easy_cleanup(c);
  return out;
}

// Writes a flat grey picture, creating its folder first. Adding 120 turns the black image's pixels
// into floats, so they are cast back to 8 bits before saving. With four bands the last one serves
// as alpha, also at 120.
void make_png(const fs::path& p, int w, int h, int bands = 3) {
  fs::create_directories(p.parent_path());
  auto img = vips::VImage::black(w, h, vips::VImage::option()->set("bands", bands)) + 120;
  img.cast(VIPS_FORMAT_UCHAR).pngsave(p.c_str());
}

// A test clip from ffmpeg's own pattern source.
void make_clip(const fs::path& p, double seconds, int w = 320, int h = 180) {
  fs::create_directories(p.parent_path());
  // `-y` overwrites a clip already at that path, since no one is there to answer ffmpeg's
  // question.
  auto r = zrstudio::process::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) +
                                       ":rate=25:duration=" + std::to_string(seconds),
                                   "-pix_fmt", "yuv420p", p.string()});
  // A fatal assertion returns from this helper only, which is also why the helper must be void;
  // the calling test goes on without its clip.
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Checks the three bytes a JPEG starts with, then decodes the body and returns width and height.
// The length 3 is given explicitly so that the comparison covers exactly those bytes. The checks
// do not stop the function, so a body libvips cannot load ends in its exception.
std::pair<int, int> jpeg_size(const std::string& body) {
  EXPECT_GE(body.size(), 3u);
  EXPECT_EQ(body.substr(0, 3), std::string("\xFF\xD8\xFF", 3)) << "not a JPEG";
  auto img = vips::VImage::new_from_buffer(body.data(), body.size(), "");
  return {img.width(), img.height()};
}

// Names now in the thumbnail cache. The folder is shared by the whole suite, so tests compare a
// snapshot taken before a request with one taken after it, not with a fixed list.
std::set<std::string> cache_files() {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(paths::THUMBS())) out.insert(e.path().filename().string());
  return out;
}

// One server serves the whole suite, while each test gets its own work folder and its own output
// folder. The upload folder, the thumbnail cache, the picker hooks and the poster gate are
// process-wide, so a test must put back what it changes there.
class MediaRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // libvips has to be initialised before the first picture is made, by the helpers here or by
    // the server's routes.
    VIPS_INIT("test_media_routes");
    fresh_db();
    server_ = new Server([](api::App& a) { api::register_media(a); });
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // googletest builds a new fixture object for each test, so the counter is static: the first
    // test works in w1, the second in w2. Fresh paths also keep cache names apart, because the
    // path is part of the name.
    work_ = app_base() / ("w" + std::to_string(++n_));
    fs::create_directories(work_);
    out_ = work_ / "out";
    fs::create_directories(out_);
    // /thumb paths are resolved against this setting, so it must follow the new folder before the
    // test sends a request.
    db::set_setting("output_dir", out_.string());
    api::set_pick_files({});
    api::set_pick_folder({});
  }
  void TearDown() override {
    // The hooks installed by tests capture local variables by reference. Those are gone once the
    // test body returns, so the hooks must not stay callable.
    api::set_pick_files({});
    api::set_pick_folder({});
  }
  static Server* server_;
  static inline int n_ = 0;
  fs::path work_, out_;
  Server& srv() { return *server_; }
};
Server* MediaRoutes::server_ = nullptr;

}  // namespace

TEST(Base64, DecodesLikeTheLenientStandardDecoder) {
  struct Case {
    std::string in;
    std::string out;
  } ok[] = {
      {"aGVsbG8=", "hello"},
      {"aGVs\nbG8=", "hello"},     // line breaks and other outside characters are skipped
      {"aG!Vs*bG8=", "hello"},
      {"QQ==", "A"},
      {"QQ==QUJD", "A"},          // complete padding ends the data
      {"", ""},
      {"QUJD", "ABC"},
  };
  for (auto& c : ok) EXPECT_EQ(api::b64decode(c.in), c.out) << c.in;
  // What is left after whole groups of four decides: two characters need "==", three need "=".
  // "QQ" and "QQ=" lack padding, "aGVsbG8" has seven characters and lacks one "=", and a single
  // "Q" holds 6 bits, too few for a byte.
  for (std::string bad : {"QQ", "QQ=", "aGVsbG8", "Q"}) EXPECT_THROW(api::b64decode(bad), std::invalid_argument) << bad;
  try {
    // "QUJD" is a whole group, which leaves one "Q" that no amount of padding could complete. This
    // gets its own message, with the count of data characters in it.
    api::b64decode("QUJDQ");
  } catch (const std::invalid_argument& e) {
    // The wording is compared exactly because it can reach the client: the upload route answers
    // with the decoder's text as its detail.
    EXPECT_STREQ(e.what(), "Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a multiple of 4");
  }
  try {
    api::b64decode("QQ=");
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Incorrect padding");
  }
}

// Only the last ending counts, in any letter case, so "a.b.Webm" is stored as .webm. A bare ".png"
// is a name without an ending and is refused. The "data:image/png;base64," header is not part of
// the stored bytes.
TEST_F(MediaRoutes, UploadStoresUnderANewIdWithTheLowerCasedEnding) {
  struct Case {
    std::string name, data;
    std::string ext;  // "" = refused
    std::string bytes;
  } cases[] = {
      {"Photo.PNG", "data:image/png;base64,aGVsbG8=", ".png", "hello"},
      {"clip.MKV", "aGVsbG8=", ".mkv", "hello"},
      {"a.b.Webm", "QUJD", ".webm", "ABC"},
      {"notes.txt", "aGVsbG8=", "", ""},
      {"noending", "aGVsbG8=", "", ""},
      {".png", "aGVsbG8=", "", ""},
  };
  for (auto& c : cases) {
    // The upload folder may not exist before the first accepted upload, and iterating over a
    // missing folder throws.
    auto before = fs::exists(paths::REFS()) ? std::distance(fs::directory_iterator(paths::REFS()), {}) : 0;
    ojson body = {{"name", c.name}, {"data", c.data}};
    auto r = srv().post("/api/refs/upload", body.dump());
    if (c.ext.empty()) {
      EXPECT_EQ(r.status, 400) << c.name;
      EXPECT_EQ(r.json()["detail"], "Chỉ nhận file ảnh hoặc video");
      // No existence check is needed here: the accepted cases come first in the table, so the
      // folder has been made by now.
      EXPECT_EQ(std::distance(fs::directory_iterator(paths::REFS()), {}), before) << "nothing written";
      continue;
    }
    ASSERT_EQ(r.status, 200) << c.name << " " << r.body;
    auto j = r.json();
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["name"], c.name);
    fs::path p = j["path"].get<std::string>();
    EXPECT_EQ(p.parent_path(), paths::REFS());
    EXPECT_EQ(p.extension().string(), c.ext);
    // The stored file is named by a 12-character id. The client's own name comes back in the reply
    // but gives the file only its ending.
    EXPECT_EQ(p.stem().string().size(), 12u);
    EXPECT_EQ(slurp(p), c.bytes);
  }
}

TEST_F(MediaRoutes, ALargeUploadIsReadAsTheOrdinaryReaderReadsItHoweverTheBodyIsWritten) {
  std::string b64, bytes;
  // Each round adds four characters that stand for three bytes, so 120,000 characters must decode
  // to 90,000 bytes.
  for (int i = 0; i < 30000; ++i) b64 += "QUJD", bytes += "ABC";  // 120 KB of Base64
  const std::string q = "\"" + b64 + "\"";
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string stored;  // for 200
  } cases[] = {
      {"plain", R"({"name":"big.png","data":)" + q + "}", 200, bytes},
      {"blanks and another order", "{ \"data\" :\n" + q + " , \"name\" : \"big.png\" }", 200, bytes},
      {"an escaped slash in the header", R"({"name":"big.png","data":"data:image\/png;base64,)" + b64 + "\"}", 200, bytes},
      {"data twice, the last kept", R"({"name":"big.png","data":"QUJD","data":)" + q + "}", 200, bytes},
      {"data twice, the short one last", R"({"name":"big.png","data":)" + q + R"(,"data":"QUJD"})", 200, "ABC"},
      {"a name that is no text", R"({"name":5,"data":)" + q + "}", 422, ""},
      {"no name", R"({"data":)" + q + "}", 422, ""},
      {"text after the object", R"({"name":"big.png","data":)" + q + "}x", 422, ""},
  };
  // The bodies vary in blanks, key order, escapes and repeated keys, and the outcome must be that
  // of an ordinary JSON parse. With a repeated "data" the last value wins even when it is the
  // short one: then "ABC" is stored, not the long text before it.
  for (const auto& c : cases) {
    auto r = srv().post("/api/refs/upload", c.body);
    ASSERT_EQ(r.status, c.status) << c.what << " " << r.body.substr(0, 300);
    // A refused body must not be echoed whole: 120,000 characters came in, and the error stays
    // under 2000.
    if (c.status == 200) EXPECT_EQ(slurp(r.json()["path"].get<std::string>()), c.stored) << c.what;
    else EXPECT_LT(r.body.size(), 2000u) << c.what;
  }
}

TEST_F(MediaRoutes, UploadWithBrokenBase64FailsWithTheDecodersText) {
  auto before = std::distance(fs::directory_iterator(paths::REFS()), {});
  // "aGVsbG8" is "hello" without its closing "=". The .png ending is accepted, so the request gets
  // as far as the decoder, and its failure is answered with 500, not with the 400 of a refused
  // ending.
  auto r = srv().post("/api/refs/upload", ojson({{"name", "x.png"}, {"data", "aGVsbG8"}}).dump());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["ok"], false);
  EXPECT_EQ(r.json()["detail"], "Incorrect padding");
  EXPECT_EQ(std::distance(fs::directory_iterator(paths::REFS()), {}), before);
}

// SetUp has emptied both hooks, which is the state of a program without a window.
TEST_F(MediaRoutes, PickersWithoutAWindowAreRefused) {
  for (auto path : {"/api/refs/pick-files", "/api/refs/pick-folder", "/api/refs/pick-files?video=true"}) {
    auto r = srv().post(path, "");
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.json()["detail"], "Không mở được hộp thoại");
  }
}

TEST_F(MediaRoutes, PickFilesFiltersOnlyVideos) {
  std::vector<bool> asked;
  api::set_pick_files([&](bool video) {
    asked.push_back(video);
    return std::vector<std::string>{"/x/a.MP4", "/x/notes.txt", "/x/b.mkv", "/x/c.png"};
  });
  auto v = srv().post("/api/refs/pick-files?video=true", "").json();
  // Endings match in any letter case and the chosen order is kept. Without the video flag the list
  // passes through whole, even notes.txt.
  EXPECT_EQ(v["paths"], ojson::parse(R"(["/x/a.MP4","/x/b.mkv"])"));
  auto i = srv().post("/api/refs/pick-files", "").json();
  EXPECT_EQ(i["paths"], ojson::parse(R"(["/x/a.MP4","/x/notes.txt","/x/b.mkv","/x/c.png"])"));
  EXPECT_EQ(asked, (std::vector<bool>{true, false}));
}

TEST_F(MediaRoutes, PickFolderListsInNaturalOrder) {
  fs::path dir = work_ / "pick me";
  for (auto n : {"img10.png", "img2.png", "IMG1.jpg", "readme.md", "v2.mp4", "v10.MOV"}) put(dir / n, "x");
  fs::create_directories(dir / "folder.png");  // named like an image: listed like one
  // The hook reads this variable by reference, so resetting it later turns the same hook into a
  // cancelled dialog.
  std::optional<std::string> answer = dir.string();
  api::set_pick_folder([&] { return answer; });
  auto r = srv().post("/api/refs/pick-folder", "").json();
  ojson want = ojson::array();
  // Letter case is ignored and digits compare as numbers: img2 comes before img10, though plain
  // text order would reverse them. The videos and readme.md are left out.
  for (auto n : {"folder.png", "IMG1.jpg", "img2.png", "img10.png"}) want.push_back((dir / n).string());
  EXPECT_EQ(r["paths"], want);
  EXPECT_EQ(r["folder"], dir.string());
  auto v = srv().post("/api/refs/pick-folder?video=1", "").json();
  EXPECT_EQ(v["paths"], ojson::array({(dir / "v2.mp4").string(), (dir / "v10.MOV").string()}));

  answer.reset();  // cancelled
  auto c = srv().post("/api/refs/pick-folder", "");
  // The raw body is compared, so a cancelled dialog gives an empty list and no "folder" key at
  // all.
  EXPECT_EQ(c.body, R"({"ok":true,"paths":[]})");
}

// The dialogs answer what the user chose; a link to a picture or video is answered as the file it
// leads to, a link to anything else as it was chosen.
TEST_F(MediaRoutes, PickersAnswerTheFileALinkLeadsTo) {
  const fs::path dir = work_ / "chosen";
  put(work_ / "real" / "face.png", "x");
  put(work_ / "real" / "clip.mp4", "x");
  put(work_ / "real" / "notes.txt", "x");
  fs::create_directories(dir);
  fs::create_symlink(work_ / "real" / "face.png", dir / "a.png");
  fs::create_symlink(work_ / "real" / "clip.mp4", dir / "b.mp4");
  fs::create_symlink(work_ / "real" / "notes.txt", dir / "c.png");
  // The expected paths are made canonical too, since the work folder itself may lie behind a link.
  const std::string face = fs::canonical(work_ / "real" / "face.png").string();
  const std::string clip = fs::canonical(work_ / "real" / "clip.mp4").string();
  api::set_pick_files([&](bool) {
    return std::vector<std::string>{(dir / "a.png").string(), (dir / "b.mp4").string(), (dir / "c.png").string()};
  });
  EXPECT_EQ(srv().post("/api/refs/pick-files", "").json()["paths"],
            ojson::array({face, clip, (dir / "c.png").string()}));
  EXPECT_EQ(srv().post("/api/refs/pick-files?video=true", "").json()["paths"], ojson::array({clip}));
  api::set_pick_folder([&] { return std::optional<std::string>(dir.string()); });
  // The order follows the names in the chosen folder, a.png before c.png, and not the paths the
  // links lead to: "chosen/c.png" would sort before "real/face.png".
  EXPECT_EQ(srv().post("/api/refs/pick-folder", "").json()["paths"], ojson::array({face, (dir / "c.png").string()}));
  EXPECT_EQ(srv().post("/api/refs/pick-folder?video=true", "").json()["paths"], ojson::array({clip}));
}

TEST_F(MediaRoutes, LocalImageSendsTheFileOrAClampedThumbnail) {
  fs::path png = work_ / "Ảnh gốc.png";
  make_png(png, 1000, 300, 4);  // with alpha: the JPEG drops it
  auto whole = srv().get("/api/local-image?path=" + esc(png.string()));
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, slurp(png));
  EXPECT_EQ(whole.header("content-type"), "image/png");

  auto small = srv().get("/api/local-image?path=" + esc(png.string()) + "&w=64");
  ASSERT_EQ(small.status, 200);
  auto [w64, h64] = jpeg_size(small.body);
  EXPECT_EQ(w64, 64);
  // The picture must fit a box of 64 by 128. At 1000x300 the width is the limit, which leaves a
  // height of about 19.
  EXPECT_LE(h64, 128);
  // Unlike /thumb, this route sends no cache-control header.
  EXPECT_FALSE(small.header("cache-control"));

  // Widths are clamped before they enter the cache name.
  struct Case {
    int asked, made;
  } cases[] = {{10, 48}, {5000, 800}};
  for (auto c : cases) {
    auto r = srv().get("/api/local-image?path=" + esc(png.string()) + "&w=" + std::to_string(c.asked));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(jpeg_size(r.body).first, c.made);
    struct stat st {};
    ASSERT_EQ(::stat(png.c_str(), &st), 0);
    // The cache name depends on the modification time in nanoseconds, so the test rebuilds that
    // number from the file itself to find the cached picture.
    int64_t ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    fs::path cached = paths::THUMBS() / api::thumb_cache_name(png.string(), ns, c.made, false);
    EXPECT_TRUE(fs::exists(cached)) << c.asked;
    EXPECT_EQ(slurp(cached), r.body);
  }
  // A tall image fits a box twice as high as wide, and is never enlarged.
  fs::path tall = work_ / "tall.png";
  make_png(tall, 100, 1000);
  auto t = srv().get("/api/local-image?path=" + esc(tall.string()) + "&w=300");
  // Width 300 gives a box of 300x600. Height is the limit: 600/1000 scales 100x1000 down to
  // 60x600.
  EXPECT_EQ(jpeg_size(t.body), std::make_pair(60, 600));
  fs::path tiny = work_ / "tiny.bmp";
  // libvips picks the file format from the suffix when saving, so the picture is written as .png
  // and renamed afterwards.
  vips::VImage::black(20, 10).cast(VIPS_FORMAT_UCHAR).write_to_file((work_ / "tiny.png").c_str());
  fs::rename(work_ / "tiny.png", tiny);  // a PNG under a .bmp name: the loader goes by content
  auto s = srv().get("/api/local-image?path=" + esc(tiny.string()) + "&w=300");
  EXPECT_EQ(jpeg_size(s.body), std::make_pair(20, 10));
}

TEST_F(MediaRoutes, TouchingAFileGivesANewCacheName) {
  fs::path png = work_ / "t.png";
  make_png(png, 200, 200);
  auto first = srv().get("/api/local-image?path=" + esc(png.string()) + "&w=100");
  ASSERT_EQ(first.status, 200);
  auto before = cache_files();
  auto again = srv().get("/api/local-image?path=" + esc(png.string()) + "&w=100");
  EXPECT_EQ(cache_files(), before) << "a second request reuses the cached picture";
  // The second entry is the modification time: 1700000000 s and 123456 µs make the
  // 1700000000123456000 ns expected in the new cache name.
  struct timeval tv[2] = {{1700000000, 0}, {1700000000, 123456}};
  ASSERT_EQ(::utimes(png.c_str(), tv), 0);
  auto after = srv().get("/api/local-image?path=" + esc(png.string()) + "&w=100");
  ASSERT_EQ(after.status, 200);
  auto now = cache_files();
  // Exactly one name is added; the picture made for the old time stays in the cache.
  EXPECT_EQ(now.size(), before.size() + 1);
  EXPECT_TRUE(now.count(api::thumb_cache_name(png.string(), 1700000000123456000LL, 100, false)));
  for (auto& n : now) EXPECT_EQ(n.find(".tmp"), std::string::npos) << "no temporary file left: " << n;
}

TEST_F(MediaRoutes, LocalImageOfAVideoIsAPosterFrame) {
  fs::path mov = work_ / "ref clip.mov";
  make_clip(mov, 1.5, 640, 360);
  auto r = srv().get("/api/local-image?path=" + esc(mov.string()));
  ASSERT_EQ(r.status, 200) << r.body;
  // No width is asked for, so 240 applies: 360 * 240 / 640 is 135, which becomes the even 136.
  EXPECT_EQ(jpeg_size(r.body), std::make_pair(240, 136));  // height even, aspect kept
}

TEST_F(MediaRoutes, LocalRoutesRefuseWhatIsNotAnImageOrVideo) {
  fs::path png = work_ / "a.png", txt = work_ / "secret.txt", mp4 = work_ / "v.mp4";
  make_png(png, 10, 10);
  put(txt, "secret");
  make_clip(mp4, 1);
  // The ending says picture but the link leads to a text file. The 404 shows that the target
  // decides, not the link's name.
  fs::create_symlink(txt, work_ / "disguised.png");
  fs::create_directories(work_ / "dir.png");
  struct Case {
    std::string target;
    long status;
  } cases[] = {
      {"/api/local-video?path=" + esc(png.string()), 404},
      {"/api/local-video?path=" + esc(txt.string()), 404},
      {"/api/local-video?path=" + esc((work_ / "missing.mp4").string()), 404},
      {"/api/local-image?path=" + esc(txt.string()), 404},
      {"/api/local-image?path=" + esc((work_ / "disguised.png").string()), 404},
      {"/api/local-image?path=" + esc((work_ / "dir.png").string()), 404},
      {"/api/local-image?path=" + esc((work_ / "missing.png").string()), 404},
      {"/api/local-image", 422},
      // Relative paths are refused, even one that leads to a real image from where the
      // process runs.
      {"/api/local-image?path=" + esc(fs::relative(png, fs::current_path()).string()), 404},
      {"/api/local-video?path=" + esc(fs::relative(mp4, fs::current_path()).string()), 404},
      {"/api/local-image?path=" + esc(png.string()), 200},
      {"/api/local-video?path=" + esc(mp4.string()), 200},
  };
  for (auto& c : cases) {
    auto r = srv().get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    // The refusals share one detail text, so a reply does not tell a missing file from one of the
    // wrong kind.
    if (c.status == 404) EXPECT_EQ(r.json()["detail"], "Not Found");
  }
}

TEST_F(MediaRoutes, LocalVideoHonoursByteRanges) {
  fs::path mp4 = work_ / "Phim ngắn.mp4";
  make_clip(mp4, 1);
  std::string all = slurp(mp4);
  ASSERT_GT(all.size(), 1000u);
  auto r = srv().get("/api/local-video?path=" + esc(mp4.string()), {"Range: bytes=100-499"});
  EXPECT_EQ(r.status, 206);
  // Both ends of a byte range are included, so 100-499 is 400 bytes.
  EXPECT_EQ(r.body, all.substr(100, 400));
  EXPECT_EQ(r.header("content-range"), "bytes 100-499/" + std::to_string(all.size()));
  EXPECT_EQ(r.header("content-type"), "video/mp4");
  auto whole = srv().get("/api/local-video?path=" + esc(mp4.string()));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, all);
}

TEST_F(MediaRoutes, ResultThumbnailsStayInsideTheOutputFolder) {
  make_png(out_ / "P" / "a.png", 300, 300);
  make_png(work_ / "outside.png", 300, 300);
  fs::create_symlink(work_ / "outside.png", out_ / "P" / "link.png");
  fs::create_directories(out_ / "P" / "sub.png");
  make_clip(out_ / "P" / "v.mov", 1);
  // `rel` goes into the URL as it stands, so entries that need escaping are written already
  // escaped, such as "..%2F".
  struct Case {
    std::string rel;
    long status;
  } cases[] = {
      {"P/a.png", 200},
      {"P/../P/a.png", 200},
      {"P/../../outside.png", 404},
      {"..%2Foutside.png", 404},
      {esc((work_ / "outside.png").string()), 404},  // an absolute path
      {"P/link.png", 404},                           // a link that points out of the folder
      {"P/sub.png", 404},
      {"P/v.mov", 404},  // results in other containers get no picture
      {"P/missing.png", 404},
  };
  for (auto& c : cases) {
    auto r = srv().get("/thumb/" + c.rel + "?w=100");
    EXPECT_EQ(r.status, c.status) << c.rel;
    if (c.status == 200) {
      EXPECT_EQ(r.header("cache-control"), "max-age=86400");
      EXPECT_EQ(jpeg_size(r.body).first, 100);
    }
  }
}

TEST_F(MediaRoutes, ResultVideoPosterEvenForAClipShorterThanASecond) {
  // A clip of 0.4 seconds has no frame at the one-second mark, yet a poster must still come out of
  // it.
  make_clip(out_ / "Dự án" / "1. ngắn.mp4", 0.4, 320, 180);
  make_clip(out_ / "Dự án" / "2. dài.MP4", 2, 320, 180);
  // The same names as above, written as percent-encoded UTF-8. The second also shows that an
  // upper-case .MP4 is accepted.
  for (auto rel : {"D%E1%BB%B1%20%C3%A1n/1.%20ng%E1%BA%AFn.mp4", "D%E1%BB%B1%20%C3%A1n/2.%20d%C3%A0i.MP4"}) {
    auto r = srv().get(std::string("/thumb/") + rel);
    ASSERT_EQ(r.status, 200) << rel;
    EXPECT_EQ(r.header("cache-control"), "max-age=86400");
    EXPECT_EQ(jpeg_size(r.body), std::make_pair(240, 136)) << rel;  // default width
  }
}

TEST_F(MediaRoutes, AnExistingPosterNeedsNeitherFfmpegNorTheGate) {
  make_clip(out_ / "P" / "v.mp4", 1);
  auto first = srv().get("/thumb/P/v.mp4?w=120");
  ASSERT_EQ(first.status, 200);
  // Hold every permit of the gate: a request that waited for it would never be answered.
  for (int i = 0; i < 3; ++i) api::vthumb_gate().acquire();
  // The width must match the first request, because it is part of the cache name; another width
  // would need a new frame and so a permit.
  auto second = srv().get("/thumb/P/v.mp4?w=120");
  // The permits go back before the results are checked. The gate outlives this test, and later
  // poster requests would wait on it.
  for (int i = 0; i < 3; ++i) api::vthumb_gate().release();
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, first.body);
}

TEST_F(MediaRoutes, AtMostThreePosterFramesAreTakenAtOnce) {
  // Five different files, so no request can be answered from a poster cached for another.
  for (int i = 0; i < 5; ++i) make_clip(out_ / "G" / (std::to_string(i) + ".mp4"), 1);
  // With two permits held by the test, only one extraction may run: the five requests are
  // served one after another, and all still succeed.
  api::vthumb_gate().acquire();
  api::vthumb_gate().acquire();
  std::vector<std::thread> ts;
  std::atomic<int> okc{0};
  for (int i = 0; i < 5; ++i)
    ts.emplace_back([&, i] {
      if (srv().get("/thumb/G/" + std::to_string(i) + ".mp4").status == 200) ++okc;
    });
  // Join before releasing: the two permits must stay held until the last request is done, or more
  // than one extraction could run.
  for (auto& t : ts) t.join();
  api::vthumb_gate().release();
  api::vthumb_gate().release();
  EXPECT_EQ(okc.load(), 5);
  // All permits are back: three can be taken without waiting.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(api::vthumb_gate().try_acquire());
  // Taking the permits was only a probe; they must be returned for the tests that follow.
  for (int i = 0; i < 3; ++i) api::vthumb_gate().release();
}

TEST_F(MediaRoutes, UnreadableInputsFailWithoutLeavingAnything) {
  fs::path broken = work_ / "broken.png";
  put(broken, "this is not a picture");
  auto before = cache_files();
  // The width matters here: without one the file would be sent as it is and not decoded at all.
  auto r = srv().get("/api/local-image?path=" + esc(broken.string()) + "&w=64");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["ok"], false);
  EXPECT_EQ(cache_files(), before) << "nothing cached, no temporary file left";

  // A broken video gets no poster frame at either seek point: 404, nothing cached.
  put(out_ / "P" / "broken.mp4", "not a video");
  EXPECT_EQ(srv().get("/thumb/P/broken.mp4").status, 404);
  EXPECT_EQ(cache_files(), before);

  // A chosen folder that disappeared before it could be listed.
  api::set_pick_folder([&] { return std::optional<std::string>((work_ / "gone").string()); });
  // Listing the missing folder fails, and the failure is answered as a 500, unlike a cancelled
  // dialog, which is a normal empty answer.
  auto f = srv().post("/api/refs/pick-folder", "");
  EXPECT_EQ(f.status, 500);
  EXPECT_EQ(f.json()["ok"], false);
}

TEST_F(MediaRoutes, AHangingFfmpegIsKilledAndTheGateComesBack) {
  // An ffmpeg stand-in that never answers, found first in the application's bin folder.
  fs::path app = work_ / "app";
  // `exec` replaces the shell with sleep, so killing the started process ends the sleep too and
  // leaves no child behind.
  put(app / "bin" / "ffmpeg", "#!/bin/sh\nexec sleep 30\n");
  fs::permissions(app / "bin" / "ffmpeg", fs::perms::owner_all);
  auto old_folders = zrstudio::ffmpeg::app_folders();
  zrstudio::ffmpeg::set_app_folders(app.string(), app.string());
  auto old_limit = api::VTHUMB_TIMEOUT;
  api::VTHUMB_TIMEOUT = std::chrono::milliseconds(300);
  make_clip(out_ / "P" / "v.mp4", 1);
  auto before = cache_files();
  // More requests than permits: each one must give its permit back after the kill.
  std::vector<std::thread> ts;
  std::atomic<int> failed{0};
  // Four requests for three permits: the fourth can start its ffmpeg only after one of the others
  // has given its permit back.
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      // A timeout is answered with 500, while a video that yields no frame gets 404. The counter
      // is atomic because the threads share it.
      if (srv().get("/thumb/P/v.mp4").status == 500) ++failed;
    });
  // The requests must be finished before the timeout and the folders are restored, since they
  // depend on both while running.
  for (auto& t : ts) t.join();
  api::VTHUMB_TIMEOUT = old_limit;
  zrstudio::ffmpeg::set_app_folders(old_folders.first, old_folders.second);
  EXPECT_EQ(failed.load(), 4);
  EXPECT_EQ(cache_files(), before);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(api::vthumb_gate().try_acquire());
  for (int i = 0; i < 3; ++i) api::vthumb_gate().release();
  // With the real ffmpeg again, the picture is made.
  EXPECT_EQ(srv().get("/thumb/P/v.mp4").status, 200);
}
