// Output folder names, video numbering from the files on disk and the reservation of numbers for
// queued video tasks.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zrstudio/db.h"
#include "zrstudio/paths.h"
#include "zrstudio/runner/worker_output.h"

namespace fs = std::filesystem;
namespace worker = zrstudio::worker;
namespace db = zrstudio::db;

namespace {

// mkdtemp creates the folder and replaces the six X characters in place, so it needs a writable
// string that ends in them.
fs::path make_temp(const char* stem) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  char* d = ::mkdtemp(tmpl.data());
  if (!d) throw std::runtime_error("mkdtemp");
  return fs::path(d);
}

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  // Only the names matter to the numbering, so the content is a single letter.
  std::ofstream(p) << "x";
}

const fs::path& base() {
  // A static local runs its initialiser once, so the program's paths are set a single time and the
  // tests in this process share the folder.
  static const fs::path b = [] {
    fs::path p = make_temp("zr-wout");
    zrstudio::paths::init_for_tests(p);
    return p;
  }();
  return b;
}

void fresh_db() {
  // Must come first, because the paths used below depend on it.
  base();
  std::error_code ec;
  // The -wal and -shm files go with the database: left behind, they could bring old SQLite pages
  // into the new one.
  for (const char* n : {"studio.db", "studio.db-wal", "studio.db-shm"}) fs::remove(zrstudio::paths::DATA() / n, ec);
  db::init(zrstudio::paths::DB_FILE());
}

}  // namespace

// Letters that have no ASCII form act as separators, so "Ấn Độ 日本 x" becomes "An_Do_x" with one
// underscore for the whole gap. An underscore already in the name is merged in the same way, as in
// "a__b".
TEST(Slug, FoldsNamesToAsciiFolderNames) {
  struct Case {
    const char* name;
    const char* folder;
  } cases[] = {
      {"Phim hoạt hình", "Phim_hoat_hinh"},
      {"Đường về nhà!", "Duong_ve_nha"},
      {"  --Tập 1--  ", "Tap_1"},
      {"***", "du_an"},
      {"", "du_an"},
      {"Phim hay!", "Phim_hay"},
      {"a__b", "a_b"},
      {"Ấn Độ 日本 x", "An_Do_x"},
      {"ĐĐ", "DD"},
  };
  for (const auto& c : cases) EXPECT_EQ(worker::slug(c.name), c.folder) << c.name;
}

// Folder D separates counting from numbering: three old-style names count (mp4, mov and webm, but
// not mkv), and the numbered file gives only 1. The larger value plus one is 4, whereas the
// highest old number, 5, would give 6.
TEST(NextVideoNo, ReadsNumbersAndCountsOldNames) {
  fs::path root = make_temp("zr-vno");
  struct Case {
    const char* folder;
    std::vector<const char*> files;
    int64_t next;
  } cases[] = {
      {"A", {"3. Mèo.mp4", "10. Chó.MOV", "notes.txt", "99. x.txt"}, 11},
      {"B", {"7.mp4", "7 . x.mp4"}, 1},
      {"Phim", {"Phim_001.mp4", "Phim_001_2.mp4", "phim_004.mp4", "Phim_04.mp4"}, 3},
      {"C", {"002. a.webm", "Phim_001.mp4"}, 3},
      {"D", {"D_001.mp4", "D_002.mov", "D_005.webm", "1. x.mp4", "D_001.mkv"}, 4},
  };
  for (const auto& c : cases) {
    for (auto f : c.files) touch(root / c.folder / f);
    EXPECT_EQ(worker::next_video_no((root / c.folder).string()), c.next) << c.folder;
  }
  EXPECT_EQ(worker::next_video_no((root / "missing").string()), 1);
  fs::remove_all(root);
}

TEST(OutputRoot, SettingOrDefault) {
  fresh_db();
  // The new database holds no output_dir, so the default applies.
  EXPECT_EQ(worker::output_root(), zrstudio::paths::DEFAULT_OUTPUT().string());
  db::set_setting("output_dir", "/nowhere/yet/out");
  EXPECT_EQ(worker::output_root(), "/nowhere/yet/out");
  // Asking for the root must not create the folder.
  EXPECT_FALSE(fs::exists("/nowhere/yet/out"));
}

namespace {
// The origin can be chosen because it decides, along with kind and status, whether a task gets a
// number.
std::string add_task(const std::string& pid, int seq, const std::string& kind, const std::string& status = "queued",
                     const std::string& origin = "muse") {
  std::string id = db::new_id();
  db::x("INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, status, origin, created_at, updated_at) "
        "VALUES(?,?,?,?,'p','9:16',?,?,1,1)",
        {id, pid, seq, kind, status, origin});
  return id;
}
// Read from the database on each call, so it shows the state after the latest pass; null means no
// number was given.
db::Value out_no(const std::string& id) { return (*db::one("SELECT out_no FROM tasks WHERE id=?", {id}))["out_no"]; }
}  // namespace

TEST(ReserveVideoNumbers, PromptOrderAfterStoredAndDiskNumbers) {
  fresh_db();
  fs::path out = make_temp("zr-res");
  db::set_setting("output_dir", out.string());
  // Two projects, to show that each has its own sequence within a single pass.
  db::x("INSERT INTO projects(id, name, created_at) VALUES('p1', 'Phim hoạt hình', 1), ('p2', 'Hai', 2)");
  // p1: three queued videos out of order, an image and a joined row that must never get a number.
  std::string v5 = add_task("p1", 5, "video"), v2 = add_task("p1", 2, "video"), v9 = add_task("p1", 9, "remix");
  // Queued and of kind video, yet left out because of its origin.
  std::string img = add_task("p1", 3, "image"), merged = add_task("p1", 4, "video", "queued", "merge");
  std::string done = add_task("p1", 1, "video", "done");
  // p2: once held number 40 (files since deleted), the folder holds 12. x.mp4.
  std::string old = add_task("p2", 1, "video", "done");
  // The stored number counts even though no file carries it any more.
  db::update("tasks", old, {{"out_no", 40}});
  touch(out / "Hai" / "12. x.mp4");
  std::string p2v = add_task("p2", 2, "video");

  worker::reserve_video_numbers();
  // By seq 2, 5, 9 the tasks get 1, 2, 3, although the one with seq 5 was inserted first.
  EXPECT_EQ(out_no(v2), 1);
  EXPECT_EQ(out_no(v5), 2);
  EXPECT_EQ(out_no(v9), 3);
  EXPECT_TRUE(out_no(img).is_null());
  EXPECT_TRUE(out_no(merged).is_null());
  EXPECT_TRUE(out_no(done).is_null());
  // The stored 40 beats the 12 on disk, so the next number is 41.
  EXPECT_EQ(out_no(p2v), 41);

  // Numbers are never given twice: a later task gets a higher one, whatever its seq.
  std::string late = add_task("p1", 1, "video");
  worker::reserve_video_numbers();
  EXPECT_EQ(out_no(late), 4);
  EXPECT_EQ(out_no(v2), 1);
  fs::remove_all(out);
}

TEST(ReserveVideoNumbers, FolderFilesRaiseTheStart) {
  fresh_db();
  fs::path out = make_temp("zr-res2");
  db::set_setting("output_dir", out.string());
  db::x("INSERT INTO projects(id, name, created_at) VALUES('p1', 'Đường về', 1)");
  // Placed in the folder named by the project's slug, which is where the numbering looks.
  touch(out / "Duong_ve" / "7. cũ.mp4");
  std::string v = add_task("p1", 1, "video");
  worker::reserve_video_numbers();
  // No task holds a number yet, so the 7 on disk alone decides.
  EXPECT_EQ(out_no(v), 8);
  fs::remove_all(out);
}
