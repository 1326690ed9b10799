// Output naming, video numbering, result files and the account predicates.
#include <vips/vips8>

#include <fstream>

#include "test_worker_fake.h"
#include "zrstudio/base/files.h"

using namespace wtest;

namespace {

// The stream is a temporary that closes at the end of its statement, so the data is on disk when
// the function returns.
void touch(const fs::path& p, const std::string& data = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Encodes a real 3 by 2 black picture, because the image tests need bytes that can be decoded.
// Names other than "jpeg" give PNG.
std::string image_bytes(const char* format) {
  // VIPS_INIT returns non-zero on failure.
  if (VIPS_INIT("test")) throw std::runtime_error("vips");
  auto img = vips::VImage::black(3, 2).colourspace(VIPS_INTERPRETATION_sRGB);
  VipsBlob* blob = std::string(format) == "jpeg" ? img.jpegsave_buffer() : img.pngsave_buffer();
  std::size_t len = 0;
  const void* b = vips_blob_get(blob, &len);
  // Copied before the blob is released, because `b` points into memory the blob owns.
  std::string out(static_cast<const char*>(b), len);
  vips_area_unref(VIPS_AREA(blob));
  return out;
}

}  // namespace

// Accents are dropped, runs of other characters become one underscore, and the ends are trimmed.
// In "a/../b" the four characters between the letters shrink to a single "_". A name with nothing
// usable, such as "***", becomes "du_an".
TEST(WorkerNames, SlugFoldsToAscii) {
  struct {
    std::string in, out;
  } cases[] = {{"Phim hoạt hình", "Phim_hoat_hinh"}, {"Đường về nhà!", "Duong_ve_nha"},
               {"  --Tập 1--  ", "Tap_1"},          {"***", "du_an"},
               {"", "du_an"},                       {"a/../b", "a_b"}};
  for (auto& c : cases) EXPECT_EQ(worker::slug(c.in), c.out) << c.in;
}

// Unlike slug(), titles keep their accents and blanks. "..a/../b.." loses its slashes and then the
// dots at both ends, which leaves "a..b". The last case is cut at 50 characters, leaving 48
// letters and " .", and that tail is then trimmed.
TEST(WorkerNames, PromptTitleIsSafeAndCut) {
  struct {
    std::string in, out;
  } cases[] = {
      {"Một chú mèo: chạy trên cỏ?", "Một chú mèo chạy trên cỏ"},
      {"/:*?\"<>|#%  \t ", "video"},
      {"", "video"},
      {"..a/../b..", "a..b"},
      {"x\ny\tz", "x y z"},
      {"a : b", "a b"},
      {std::string(48, 'a') + " .bcd", std::string(48, 'a')},
  };
  for (auto& c : cases) EXPECT_EQ(worker::prompt_title(c.in), c.out) << c.in;
  // A long prompt with line breaks: blanks, cut at 50 characters, ends cleaned.
  std::string longp;
  // Each piece is 10 characters with its line break, so the cut at 50 falls after the fifth piece
  // and the blank left at the end is dropped. Counting bytes would cut earlier, as the accented
  // letters take more than one.
  for (int i = 0; i < 8; ++i) longp += "Cảnh số " + std::to_string(i) + "\n";
  std::string t = worker::prompt_title(longp);
  EXPECT_EQ(t, "Cảnh số 0 Cảnh số 1 Cảnh số 2 Cảnh số 3 Cảnh số 4");
}

// The extension is the part after the last slash, and types containing mp4 map to "mp4". Blanks,
// backslashes, a leading dot or 17 characters give "bin", so a type can't steer the file to
// another folder. "video/../../x" is accepted because only "x" is left of it.
TEST(WorkerNames, ResultExtensionOnlyFromSafeTypes) {
  struct {
    std::string mime, ext;
  } cases[] = {{"video/mp4", "mp4"},   {"video/x-mp4-frag", "mp4"}, {"video/webm", "webm"},
               {"video/quicktime", "quicktime"}, {"application/octet", "octet"}, {"mp4", "mp4"},
               {"video/../../x", "x"}, {"..", "bin"}, {"a\\b", "bin"}, {"video/", "bin"}, {"video/.hidden", "bin"},
               {"video/a b", "bin"}, {"video/" + std::string(17, 'a'), "bin"}, {"image/svg+xml", "svg+xml"}};
  for (auto& c : cases) EXPECT_EQ(worker::result_ext(c.mime), c.ext) << c.mime;
}

// In A the highest leading number is 10, found despite the upper-case extension, while the text
// file with 99 is ignored. B has no name in the "7. title" form, so it starts at 1. In Phim two
// old-style names count, which gives 3; going by the number 004 would give 5.
TEST(WorkerNames, NextVideoNumberFromFolder) {
  auto base = fs::temp_directory_path() / ("zr_vno_" + std::to_string(::getpid()));
  fs::remove_all(base);
  struct {
    std::string folder;
    std::vector<std::string> files;
    std::int64_t next;
  } cases[] = {
      {"A", {"3. Mèo.mp4", "10. Chó.MOV", "notes.txt", "99. x.txt"}, 11},
      {"B", {"7.mp4", "7 . x.mp4"}, 1},
      {"Phim", {"Phim_001.mp4", "Phim_001_2.mp4", "phim_004.mp4", "Phim_04.mp4"}, 3},
      {"C", {"007. a.webm", "Phim_001.mp4"}, 8},
  };
  for (auto& c : cases) {
    for (auto& f : c.files) touch(base / c.folder / f);
    EXPECT_EQ(worker::next_video_no((base / c.folder).string()), c.next) << c.folder;
  }
  // A folder that doesn't exist yet starts at 1 and raises no error.
  EXPECT_EQ(worker::next_video_no((base / "missing").string()), 1);
  fs::remove_all(base);
}

// Reuses the runner fixture under its own suite name, so each test gets a fresh database and
// output folder.
class WorkerFiles : public RunnerTest {};

TEST_F(WorkerFiles, OutputRootFollowsTheSetting) {
  EXPECT_EQ(worker::output_root(), (dir / "out").string());
  db::set_setting("output_dir", "");
  EXPECT_FALSE(worker::output_root().empty());
  // The fallback path isn't spelled out; it only has to differ from the folder this test
  // configured.
  EXPECT_NE(worker::output_root(), (dir / "out").string());
}

TEST_F(WorkerFiles, ReserveNumbersInPromptOrder) {
  auto p = project("Phim");
  // Inserted out of order on purpose: numbers follow seq, not insertion. A remix is numbered like
  // a video.
  auto t5 = task(p, 5, "video"), t2 = task(p, 2, "remix"), t9 = task(p, 9, "video");
  auto img = task(p, 1, "image");
  auto idle = task(p, 3, "video", "idle");
  worker::reserve_video_numbers();
  EXPECT_EQ(col("tasks", t2, "out_no"), "1");
  EXPECT_EQ(col("tasks", t5, "out_no"), "2");
  EXPECT_EQ(col("tasks", t9, "out_no"), "3");
  EXPECT_EQ(col("tasks", img, "out_no"), "<null>");
  EXPECT_EQ(col("tasks", idle, "out_no"), "<null>");

  // Numbers once held by the project and files on disk both count; a number stays once given.
  auto q = project("Khác");
  auto old = task(q, 1, "video", "done");
  db::update("tasks", old, {{"out_no", 40}});
  // The folder name is the slug of the project name, with the accent dropped.
  touch(dir / "out" / "Khac" / "12. x.mp4");
  auto fresh = task(q, 2, "video");
  // Only the status changes; the second pass must leave the number 2 in place even though the task
  // is no longer queued.
  db::update("tasks", t5, {{"status", "idle"}});
  worker::reserve_video_numbers();
  // The higher of the stored 40 and the 12 on disk, plus one.
  EXPECT_EQ(col("tasks", fresh, "out_no"), "41");
  EXPECT_EQ(col("tasks", t5, "out_no"), "2");
}

TEST_F(WorkerFiles, ImageResultsAreStoredAsPngUnderOrderedNames) {
  auto p = project("Phim hoạt hình");
  auto id = task(p, 7, "image");
  // A snapshot of the row: later changes in the table don't reach it.
  auto t = db::task_row(row("tasks", id));
  const std::string jpeg = image_bytes("jpeg");
  struct {
    std::int64_t idx;
    std::string mime, data, rel;
  } cases[] = {
      {0, "image/jpeg", jpeg, "Phim_hoat_hinh/Phim_hoat_hinh_007.png"},
      {1, "image/jpeg", jpeg, "Phim_hoat_hinh/Phim_hoat_hinh_007_2.png"},
      {0, "image/jpeg", jpeg, "Phim_hoat_hinh/Phim_hoat_hinh_007_lan2.png"},
      {0, "image/jpeg", jpeg, "Phim_hoat_hinh/Phim_hoat_hinh_007_lan3.png"},
      {0, "image/jpeg", "not an image", "Phim_hoat_hinh/Phim_hoat_hinh_007.jpeg"},
      {0, "image/x y", "not an image", "Phim_hoat_hinh/Phim_hoat_hinh_007.bin"},
  };
  // The order of the cases matters, since each leaves its file behind. The third asks for the same
  // name as the first and gets "_lan2", the fourth gets "_lan3". Index 1 is the second result of
  // one run and gets "_2" instead.
  for (auto& c : cases) {
    std::string rel = r->_save(t, c.idx, c.data, c.mime);
    EXPECT_EQ(rel, c.rel);
    // The returned path is relative to the output root.
    auto bytes = zrstudio::files::read_file(dir / "out" / rel);
    // Decodable images are re-encoded: a PNG starts with one non-text byte followed by "PNG".
    // Bytes that can't be decoded are kept unchanged, with the extension taken from the type.
    if (c.data == jpeg)
      EXPECT_EQ(bytes.substr(1, 3), "PNG") << rel;
    else
      EXPECT_EQ(bytes, c.data) << rel;
  }
  // Nothing but the results: no temporary files left behind.
  int n = 0;
  for (auto it = fs::directory_iterator(dir / "out" / "Phim_hoat_hinh"); it != fs::directory_iterator(); ++it) ++n;
  // One file for each of the six cases, so a collision didn't overwrite an earlier result either.
  EXPECT_EQ(n, 6);
  db::update("tasks", id, {{"seq", 1234}});
  // The row is read again to pick up the new seq. Three digits are a minimum width: 7 becomes 007,
  // while 1234 stays whole.
  EXPECT_EQ(r->_save(db::task_row(row("tasks", id)), 0, jpeg, "image/png"), "Phim_hoat_hinh/Phim_hoat_hinh_1234.png");
}

TEST_F(WorkerFiles, VideoResultsCarryNumberAndTitle) {
  auto p = project("Phim hoạt hình");
  auto id = task(p, 3, "video", "running", "Một chú mèo: chạy trên cỏ?");
  // Set before the row is read, so that the snapshot carries the number.
  db::update("tasks", id, {{"out_no", 12}});
  auto t = db::task_row(row("tasks", id));
  struct {
    std::int64_t idx;
    std::string mime, rel;
  } cases[] = {
      {0, "video/mp4", "Phim_hoat_hinh/12. Một chú mèo chạy trên cỏ.mp4"},
      {1, "video/mp4", "Phim_hoat_hinh/12-2. Một chú mèo chạy trên cỏ.mp4"},
      {0, "video/mp4", "Phim_hoat_hinh/12. Một chú mèo chạy trên cỏ_lan2.mp4"},
      {0, "video/webm", "Phim_hoat_hinh/12. Một chú mèo chạy trên cỏ.webm"},
      {0, "video/quicktime", "Phim_hoat_hinh/12. Một chú mèo chạy trên cỏ.quicktime"},
  };
  // The third case repeats the first name and gets "_lan2". The later ones differ in extension, so
  // they keep the plain name. The bytes are stored as given, whether or not they are a video.
  for (auto& c : cases) {
    auto rel = r->_save(t, c.idx, "VIDEO", c.mime);
    EXPECT_EQ(rel, c.rel);
    EXPECT_EQ(zrstudio::files::read_file(dir / "out" / rel), "VIDEO");
  }
  // Without a number the folder decides; a deleted project goes to du_an.
  auto q = project("Q");
  auto other = task(q, 1, "video", "running", "***");
  touch(dir / "out" / "Q" / "3. a.mp4");
  // The task has no number of its own, so the 3 found in the folder leads to 4, and a prompt of
  // nothing but stars falls back to "video".
  EXPECT_EQ(r->_save(db::task_row(row("tasks", other)), 0, "V", "video/mp4"), "Q/4. video.mp4");
  db::x("DELETE FROM projects WHERE id=?", {q});
  auto gone = db::task_row(row("tasks", id));
  // An id without a project row; the task keeps its number 12 and only the folder changes.
  gone["project_id"] = "nothing";
  EXPECT_EQ(r->_save(gone, 0, "V", "video/mp4"), "du_an/12. Một chú mèo chạy trên cỏ.mp4");
}

// A week counts as used up at 100 percent or with a blocking status, unless the reset time has
// been reached: `now` itself already clears it, `now + 1` doesn't. A null or zero reset clears
// nothing. In each case exhausted means used up and not running on top-up.
TEST_F(WorkerFiles, QuotaPredicates) {
  // Passed in instead of read from the clock, which makes the boundary cases exact.
  const double now = 1'000'000;
  struct {
    Json acc;
    std::string use_topup;
    bool weekly, topup, on_topup, exhausted;
  } cases[] = {
      {{{"quota_pct", 100}, {"quota_reset", nullptr}}, "1", true, false, false, true},
      {{{"quota_pct", 100}, {"quota_reset", now - 1}}, "1", false, false, false, false},
      {{{"quota_pct", 100}, {"quota_reset", now + 1}}, "1", true, false, false, true},
      {{{"quota_pct", 100}, {"quota_reset", now}}, "1", false, false, false, false},
      {{{"quota_pct", 99}, {"quota_status", "limit exceeded today"}}, "1", true, false, false, true},
      {{{"quota_pct", nullptr}, {"quota_status", ""}, {"quota_reset", now + 5}}, "1", false, false, false, false},
      {{{"quota_pct", 100}, {"topup_pct", 0}}, "1", true, true, true, false},
      {{{"quota_pct", 100}, {"topup_pct", 0}}, "0", true, true, false, true},
      {{{"quota_pct", 100}, {"topup_pct", 0}}, "", true, true, true, false},
      {{{"quota_pct", 100}, {"topup_pct", 100}}, "1", true, false, false, true},
      {{{"quota_status", "BLOCKED"}, {"quota_reset", 0}}, "1", true, false, false, true},
  };
  for (auto& c : cases) {
    // Stored anew for each case because on_topup() takes no such argument. topup_left() is the
    // same with "1" and "0": it tells what the account has, not whether it may be used.
    db::set_setting("use_topup", c.use_topup);
    EXPECT_EQ(worker::weekly_out(c.acc, now), c.weekly) << c.acc.dump();
    EXPECT_EQ(worker::topup_left(c.acc), c.topup) << c.acc.dump();
    EXPECT_EQ(worker::on_topup(c.acc, now), c.on_topup) << c.acc.dump();
    EXPECT_EQ(worker::quota_exhausted(c.acc, now), c.exhausted) << c.acc.dump();
  }
  // This test hasn't stored the setting yet, so this is the value it starts with.
  EXPECT_TRUE(worker::video_when_out());
  db::set_setting("video_when_out", "0");
  EXPECT_FALSE(worker::video_when_out());
}

TEST_F(WorkerFiles, ProxyOfAnAccount) {
  db::x("INSERT INTO proxies (id, host, port, username, password, created_at) VALUES ('p1', '10.0.0.1', 8080, 'u', 'secret', 1)");
  db::x("INSERT INTO proxies (id, host, port, created_at) VALUES ('p2', '10.0.0.2', 3128, 1)");
  auto p = worker::proxy_of(Json{{"proxy_id", "p1"}});
  // ASSERT stops the test here, because the lines below dereference the result.
  ASSERT_TRUE(p);
  EXPECT_EQ(p->host, "10.0.0.1");
  EXPECT_EQ(p->port, 8080);
  EXPECT_EQ(p->username, "u");
  EXPECT_EQ(p->password, "secret");  // revealed from its protected stored form
  auto open = worker::proxy_of(Json{{"proxy_id", "p2"}});
  ASSERT_TRUE(open);
  EXPECT_EQ(open->username, "");
  // An unknown id, a null and a missing key all mean no proxy and must not throw.
  EXPECT_FALSE(worker::proxy_of(Json{{"proxy_id", "deleted"}}));
  EXPECT_FALSE(worker::proxy_of(Json{{"proxy_id", ""}}));
  EXPECT_FALSE(worker::proxy_of(Json{{"proxy_id", nullptr}}));
  EXPECT_FALSE(worker::proxy_of(Json::object()));
}

TEST_F(WorkerFiles, UnreadableProjectFolderDoesNotHoldUpOthers) {
  auto bad = project("Bad"), good = project("Good");
  // A plain file under the project's folder name makes listing that folder fail.
  touch(dir / "out" / "Bad", "a file where the folder should be");
  auto b = task(bad, 1, "video"), g = task(good, 1, "video");
  worker::reserve_video_numbers();
  // The second pass meets the same failure again; the count below shows that it is reported once,
  // not on each pass.
  worker::reserve_video_numbers();
  EXPECT_EQ(col("tasks", g, "out_no"), "1");
  EXPECT_EQ(col("tasks", b, "out_no"), "<null>");
  int lines = 0;
  // Only the start is compared, since the rest of the line holds the reason for the failure.
  for (auto& l : logs()) lines += l.rfind("[HỆ THỐNG] Không đọc được thư mục Bad: ", 0) == 0;
  EXPECT_EQ(lines, 1);
  fs::remove(dir / "out" / "Bad");
  worker::reserve_video_numbers();
  // The failure isn't permanent: once the obstacle is gone, the next pass gives the waiting task
  // its number.
  EXPECT_EQ(col("tasks", b, "out_no"), "1");
}
