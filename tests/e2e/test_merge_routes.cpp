// Joining result videos through the real server and real ffmpeg: checks of the clips, the output
// name, the job status and the finished task row of origin "merge".
#include "time_limits.h"
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "test_routes_harness.h"
#include "zrstudio/api/merge_routes.h"
#include "zrstudio/runner/actions.h"
#include "zrstudio/base/process.h"

using namespace routes_test;
namespace api = zrstudio::api;
namespace db = zrstudio::db;

namespace {

// Renders a test pattern at 25 fps with a sine tone of the same length. ASSERT_EQ returns from
// this helper alone, so a caller carries on after a failed render and the missing clip shows up
// later.
void make_clip(const fs::path& p, double seconds, int w = 160, int h = 90) {
  fs::create_directories(p.parent_path());
  auto r = zrstudio::process::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) +
                                       ":rate=25:duration=" + std::to_string(seconds),
                                   "-f", "lavfi", "-i", "sine=duration=" + std::to_string(seconds),
                                   "-shortest", "-pix_fmt", "yuv420p", p.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

class MergeRoutes : public ::testing::Test {
 protected:
  // The two clips are encoded once for the suite and each test copies what it needs through
  // clip(). wide.mp4 is 192x108 (16:9) and tall.mp4 is 90x160 (9:16), which is what the ratio
  // checks rely on.
  static void SetUpTestSuite() {
    fresh_db();
    server_ = new Server([](api::App& a) { api::register_merge(a); });
    fs::path clips = app_base() / "clips";
    make_clip(clips / "wide.mp4", 1.2, 192, 108);
    make_clip(clips / "tall.mp4", 1.0, 90, 160);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // The counter gives each test its own folder (m1, m2, ...), so names taken by one test stay free
  // in the next. The setting and the project row go in after fresh_db(), because they have to be
  // in the database that the test then uses.
  void SetUp() override {
    fresh_db();
    work_ = app_base() / ("m" + std::to_string(++n_));
    out_ = work_ / "out";
    fs::create_directories(out_);
    db::set_setting("output_dir", out_.string());
    db::x("INSERT INTO projects(id, name, created_at) VALUES('p1', 'Phim hoạt hình', 1)");
  }
  // Copies of the prepared clips into the output folder.
  void clip(const std::string& rel, const char* which = "wide.mp4") {
    fs::create_directories((out_ / rel).parent_path());
    fs::copy_file(app_base() / "clips" / which, out_ / rel, fs::copy_options::overwrite_existing);
  }
  // Waits until the job has ended and its completion (the row and the last log line, written
  // after the state is set) has run.
  ojson wait_job(const std::string& jid) {
    ojson j;
    // 600 polls with 100 ms between them allow a join about a minute, plus the time of the
    // requests themselves.
    for (int i = 0; i < 600; ++i) {
      j = srv().get("/api/merge/" + jid).json();
      if (j["state"] != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (j["state"] == "running") {
      ADD_FAILURE() << "join did not end";
      return j;
    }
    // The status reply holds an absolute path and the log line one relative to the output folder,
    // so the file name is the part they share.
    const std::string name = fs::path(j["out"].get<std::string>()).filename().string();
    auto finished = [&] {
      for (auto& t : log_texts()) {
        // An error line names no file and is compared whole. A success line is matched with "/"
        // before the name and " (" after it, so waiting for x.mp4 is not satisfied by the line of
        // x_2.mp4.
        if (j["state"] == "error" ? t == "❌ Ghép video lỗi: " + j["error"].get<std::string>()
                                  : t.rfind("✅ Đã ghép", 0) == 0 && t.find("/" + name + " (") != std::string::npos)
          return true;
      }
      return false;
    };
    // The result of the wait is not used; the check after it runs once more and turns a timeout
    // into a test failure.
    zrtest::eventually([&] { return finished(); }, std::chrono::milliseconds(10000), std::chrono::milliseconds(50));
    EXPECT_TRUE(finished()) << "the completion did not run";
    return j;
  }
  static Server* server_;
  static inline int n_ = 0;
  fs::path work_, out_;
  Server& srv() { return *server_; }
};
// Unlike n_, this static member is not inline, so it needs a definition outside the class.
Server* MergeRoutes::server_ = nullptr;

// Sends all four keys every time, with an empty name unless one is given. A request that lacks a
// key therefore has to be written out by hand, as the 422 check does.
std::string body(std::vector<std::string> files, std::string name = "", std::string kind = "video",
                 std::string pid = "p1") {
  return ojson({{"project_id", pid}, {"files", files}, {"name", name}, {"kind", kind}}).dump();
}

}  // namespace

TEST(MergeRatio, NearestLabelOfTheFrame) {
  // The label is the one whose proportion lies closest: 1440/1080 = 1.33 gives 4:3, and extremes
  // such as 2000x100 (20.0) or 1x100 (0.01) land on the widest or tallest label. A frame with a
  // zero side falls back to 9:16.
  struct Case {
    int w, h;
    const char* label;
  } cases[] = {{720, 1280, "9:16"}, {1920, 1080, "16:9"}, {1080, 1080, "1:1"}, {1440, 1080, "4:3"},
               {1080, 1440, "3:4"}, {0, 0, "9:16"},       {100, 0, "9:16"},    {2000, 100, "16:9"},
               {1, 100, "9:16"}};
  for (auto c : cases) EXPECT_EQ(zrstudio::worker::nearest_ratio(c.w, c.h), c.label) << c.w << "x" << c.h;
}

TEST_F(MergeRoutes, RefusesClipsOutsideTheOutputFolderOrNotMp4) {
  clip("P/a.mp4");
  clip("P/b.mp4");
  clip("P/c.mov");
  fs::copy_file(app_base() / "clips" / "wide.mp4", work_ / "outside.mp4");
  // The link has a good name and sits inside the output folder, but its target lies outside, so it
  // must be resolved before it can be refused.
  fs::create_symlink(work_ / "outside.mp4", out_ / "P" / "link.mp4");
  fs::create_directories(out_ / "P" / "dir.mp4");
  const std::string abs_out = (work_ / "outside.mp4").string();
  // P/../../outside.mp4 leads to a file that exists, so it is refused for its place and not for
  // being absent. c.mov holds real video under another extension, and dir.mp4 is a folder.
  for (std::string bad : {std::string("P/../../outside.mp4"), abs_out, std::string("P/link.mp4"),
                          std::string("P/c.mov"), std::string("P/dir.mp4"), std::string("P/missing.mp4"),
                          std::string("")}) {
    // The bad entry stands between two usable clips: the count is sufficient, and the reply has to
    // name the entry at fault.
    auto r = srv().post("/api/merge", body({"P/a.mp4", bad, "P/b.mp4"}));
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.json()["detail"], "Không dùng được file: " + bad);
  }
  for (auto files : {std::vector<std::string>{"P/a.mp4"}, std::vector<std::string>{}}) {
    auto r = srv().post("/api/merge", body(files));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["detail"], "Chọn ít nhất 2 video để ghép");
  }
  auto np = srv().post("/api/merge", body({"P/a.mp4", "P/b.mp4"}, "", "video", "nope"));
  EXPECT_EQ(np.status, 404);
  EXPECT_EQ(np.json()["detail"], "Không có dự án");
  EXPECT_EQ(srv().get("/api/merge/0123456789").status, 404);
  EXPECT_EQ(srv().get("/api/merge/0123456789").json()["detail"], "Không có lượt ghép này");
  // An empty list sent with a project id gets 400 above. Here the project id is missing, so the
  // body itself is rejected with 422.
  EXPECT_EQ(srv().post("/api/merge", R"({"files":[]})").status, 422);
  EXPECT_TRUE(log_texts().empty()) << "every refusal comes before the log line";
  // A refused request must not leave the project's folder behind either.
  EXPECT_FALSE(fs::exists(out_ / "Phim_hoat_hinh"));
}

TEST_F(MergeRoutes, JoinWithoutANameRecordsADoneRow) {
  clip("Other/1. một.mp4", "wide.mp4");
  // The upper-case extension has to pass the mp4 check, and the spaces and accents in both names
  // must survive as far as the task's prompt.
  clip("Other/2. hai.MP4", "tall.mp4");
  // Existing tasks with a gap in their numbers.
  db::x("INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, status, created_at, updated_at) VALUES"
        "('t1','p1',3,'video','x','9:16','done',1,1), ('t2','p1',7,'image','y','9:16','error',1,1)");
  std::time_t before = std::time(nullptr);
  auto r = srv().post("/api/merge", body({"Other/1. một.mp4", "Other/2. hai.MP4"}));
  std::time_t after = std::time(nullptr);
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  EXPECT_EQ(j["ok"], true);
  std::string out = j["out"];
  // ghep_YYYYMMDD_HHMMSS.mp4 in the project's folder, stamped with the local time of the start.
  bool stamp_ok = false;
  // The server may have stamped the name in any second between the two clock readings, so every
  // second of that span is tried.
  for (std::time_t t = before; t <= after; ++t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "Phim_hoat_hinh/ghep_%Y%m%d_%H%M%S.mp4", &tm);
    stamp_ok |= out == buf;
  }
  EXPECT_TRUE(stamp_ok) << out;

  auto job = wait_job(j["job"]);
  EXPECT_EQ(job["state"], "done") << job.dump();
  EXPECT_EQ(job["out"], (fs::weakly_canonical(out_) / out).string());
  EXPECT_TRUE(fs::is_regular_file(out_ / out));

  auto rows = db::q("SELECT * FROM tasks WHERE origin='merge'");
  ASSERT_EQ(rows.size(), 1u);
  auto& row = rows[0];
  // The seconds are cut, not rounded up: 1.2 s and 1.0 s make roughly 2.2, shown as 2 in the
  // message and the log line.
  long long d = static_cast<long long>(job["duration"].get<double>());
  EXPECT_EQ(d, 2);
  // Numbering continues from the highest number: 7 + 1 = 8, whereas counting the two existing
  // tasks would give 3.
  EXPECT_EQ(row["seq"], 8);
  EXPECT_EQ(row["kind"], "video");
  EXPECT_EQ(row["status"], "done");
  EXPECT_EQ(row["progress"], 100);
  EXPECT_EQ(row["ratio"], "16:9");  // the first clip's frame
  EXPECT_EQ(row["prompt"], "Ghép 2 video: 1. một.mp4, 2. hai.MP4");
  EXPECT_EQ(row["message"], "Ghép xong · " + std::to_string(d) + " giây");
  EXPECT_EQ(row["outputs"], "[\"" + out + "\"]");
  EXPECT_EQ(row["refs"], "[]");
  EXPECT_TRUE(row["out_no"].is_null());
  EXPECT_TRUE(row["account_id"].is_null());
  auto logs = log_texts();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], "Bắt đầu ghép 2 video…");
  EXPECT_EQ(logs[1], "✅ Đã ghép 2 video → " + out + " (" + std::to_string(d) + " giây)");
}

TEST_F(MergeRoutes, NamedJoinsTakeFreeNamesAndKeepTheirKind) {
  clip("P/a.mp4", "tall.mp4");
  clip("P/b.mp4");
  // Two joins with the same name started together never share an output.
  auto r1 = srv().post("/api/merge", body({"P/a.mp4", "P/b.mp4"}, "Phim hay!", "remix"));
  // The first join may still be encoding when this request arrives, so its name has to count as
  // taken before the finished file exists.
  auto r2 = srv().post("/api/merge", body({"P/a.mp4", "P/b.mp4"}, "Phim hay!", "image"));
  ASSERT_EQ(r1.status, 200);
  ASSERT_EQ(r2.status, 200);
  EXPECT_EQ(r1.json()["out"], "Phim_hoat_hinh/Phim_hay.mp4");
  EXPECT_EQ(r2.json()["out"], "Phim_hoat_hinh/Phim_hay_2.mp4");
  EXPECT_EQ(wait_job(r1.json()["job"])["state"], "done");
  EXPECT_EQ(wait_job(r2.json()["job"])["state"], "done");
  auto rows = db::q("SELECT seq, kind, ratio, outputs FROM tasks WHERE origin='merge' ORDER BY seq");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["seq"], 1);  // a project without tasks starts at 1
  EXPECT_EQ(rows[1]["seq"], 2);
  // Either join may finish first and take number 1, so the kinds are compared as a set. "remix" is
  // kept, while "image" is recorded as "video".
  std::set<std::string> kinds{rows[0]["kind"].get<std::string>(), rows[1]["kind"].get<std::string>()};
  EXPECT_EQ(kinds, (std::set<std::string>{"remix", "video"}));
  EXPECT_EQ(rows[0]["ratio"], "9:16");

  // Names already present (file or folder) are skipped; a name that slugs to nothing is du_an.
  put(out_ / "Phim_hoat_hinh" / "base.mp4", "x");
  fs::create_directories(out_ / "Phim_hoat_hinh" / "base_2.mp4");
  // The spaces around the name are dropped; base.mp4 is a file and base_2.mp4 a folder, which
  // leaves base_3.mp4.
  auto r3 = srv().post("/api/merge", body({"P/a.mp4", "P/b.mp4"}, "  base "));
  EXPECT_EQ(r3.json()["out"], "Phim_hoat_hinh/base_3.mp4");
  auto r4 = srv().post("/api/merge", body({"P/a.mp4", "P/b.mp4"}, "!!!"));
  EXPECT_EQ(r4.json()["out"], "Phim_hoat_hinh/du_an.mp4");
  // Both jobs are waited for so that neither is still running when the next test sets up its own
  // database and folders.
  wait_job(r3.json()["job"]);
  wait_job(r4.json()["job"]);
}

TEST_F(MergeRoutes, InProcessStartReturnsTheSameReply) {
  clip("P/a.mp4");
  clip("P/b.mp4");
  api::MergeIn in;
  in.project_id = "p1";
  in.files = {"P/a.mp4", "P/b.mp4"};
  in.name = "Cảnh cuối";
  // Starts the job without an HTTP request, yet wait_job then finds it through the server, so both
  // ways in must share the same jobs.
  auto j = api::merge_start(in);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["out"], "Phim_hoat_hinh/Canh_cuoi.mp4");
  EXPECT_EQ(wait_job(j["job"])["state"], "done");
  in.files = {"P/a.mp4", "../x.mp4"};
  try {
    api::merge_start(in);
    ADD_FAILURE() << "expected a refusal";
  } catch (const zrstudio::Refusal& e) {
    // The refusal arrives as an exception here; status_of gives the status that the route would
    // answer with.
    EXPECT_EQ(api::status_of(e), 400);
    EXPECT_EQ(std::string(e.what()), "Không dùng được file: ../x.mp4");
  }
}

TEST_F(MergeRoutes, AFailedJoinLeavesNoRowOnlyItsLogLine) {
  // Valid names, but not videos: ffmpeg fails and the job ends in error.
  put(out_ / "P" / "a.mp4", "not a video");
  put(out_ / "P" / "b.mp4", "not a video either");
  auto r = srv().post("/api/merge", body({"P/a.mp4", "P/b.mp4"}));
  // The request is accepted because the checks up front concern name and place, not content. The
  // broken data comes to light in the job.
  ASSERT_EQ(r.status, 200);
  auto job = wait_job(r.json()["job"]);
  EXPECT_EQ(job["state"], "error");
  EXPECT_TRUE(db::q("SELECT id FROM tasks WHERE origin='merge'").empty());
  auto logs = log_texts();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1], "❌ Ghép video lỗi: " + job["error"].get<std::string>());
  // The name is free again for the next join.
  clip("P/c.mp4");
  clip("P/d.mp4");
  auto again = srv().post("/api/merge", body({"P/c.mp4", "P/d.mp4"}, "x"));
  auto again2 = srv().post("/api/merge", body({"P/c.mp4", "P/d.mp4"}, "x"));
  EXPECT_EQ(again.json()["out"], "Phim_hoat_hinh/x.mp4");
  EXPECT_EQ(again2.json()["out"], "Phim_hoat_hinh/x_2.mp4");
  wait_job(again.json()["job"]);
  wait_job(again2.json()["job"]);
}
