// All Media's media cache, previews, frame grabs, saving and joining: the routes over HTTP, the
// Muse side scripted (files read through the page helper's raw reads), ffmpeg real.
#include "time_limits.h"
#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "../unit/allmedia_fake.h"
#include "test_routes_harness.h"
#include "zrstudio/allmedia/media.h"
#include "zrstudio/allmedia/routes.h"
#include "zrstudio/base/process.h"
#include "zrstudio/base/ffmpeg.h"
#include "zrstudio/merger.h"
#include "zrstudio/paths.h"

using namespace amtest;
using routes_test::Res;
namespace merger = zrstudio::merger;
namespace process = zrstudio::process;

namespace {

std::string b64(const std::string& s) {
  // The encoded length includes a terminating zero byte, which the resize below drops: three input
  // bytes give a length of 5 and a result of 4 characters.
  std::string out(sodium_base64_encoded_len(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Width of a JPEG from its start-of-frame marker.
int jpeg_width(const std::string& d) {
  // Starts after the two-byte start-of-image marker and steps from segment to segment. The bound
  // keeps d[i + 8], the furthest byte read, inside the data.
  for (std::size_t i = 2; i + 9 < d.size();) {
    if (static_cast<unsigned char>(d[i]) != 0xFF) return -1;
    unsigned char m = static_cast<unsigned char>(d[i + 1]);
    std::size_t len = (static_cast<unsigned char>(d[i + 2]) << 8) | static_cast<unsigned char>(d[i + 3]);
    // After the marker come two length bytes, one precision byte and two height bytes, so the
    // width is at offsets 7 and 8, high byte first: 0x01 0x68 is 360.
    if (m >= 0xC0 && m <= 0xC2) return (static_cast<unsigned char>(d[i + 7]) << 8) | static_cast<unsigned char>(d[i + 8]);
    // The length counts its own two bytes but not the marker, hence the extra 2.
    i += 2 + len;
  }
  return -1;
}

// Renders a synthetic test pattern at 25 frames a second, so no sample video is needed. The file's
// bytes are returned so that a test can put them in `files` as Muse's copy.
std::string make_clip(const fs::path& p, double seconds, const std::string& size = "320x180") {
  auto r = process::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                         "testsrc2=size=" + size + ":rate=25:duration=" + std::to_string(seconds), "-pix_fmt", "yuv420p",
                         "-c:v", "libx264", p.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return routes_test::slurp(p);
}

double probe_seconds(const fs::path& p) {
  auto r = process::run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", p.string()});
  // Empty output from a failed probe becomes 0, which then fails the caller's duration check.
  return std::atof(r.out.c_str());
}

// Fixture that replaces the browser page with muse_page: a route asks the client of account a1 for
// a file, the client evaluates page expressions, and these are answered from `files`. The maps and
// counters belong to the loop thread, so tests set and read them through run_on_loop.
class MediaTest : public AllMediaTest {
 protected:
  void SetUp() override {
    // The server is created before the base fixture's setup and reset after its teardown, so it
    // spans the base fixture's whole life. Keep the two in mirror order.
    server = std::make_unique<routes_test::Server>([](zrstudio::api::App& a) { allmedia::register_routes(a); });
    AllMediaTest::SetUp();
    account("a1", "Acc One", 1);
    async::run_on_loop([&] {
      (void)worker::runner().client("a1");
      fake("a1").m.page = [this](const std::string& e) { return muse_page(e); };
      // Only slices are delayed, which keeps a download open long enough for other requests to
      // meet it. slice_ms is read on each call, so a test can set it after this setup.
      fake("a1").m.delay = [this](const std::string& e) { return e.rfind("window.__zr.rawSlice(", 0) == 0 ? slice_ms : 0; };
    });
    // Cache names depend on account, path and size, and tests reuse these. A file left by an
    // earlier test would be served without an open and upset the counts.
    fs::remove_all(allmedia::CACHE());
    fs::create_directories(allmedia::CACHE());
  }
  void TearDown() override {
    AllMediaTest::TearDown();
    server.reset();
  }

  // The page helper's raw reads over `files` (loop only).
  Json muse_page(const std::string& e) {
    // Drops the head and the closing parenthesis and parses the rest as a JSON array:
    // window.__zr.rawSlice(1,0,512) becomes [1,0,512].
    auto arg = [&](const std::string& head) { return Json::parse("[" + e.substr(head.size(), e.size() - head.size() - 1) + "]"); };
    if (e.rfind("window.__zr.rawOpen(", 0) == 0) {
      const std::string path = arg("window.__zr.rawOpen(")[0];
      // Recorded before the existence check, so failed opens are counted too.
      opens.push_back(path);
      // The routes pass this text on after their own prefix, which lets tests compare the full
      // detail.
      if (!files.count(path)) throw zrstudio::engine::cdp::CDPError("Error: file not found: " + path);
      handles[++next_handle] = path;
      // The peak of handles open at the same moment, which is how the download limit is measured.
      max_open = std::max(max_open, static_cast<int>(handles.size()));
      // A non-zero short_by announces more bytes than the slices will deliver, imitating a
      // truncated file.
      return Json{{"id", next_handle}, {"size", files[path].size() + short_by}};
    }
    if (e.rfind("window.__zr.rawSlice(", 0) == 0) {
      Json a = arg("window.__zr.rawSlice(");
      const std::string& data = files[handles[a[0].get<int>()]];
      std::size_t off = a[1].get<std::size_t>(), n = a[2].get<std::size_t>();
      // An offset at or beyond the end gives an empty slice. substr shortens a count that runs
      // past the end, but throws when the offset itself is too large.
      return b64(off < data.size() ? data.substr(off, n) : "");
    }
    if (e.rfind("window.__zr.rawClose(", 0) == 0) {
      // Frees the slot. Without it, finished downloads would still count towards max_open.
      handles.erase(arg("window.__zr.rawClose(")[0].get<int>());
      return nullptr;
    }
    return nullptr;
  }

  Res get(const std::string& path) { return server->get(path); }
  Res post(const std::string& path, const Json& body) { return server->post(path, body.dump()); }
  static std::string detail(const Res& r) { return r.json().value("detail", std::string("?")); }
  // Read on the loop because muse_page appends to the vector there.
  int n_opens() { return async::run_on_loop([&] { return static_cast<int>(opens.size()); }); }

  std::unique_ptr<routes_test::Server> server;
  std::map<std::string, std::string> files;
  std::map<int, std::string> handles;
  std::vector<std::string> opens;
  int next_handle = 0, max_open = 0, slice_ms = 0;
  std::size_t short_by = 0;
};

TEST(AllMediaCacheName, KeyAndEnding) {
  routes_test::app_base();  // the data folder of this test program
  // The ending comes from the last path segment, with any query cut off first, and is lowercased.
  // A leading dot is not an ending, and one that is empty, too long or holds anything but plain
  // characters becomes .bin.
  struct Case {
    std::string path, ext;
  } cases[] = {
      {"images/a.PNG?x=1", ".png"}, {"/outputs/t/video-1.mp4", ".mp4"}, {"/a/noext", ".bin"},
      {"/a/.hidden", ".bin"},       {"/a/..", ".bin"},                  {"/a/b.tar.GZ", ".gz"},
      {"/a/page.html", ".html"},    {"/a/x.toolongext", ".bin"},        {"/a/x.p p", ".bin"},
      {"/a/x.", ".bin"},            {"/a/x.mp4/../evil", ".bin"},       {"/a/x.j%2Fpg", ".bin"},
      {"/a/x.jpg?y=z.exe", ".jpg"}, {"C:\\a\\b.Mov", ".mov"},
  };
  for (const auto& c : cases) EXPECT_EQ(allmedia::safe_ext(c.path), c.ext) << c.path;
  // First 24 hex digits of SHA-1("acc|images/a.PNG?x=1|512"), computed outside the program.
  EXPECT_EQ(fs::path(allmedia::_cache_file("acc", "images/a.PNG?x=1", 512)).filename().string(), "964ac25e48feb1ccfebac557.png");
  // The size is part of the key, so a request without a size (0) and one with size 10 use separate
  // files.
  EXPECT_NE(allmedia::_cache_file("acc", "/v.mp4", 0), allmedia::_cache_file("acc", "/v.mp4", 10));
}

TEST(AllMediaNames, LabelsWidthsAndSeeks) {
  // Accents are stripped, đ becomes d, runs of other characters become one underscore, a file
  // ending is dropped and the result is cut at 50. An empty label falls back to the file's name,
  // but a label with nothing usable in it gives "media".
  struct L {
    std::string label, path, out;
  } labels[] = {
      {"Cảnh đẹp #1", "/x.mp4", "Canh_dep_1"}, {"đường phố", "/x.mp4", "duong_pho"},
      {std::string(80, 'a'), "/x.mp4", std::string(50, 'a')}, {"!!! ###", "/x.mp4", "media"},
      {"日本語", "/x.mp4", "media"}, {"", "/outputs/t/clip-01.mp4", "clip_01"}, {"du an", "/x", "du_an"},
      {"Ảnh.final.png", "/x", "Anh_final"},
  };
  for (const auto& l : labels) EXPECT_EQ(allmedia::save_label(l.label, l.path), l.out) << l.label;
  // Widths are held between 120 and 720: 50 is raised to 120, 360 passes through and 5000 is
  // lowered to 720.
  std::pair<long, long> widths[] = {{50, 120}, {0, 120}, {-5, 120}, {360, 360}, {5000, 720}};
  for (auto [in, out] : widths) EXPECT_EQ(allmedia::clamp_width(in), out);
  // Negative times become zero and the rest are rounded to three decimals.
  std::pair<double, std::string> seeks[] = {{-2, "0.000"}, {2, "2.000"}, {1.5, "1.500"}, {3.14159, "3.142"}};
  for (auto& [in, out] : seeks) EXPECT_EQ(allmedia::seek_text(in), out);
}

TEST_F(MediaTest, TenRequestsForOneFileMakeOneDownload) {
  // The extra 17 bytes make the size odd, so no even slice size divides it and the last slice is a
  // partial one.
  std::string data(3 * 1024 * 1024 + 17, '\0');
  // Because 31 is odd, the pattern runs through all 256 byte values, including zero and those
  // above 127, which must survive both base64 and the HTTP body.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
  async::run_on_loop([&] {
    files["/outputs/t/video-1.mp4"] = data;
    // Slows the first download so that the other requests arrive while it is still running.
    slice_ms = 100;
  });
  std::vector<std::future<Res>> replies;
  for (int i = 0; i < 10; ++i)
    replies.push_back(std::async(std::launch::async, [&] { return get("/api/am/media?account_id=a1&path=%2Foutputs%2Ft%2Fvideo-1.mp4&size=" + std::to_string(data.size())); }));
  for (auto& f : replies) {
    Res r = f.get();
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(r.body == data);
    EXPECT_EQ(r.header("content-type"), "video/mp4");
    EXPECT_EQ(r.header("cache-control"), "max-age=31536000");
  }
  // Ten replies from one open: the requests that came later waited for the same download.
  EXPECT_EQ(n_opens(), 1);
  // Must use the same size as the query, as another size would name another file.
  const fs::path cached = allmedia::_cache_file("a1", "/outputs/t/video-1.mp4", static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(routes_test::slurp(cached), data);
  EXPECT_FALSE(fs::exists(cached.string() + ".part"));
  // Served from the disk from now on.
  EXPECT_EQ(get("/api/am/media?account_id=a1&path=%2Foutputs%2Ft%2Fvideo-1.mp4&size=" + std::to_string(data.size())).status, 200);
  EXPECT_EQ(n_opens(), 1);
}

TEST_F(MediaTest, AtMostThreeDownloadsOfOneAccountAtOnce) {
  async::run_on_loop([&] {
    // Five different paths, so no request can share another's download and each needs its own
    // open.
    for (int i = 0; i < 5; ++i) files["/f" + std::to_string(i) + ".png"] = std::string(1000 + i, 'x');
    slice_ms = 200;
  });
  std::vector<std::future<Res>> replies;
  // i is captured by value because the loop moves on while the threads are still running.
  for (int i = 0; i < 5; ++i)
    replies.push_back(std::async(std::launch::async, [&, i] { return get("/api/am/media?account_id=a1&path=/f" + std::to_string(i) + ".png"); }));
  for (auto& f : replies) EXPECT_EQ(f.get().status, 200);
  EXPECT_EQ(n_opens(), 5);
  // Equality checks both sides: the limit of three is never exceeded, and downloads do run in
  // parallel up to it.
  EXPECT_EQ(async::run_on_loop([&] { return max_open; }), 3);
}

TEST_F(MediaTest, FailedOrShortDownloadsLeaveNoCacheFile) {
  async::run_on_loop([&] { slice_ms = 100; });
  std::vector<std::future<Res>> replies;
  // Launched together, so each waiting caller has to receive the error, not just the one whose
  // request began the download.
  for (int i = 0; i < 3; ++i) replies.push_back(std::async(std::launch::async, [&] { return get("/api/am/media?account_id=a1&path=/late.png&size=4"); }));
  for (auto& f : replies) {
    Res r = f.get();
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(detail(r), "Không tải được file từ Muse: Error: file not found: /late.png");
  }
  const fs::path cached = allmedia::_cache_file("a1", "/late.png", 4);
  EXPECT_FALSE(fs::exists(cached));
  // The next call starts a new download.
  async::run_on_loop([&] { files["/late.png"] = "abcd"; });
  // Getting the bytes now shows that the earlier failure was not remembered for this path and
  // size.
  EXPECT_EQ(get("/api/am/media?account_id=a1&path=/late.png&size=4").body, "abcd");
  // Fewer bytes than the page announced.
  async::run_on_loop([&] {
    files["/short.png"] = "abc";
    // The page announces 3 + 5 = 8 bytes and delivers 3. The difference must be reported as an
    // error, not cached as a complete file.
    short_by = 5;
  });
  Res r = get("/api/am/media?account_id=a1&path=/short.png");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(detail(r), "Không tải được file từ Muse: Tải file bị thiếu dữ liệu");
  // The request gave no size, which the cache name records as 0.
  EXPECT_FALSE(fs::exists(allmedia::_cache_file("a1", "/short.png", 0)));
  EXPECT_EQ(get("/api/am/media?account_id=ghost&path=/late.png").status, 404);
}

TEST_F(MediaTest, OnlyPicturesAndVideosAreServedAsThemselves) {
  async::run_on_loop([&] {
    files["/x/page.html"] = "<script>alert(1)</script>";
    files["/x/raw"] = "raw";
    files["/x/pic.JPG"] = "jpg";
  });
  // The type follows the ending, whatever its case. Anything that is not a picture or video goes
  // out as a plain download, so a page stored in Muse is not shown under this server's origin.
  struct Case {
    std::string path, type;
    bool download;
  } cases[] = {{"/x/page.html", "application/octet-stream", true}, {"/x/raw", "application/octet-stream", true},
               {"/x/pic.JPG", "image/jpeg", false}};
  for (const auto& c : cases) {
    Res r = get("/api/am/media?account_id=a1&path=" + c.path);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), c.type) << c.path;
    EXPECT_EQ(r.header("content-disposition").has_value(), c.download) << c.path;
    if (c.download) {
      EXPECT_EQ(r.header("content-disposition")->rfind("attachment", 0), 0u);
      // Tells the browser not to guess a type from the content.
      EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    }
  }
  // An empty file under the cache name counts as absent.
  const fs::path cached = allmedia::_cache_file("a1", "/x/raw", 0);
  routes_test::put(cached, "");
  EXPECT_EQ(get("/api/am/media?account_id=a1&path=/x/raw").body, "raw");
  // Three opens for the table above and a fourth because the emptied cache file had to be fetched
  // again.
  EXPECT_EQ(n_opens(), 4);
}

TEST_F(MediaTest, PreviewsFramesAndLocalCopies) {
  const std::string clip = make_clip(dir / "clip.mp4", 1.0);
  // At 0.3 s this clip has only a handful of frames, and a preview must still come out of it.
  const std::string tiny = make_clip(dir / "tiny.mp4", 0.3);
  async::run_on_loop([&] {
    files["/v/clip.mp4"] = clip;
    files["/v/tiny.mp4"] = tiny;
    files["/v/noext"] = "bytes";
  });
  const std::string q = "/api/am/thumb?account_id=a1&path=/v/clip.mp4";
  // No width means 360, while 50 and 5000 are pulled to the limits of 120 and 720.
  std::pair<std::string, int> widths[] = {{"", 360}, {"&w=50", 120}, {"&w=5000", 720}};
  // Previews sit beside the cached file under its name without the ending, one per width, such as
  // the stem followed by _t360.jpg.
  const std::string stem = fs::path(allmedia::_cache_file("a1", "/v/clip.mp4", 0)).replace_extension().string();
  for (auto& [arg, px] : widths) {
    Res r = get(q + arg);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "image/jpeg");
    EXPECT_EQ(r.header("cache-control"), "max-age=31536000");
    EXPECT_EQ(jpeg_width(r.body), px) << arg;
    EXPECT_TRUE(fs::exists(stem + "_t" + std::to_string(px) + ".jpg"));
  }
  Res r = get("/api/am/thumb?account_id=a1&path=/v/tiny.mp4&w=240");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(jpeg_width(r.body), 240);
  // No temporary render file is left beside the previews.
  for (auto& e : fs::directory_iterator(allmedia::CACHE())) EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();

  // Frames.
  r = post("/api/am/frame", Json{{"account_id", "a1"}, {"path", "/v/clip.mp4"}, {"t", -2}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string frame = r.json()["path"];
  EXPECT_EQ(fs::path(frame).parent_path(), zrstudio::paths::REFS());
  EXPECT_EQ(fs::path(frame).filename().string().rfind("frame_", 0), 0u);
  EXPECT_GT(fs::file_size(frame), 0u);
  // Thirty seconds lies beyond the end of a one-second clip, so there is no frame to grab and the
  // request fails.
  r = post("/api/am/frame", Json{{"account_id", "a1"}, {"path", "/v/clip.mp4"}, {"t", 30}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r).rfind("Không bắt được khung hình: ", 0), 0u) << r.body;
  // Sent as raw text because 1e999 does not fit a double and could not be written through a Json
  // value. Only the 4xx class is pinned.
  r = server->post("/api/am/frame", R"({"account_id":"a1","path":"/v/clip.mp4","t":1e999})");
  EXPECT_EQ(r.status / 100, 4) << r.body;

  // Local copies: a new name every time, the ending of the cached copy.
  std::string a = post("/api/am/localize", Json{{"account_id", "a1"}, {"path", "/v/noext"}}).json()["path"];
  std::string b = post("/api/am/localize", Json{{"account_id", "a1"}, {"path", "/v/noext"}}).json()["path"];
  EXPECT_NE(a, b);
  EXPECT_EQ(fs::path(a).extension(), ".bin");
  EXPECT_EQ(routes_test::slurp(a), "bytes");

  // Without ffmpeg: an existing preview is still served, a missing one is refused.
  const char* old_path = std::getenv("PATH");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  std::string saved = old_path ? old_path : "";
  fs::create_directories(dir / "empty");
  ::setenv("PATH", (dir / "empty").c_str(), 1);
  // The app folders are emptied along with PATH, since ffmpeg can be found through either.
  zrstudio::ffmpeg::set_app_folders((dir / "empty").string(), (dir / "empty").string());
  // The default width of 360 was rendered above and comes from the disk. Width 200 was not, so the
  // next request would need ffmpeg.
  EXPECT_EQ(get(q).status, 200);
  r = get(q + "&w=200");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(detail(r), "Không có ffmpeg");
  r = post("/api/am/frame", Json{{"account_id", "a1"}, {"path", "/v/clip.mp4"}});
  EXPECT_EQ(detail(r), "Không tìm thấy ffmpeg trên máy");
  r = post("/api/am/merge", Json{{"items", {Json{{"account_id", "a1"}, {"path", "/v/clip.mp4"}}, Json{{"account_id", "a1"}, {"path", "/v/tiny.mp4"}}}}});
  EXPECT_EQ(detail(r), "Không tìm thấy ffmpeg trên máy");
  ::setenv("PATH", saved.c_str(), 1);
  // Puts the lookup back for the tests that run after this one.
  zrstudio::ffmpeg::set_app_folders("", "");
}

TEST_F(MediaTest, FfmpegOpensOnlyPicturesAndVideosAndReadsOnlyLocalFiles) {
  const std::string clip = make_clip(dir / "clip.mp4", 1.0);
  // A playlist from Muse that names a file of this machine.
  const std::string playlist =
      "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + (dir / "clip.mp4").string() + "\n#EXT-X-ENDLIST\n";
  async::run_on_loop([&] {
    files["/v/clip.mp4"] = clip;
    files["/v/list.m3u8"] = playlist;
    files["/v/page.html"] = "<p>x</p>";
  });
  // An ffmpeg that writes down its arguments before doing its work.
  const fs::path shim = dir / "shim";
  const fs::path runs = dir / "ffmpeg-runs.txt";
  // Each run appends one line of arguments, then hands over to the real ffmpeg. That one is found
  // through PATH, which does not contain the shim folder, so the script does not call itself.
  routes_test::put(shim / "bin" / "ffmpeg",
                   "#!/bin/sh\nprintf '%s ' \"$@\" >> '" + runs.string() + "'\necho >> '" + runs.string() +
                       "'\nexec ffmpeg \"$@\"\n");
  // Without the execute bit the script could not be started.
  fs::permissions(shim / "bin" / "ffmpeg", fs::perms(0755));
  zrstudio::ffmpeg::set_app_folders(shim.string(), shim.string());
  // A destructor does the reset so that it also happens when an ASSERT leaves the test early.
  struct Restore {
    ~Restore() { zrstudio::ffmpeg::set_app_folders("", ""); }
  } restore;

  for (const char* path : {"/v/list.m3u8", "/v/page.html"}) {
    Res r = get(std::string("/api/am/thumb?account_id=a1&path=") + path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(detail(r), "Không tạo được ảnh xem trước") << path;
    r = post("/api/am/frame", Json{{"account_id", "a1"}, {"path", path}});
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(detail(r), "Không bắt được khung hình: file không phải ảnh hay video") << path;
  }
  // The script creates this file on its first run, so its absence shows that ffmpeg was not
  // started at all for the refused files.
  EXPECT_FALSE(fs::exists(runs)) << routes_test::slurp(runs);

  ASSERT_EQ(get("/api/am/thumb?account_id=a1&path=/v/clip.mp4").status, 200);
  ASSERT_EQ(post("/api/am/frame", Json{{"account_id", "a1"}, {"path", "/v/clip.mp4"}}).status, 200);
  const std::string log = routes_test::slurp(runs);
  std::size_t n = 0;
  // Counts line ends, one per run: one for the preview and one for the frame.
  for (std::size_t at = 0; (at = log.find('\n', at)) != std::string::npos; ++at) ++n;
  ASSERT_EQ(n, 2u) << log;
  for (std::size_t line = 0, next; (next = log.find('\n', line)) != std::string::npos; line = next + 1) {
    const std::string args = log.substr(line, next - line);
    // The space at the end of the pattern pins the whole value, so a longer list of protocols
    // would not match.
    const auto wl = args.find("-protocol_whitelist file,pipe ");
    EXPECT_NE(wl, std::string::npos) << args;
    // ffmpeg applies an option to the input that follows it, so the whitelist has no effect on
    // this input unless it stands before -i.
    EXPECT_LT(wl, args.find(" -i ")) << args;
  }
}

TEST_F(MediaTest, SavingNamesFilesByStampNumberAndLabel) {
  async::run_on_loop([&] {
    files["/o/a.mp4"] = "A";
    files["/o/b.png"] = "B";
  });
  EXPECT_EQ(detail(post("/api/am/save", Json{{"items", Json::array()}})), "Chưa chọn file nào");
  // An empty selection is refused before the output folder is created.
  EXPECT_FALSE(fs::exists(dir / "out" / "All_Media"));
  // A body without items is malformed and gets 422, unlike an empty list, which gets a message for
  // the user.
  EXPECT_EQ(post("/api/am/save", Json::object()).status, 422);

  // Both items share a label, so the running number is what tells their names apart.
  const Json body = {{"items", {Json{{"account_id", "a1"}, {"path", "/o/a.mp4"}, {"label", "Cảnh đẹp #1"}},
                                Json{{"account_id", "a1"}, {"path", "/o/b.png"}, {"label", "Cảnh đẹp #1"}}}}};
  Json first, second;
  // Both saves within one second (retried in the rare case the clock turned over between them).
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A retry starts from an empty folder: the last attempt's copies would take the free names.
    fs::remove_all(dir / "out" / "All_Media");
    first = post("/api/am/save", body).json();
    second = post("/api/am/save", body).json();
    // "All_Media/" is 10 characters long and the stamp takes the next 15. Equal stamps mean that
    // the second save met names already in use, which the _2 checks below depend on.
    if (first["saved"][0].get<std::string>().substr(10, 15) == second["saved"][0].get<std::string>().substr(10, 15)) break;
  }
  ASSERT_EQ(first["saved"].size(), 2u);
  const std::string s0 = first["saved"][0], s1 = first["saved"][1];
  EXPECT_EQ(s0.rfind("All_Media/", 0), 0u);
  // The tail is 18 characters: 4 for the number with its underscores, 10 for the label and 4 for
  // the ending.
  EXPECT_EQ(s0.substr(s0.size() - 18), "_01_Canh_dep_1.mp4");
  EXPECT_EQ(s1.substr(s1.size() - 18), "_02_Canh_dep_1.png");
  // A taken name gets _2 in front of its ending, so the first copy is not overwritten.
  EXPECT_EQ(second["saved"][0], s0.substr(0, s0.size() - 4) + "_2.mp4");
  EXPECT_EQ(second["saved"][1], s1.substr(0, s1.size() - 4) + "_2.png");
  EXPECT_EQ(routes_test::slurp(dir / "out" / s0), "A");
  EXPECT_EQ(first["folder"], fs::absolute(dir / "out" / "All_Media").string());
  auto logs = routes_test::log_texts();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "[All Media] Đã lưu 2 file vào " + first["folder"].get<std::string>()), logs.end());
}

TEST_F(MediaTest, SavingKeepsOnlyPictureAndVideoEndings) {
  async::run_on_loop([&] {
    files["/o/page.html"] = "<script>fetch('/api/projects',{method:'POST'})</script>";
    files["/o/pic.svg"] = "<svg onload='alert(1)'/>";
    files["/o/clip.webm"] = "W";
    files["/o/photo.JPG"] = "J";
  });
  Json items = Json::array();
  for (const char* p : {"/o/page.html", "/o/pic.svg", "/o/clip.webm", "/o/photo.JPG"})
    items.push_back(Json{{"account_id", "a1"}, {"path", p}, {"label", "x"}});
  const Json saved = post("/api/am/save", Json{{"items", items}}).json()["saved"];
  ASSERT_EQ(saved.size(), 4u) << saved.dump();
  // The page and the SVG, which can carry script, are saved as .bin. The video keeps its ending
  // and .JPG is lowercased.
  const char* endings[] = {"_01_x.bin", "_02_x.bin", "_03_x.webm", "_04_x.jpg"};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string s = saved[i];
    // Only the tail is compared because the stamp in front changes with the time.
    EXPECT_EQ(s.substr(s.size() - std::string(endings[i]).size()), endings[i]) << s;
  }
}

TEST_F(MediaTest, JoiningTakesVideosOnly) {
  const std::string one = make_clip(dir / "one.mp4", 1.0), two = make_clip(dir / "two.mp4", 1.5);
  async::run_on_loop([&] {
    files["/j/one.mp4"] = one;
    files["/j/two.MP4"] = two;
  });
  auto item = [](const std::string& p) { return Json{{"account_id", "a1"}, {"path", p}}; };
  // Four items but a single video: the minimum of two is counted after the pictures are left out.
  Res r = post("/api/am/merge", Json{{"items", {item("/j/one.mp4"), item("/j/p1.png"), item("/j/p2.png"), item("/j/p3.jpg")}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "Chọn ít nhất 2 video để ghép");
  // The refusal comes before anything is fetched from Muse.
  EXPECT_EQ(n_opens(), 0);

  // The picture in the middle is skipped without an error, and the ending .MP4 in capitals still
  // counts as a video.
  r = post("/api/am/merge", Json{{"items", {item("/j/one.mp4"), item("/j/p1.png"), item("/j/two.MP4")}}, {"name", "Phim của tôi"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["out"], "All_Media/Phim_cua_toi.mp4");
  const std::string job = r.json()["job"];
  // Polls for up to 600 × 100 ms, about a minute. A job that is not found is treated like one
  // still running.
  for (int i = 0; i < 600; ++i) {
    auto j = merger::JOBS.get(job);
    if (j && j->state != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto j = merger::JOBS.get(job);
  ASSERT_TRUE(j);
  ASSERT_EQ(j->state, "done") << j->error;
  // The clips last 1.0 and 1.5 s, so the joined file should run for 2.5 s, with some room for
  // container rounding.
  EXPECT_NEAR(probe_seconds(dir / "out" / "All_Media" / "Phim_cua_toi.mp4"), 2.5, 0.3);
  auto logs = routes_test::log_texts();
  auto has = [&](const std::string& l) { return std::find(logs.begin(), logs.end(), l) != logs.end(); };
  EXPECT_TRUE(has("[All Media] Bắt đầu ghép 2 video…"));
  // The log line may appear slightly after the job's state changes, so it is awaited for up to 2.5
  // s.
  for (int i = 0; i < 50 && !has("[All Media] ✅ Đã ghép 2 video → All_Media/Phim_cua_toi.mp4"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    logs = routes_test::log_texts();
  }
  EXPECT_TRUE(has("[All Media] ✅ Đã ghép 2 video → All_Media/Phim_cua_toi.mp4"));
  // The name is taken now: the next join of that name gets _2.
  r = post("/api/am/merge", Json{{"items", {item("/j/one.mp4"), item("/j/two.MP4")}}, {"name", "Phim của tôi"}});
  EXPECT_EQ(r.json()["out"], "All_Media/Phim_cua_toi_2.mp4");
  // A name of only spaces counts as none, and a generated one starting with ghep_ is used.
  r = post("/api/am/merge", Json{{"items", {item("/j/one.mp4"), item("/j/two.MP4")}}, {"name", "  "}});
  EXPECT_EQ(r.json()["out"].get<std::string>().rfind("All_Media/ghep_", 0), 0u);
  // Waits for this last join to stop running, so that it is not still working on its files when
  // the fixture is torn down.
  for (auto id : {r.json()["job"].get<std::string>()})
    zrtest::eventually([&] { return !(merger::JOBS.get(id)->state == "running"); }, std::chrono::milliseconds(60000), std::chrono::milliseconds(100));
}

}  // namespace
