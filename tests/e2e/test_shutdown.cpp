// Quitting the real program while background work runs: the shut-down stops every thread it
// started and joins it before the program ends. A long join (real ffmpeg on lavfi clips) is cut
// short by SIGTERM: the program ends within seconds with status 0, no ffmpeg of it is left, the
// join has removed its temporary folder and its outcome in the activity log says that the app
// closed (not that a clip is broken).
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "file_column.h"
#include "app_harness.h"
#include "zrstudio/base/process.h"
#include "zrstudio/merger.h"

using namespace zrtest;
namespace pr = zrstudio::process;

namespace {

void make_clip(const std::vector<std::string>& args, const fs::path& out) {
  fs::create_directories(out.parent_path());
  std::vector<std::string> cmd = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  cmd.push_back(out.string());
  auto r = pr::run(cmd);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}


// Programs still running whose command line names the program's output folder: the join's ffmpeg.
std::vector<pid_t> ffmpeg_of(const fs::path& outputs) {
  std::vector<pid_t> out;
  for (pid_t p : pids_with_arg(outputs.string()))
    if (read_file("/proc/" + std::to_string(p) + "/cmdline").find("ffmpeg") != std::string::npos) out.push_back(p);
  return out;
}

bool has_join_folder(const fs::path& dir) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename().string().rfind("tarvo_ghep_", 0) == 0) return true;
  return false;
}

}  // namespace

TEST(Shutdown, QuittingDuringAJoinEndsItsFfmpegAndTheProgramWithinSeconds) {
  AppHarness app;
  point_outside_to_loopback(app, "");
  const fs::path outputs = app.dir() / "outputs";
  // The first clip sets the joined size (1920x1080) and is quick to bring to it; the second is two
  // minutes of a tiny picture, which the join then re-encodes at that size: minutes of work.
  make_clip({"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=0.5", "-f", "lavfi", "-i",
             "sine=frequency=440:sample_rate=44100:duration=0.5", "-c:v", "libx264", "-preset", "ultrafast",
             "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"},
            outputs / "clips" / "big.mp4");
  make_clip({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=120", "-f", "lavfi", "-i",
             "sine=frequency=440:sample_rate=44100:duration=120", "-c:v", "libx264", "-preset", "ultrafast",
             "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"},
            outputs / "clips" / "long.mp4");

  app.start({"--server"});
  ASSERT_TRUE(app.wait_port()) << app.err();
  auto projects = http(app.port(), "GET", "/api/projects");
  ASSERT_EQ(projects.status, 200) << projects.body;
  const std::string pid = nlohmann::json::parse(projects.body)["projects"].at(0)["id"].get<std::string>();

  nlohmann::json body = {{"project_id", pid}, {"files", {"clips/big.mp4", "clips/long.mp4"}}, {"name", "dai"}};
  auto started = http(app.port(), "POST", "/api/merge", body.dump());
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string jid = nlohmann::json::parse(started.body)["job"].get<std::string>();

  // The long clip is being re-encoded: its ffmpeg runs and the job is still running.
  bool encoding = false;
  for (int i = 0; i < 600 && !encoding; ++i) {
    for (pid_t p : ffmpeg_of(outputs))
      if (read_file("/proc/" + std::to_string(p) + "/cmdline").find("long.mp4") != std::string::npos &&
          read_file("/proc/" + std::to_string(p) + "/cmdline").find("libx264") != std::string::npos)
        encoding = true;
    if (!encoding) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(encoding) << "the long clip's ffmpeg never ran";
  auto job = http(app.port(), "GET", "/api/merge/" + jid);
  ASSERT_EQ(job.status, 200);
  ASSERT_EQ(nlohmann::json::parse(job.body)["state"], "running") << job.body;

  const auto t0 = std::chrono::steady_clock::now();
  app.signal(SIGTERM);
  auto st = app.wait_exit(30s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  ASSERT_TRUE(st.has_value()) << "still running 30 s after SIGTERM";
  std::cout << "the program ended " << took.count() << " ms after SIGTERM" << std::endl;
  EXPECT_EQ(*st, 0) << app.err();
  EXPECT_LT(took, 10s) << "the program took " << took.count() << " ms to end";
  // Checked at once: nothing of the join may be left to end later.
  EXPECT_TRUE(ffmpeg_of(outputs).empty()) << "an ffmpeg of the join outlived the program";
  EXPECT_FALSE(has_join_folder(outputs)) << "the join's temporary folder was left behind";
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(outputs, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    EXPECT_NE(it->path().filename().string().rfind("dai", 0), 0u) << "a joined file appeared: " << it->path();

  // The join ended through its own path: its outcome is in the activity log, and it names the
  // shut-down, not a broken clip.
  auto lines = file_column(app.data() / "studio.db", "SELECT text FROM logs WHERE text LIKE '%Ghép video lỗi%' ORDER BY id");
  ASSERT_EQ(lines.size(), 1u) << app.err();
  EXPECT_EQ(lines[0], std::string("❌ Ghép video lỗi: ") + zrstudio::merger::STOPPED_BY_EXIT);
}

// What a join or an update download cut short by a kill leaves behind is the program's own: the
// next start removes it, and only it, with one activity-log line for each kind; a start with
// nothing to remove writes neither line.
TEST(Shutdown, TheNextStartRemovesTheTemporariesOfAJoinAndADownloadCutShort) {
  AppHarness app;
  point_outside_to_loopback(app, "");
  const fs::path outputs = app.dir() / "outputs";
  const fs::path data = app.data();
  struct Entry {
    fs::path path;
    bool dir;
    bool removed;
  };
  const std::vector<Entry> entries = {
      // Joins' folders in project folders: the program's own names.
      {outputs / "du_an" / "tarvo_ghep_a1B2c3", true, true},
      {outputs / "phim_2" / "tarvo_ghep_ZZ9x0q", true, true},
      // Look-alikes the program never makes, and a file of that name.
      {outputs / "du_an" / "tarvo_ghep_a1B2c", true, false},
      {outputs / "du_an" / "tarvo_ghep_a1B2c3d", true, false},
      {outputs / "du_an" / "tarvo_ghep_a1-2c3", true, false},
      {outputs / "du_an" / "my_tarvo_ghep_a1B2c3", true, false},
      {outputs / "du_an" / "tarvo_ghep_F1L3ab", false, false},
      // Not in a project folder: the output root itself, or deeper.
      {outputs / "tarvo_ghep_r00t01", true, false},
      {outputs / "du_an" / "sub" / "tarvo_ghep_d33p01", true, false},
      // A finished result stays.
      {outputs / "du_an" / "du_an_ghep.mp4", false, false},
  };
  for (const auto& e : entries) {
    if (e.dir) {
      fs::create_directories(e.path);
      write_file(e.path / "0000.mp4", std::string(4096, 'v'));
    } else {
      write_file(e.path, "kept");
    }
  }
  // A link named like a join folder, pointing at a folder of the user's: neither goes.
  const fs::path mine = app.scratch() / "mine";
  fs::create_directories(mine);
  write_file(mine / "keep.txt", "mine");
  fs::create_directory_symlink(mine, outputs / "du_an" / "tarvo_ghep_L1nk00");
  // A download stopped by a kill: an unpacked file in the staging folder and the parts folder.
  write_file(data / "update" / "tarvo-video-forvex", std::string(1 << 20, 'p'));
  fs::create_directories(data / "update-parts");
  write_file(data / "update-parts" / "1.gz", "part");

  app.start({"--server"});
  ASSERT_TRUE(app.wait_port()) << app.err();
  for (const auto& e : entries) EXPECT_EQ(fs::exists(e.path), !e.removed) << e.path;
  EXPECT_TRUE(fs::is_symlink(outputs / "du_an" / "tarvo_ghep_L1nk00"));
  EXPECT_EQ(read_file(mine / "keep.txt"), "mine");
  EXPECT_FALSE(fs::exists(data / "update"));
  EXPECT_FALSE(fs::exists(data / "update-parts"));
  const auto db = data / "studio.db";
  const std::string join_line = "[HỆ THỐNG] Đã xoá 2 thư mục tạm của lượt ghép video bị ngắt.";
  const std::string update_line = "[CẬP NHẬT] Đã xoá file tạm của lần tải bản cập nhật trước.";
  const std::string tidy = "SELECT text FROM logs WHERE text LIKE '%Đã xoá%' ORDER BY id";
  auto ready_lines = [&] { return file_column(db, "SELECT id FROM logs WHERE text LIKE '%đã sẵn sàng%'").size(); };
  // The start-up lines are stored together, the ready line last.
  EXPECT_TRUE(eventually([&] { return ready_lines() == 1; }, 10s, 50ms));
  EXPECT_EQ(file_column(db, tidy), (std::vector<std::string>{update_line, join_line}));
  ASSERT_EQ(app.stop(), 0) << app.err();

  // Nothing left to remove: no line.
  app.start({"--server"});
  ASSERT_TRUE(app.wait_port()) << app.err();
  EXPECT_TRUE(eventually([&] { return ready_lines() == 2; }, 10s, 50ms));
  ASSERT_EQ(app.stop(), 0) << app.err();
  EXPECT_EQ(file_column(db, tidy), (std::vector<std::string>{update_line, join_line}));
}
