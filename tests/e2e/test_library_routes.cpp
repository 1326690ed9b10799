// The output library through the real server: listing, serving, deleting, saving a copy and
// showing a result in the file manager (a recording stand-in for the desktop opener).
#include "time_limits.h"
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "test_routes_harness.h"
#include "zrstudio/api/hooks.h"
#include "zrstudio/api/library_routes.h"
#include "zrstudio/base/json_text.h"

using namespace routes_test;
namespace api = zrstudio::api;
namespace db = zrstudio::db;

namespace {

// Drives the library routes over HTTP against one server shared by the whole suite, then checks
// the reply against the files on disk and the rows in the tasks table. SetUp gives each test a
// fresh database and its own numbered folder while the server keeps running. The fake opener
// appends its arguments to opened.txt, and opened() reads and removes that file, so it has to be
// called after each open request whose result is compared. PATH, OPEN_WAIT and the save dialog
// hook are shared with the server in this process, so a test that changes one must put it back
// before other requests depend on it.
class Library : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fresh_db();
    server_ = new Server([](api::App& a) { api::register_library(a); });
    // The desktop opener, replaced by a script that writes down what it was asked to open.
    fs::path bin = app_base() / "fakebin";
    fs::create_directories(bin);
    // Appending keeps the lines of several opens until opened() reads them, so a comparison with a
    // one-element list also proves the opener ran just once.
    put(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + (app_base() / "opened.txt").string() + "\"\n");
    // Without the execute bit the script could not be started through the search path.
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // The fake folder comes first so it wins over a real opener, and the old entries stay so that
    // scripts still find their shell tools. The fallback covers an unset PATH, where getenv
    // returns null and cannot become a string.
    std::string path = bin.string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    fresh_db();
    // The counter outlives each fixture object, so no test finds files left by an earlier one.
    work_ = app_base() / ("l" + std::to_string(++n_));
    out_ = work_ / "out";
    fs::create_directories(out_);
    db::set_setting("output_dir", out_.string());
    // The project name 'Một' differs from the folder "Mot" used in the output paths, which shows
    // that a listed project name is not taken from the path.
    db::x("INSERT INTO projects(id, name, created_at) VALUES('p1','Một',1), ('p2','Hai',2)");
    api::set_pick_save({});
  }
  // The save dialog test installs a lambda that refers to its own local variables. Clearing the
  // hook here drops it even when an assertion ends that test early.
  void TearDown() override { api::set_pick_save({}); }

  // Inserts one row directly, bypassing the routes. The id is bound twice, as the key and inside
  // the prompt, so task "b" gets "prompt b".
  void task(const std::string& id, const std::string& pid, const std::string& kind, const std::string& status,
            const std::vector<std::string>& outputs, double updated, const std::string& origin = "muse") {
    db::x("INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, status, outputs, origin, created_at, updated_at) "
          "VALUES(?,?,1,?,'prompt '||?,'9:16',?,?,?,1,?)",
          {id, pid, kind, id, status, zrstudio::json_text::spaced(ojson(outputs), true), origin, updated});
  }
  // Reads the row from the database instead of asking a route, so it shows what was really stored.
  // The result is dereferenced unchecked: the id must exist.
  ojson outputs(const std::string& id) {
    return ojson::parse((*db::one("SELECT outputs FROM tasks WHERE id=?", {id}))["outputs"].get<std::string>());
  }
  double updated(const std::string& id) {
    return (*db::one("SELECT updated_at FROM tasks WHERE id=?", {id}))["updated_at"].get<double>();
  }
  // Returns one entry per argument passed to the opener since the last call, then removes the
  // file. If nothing was opened, it waits the full two seconds.
  std::vector<std::string> opened() {
    // The opener runs detached: give it a moment to write.
    fs::path f = app_base() / "opened.txt";
    zrtest::eventually([&] { return fs::exists(f); }, std::chrono::milliseconds(2000), std::chrono::milliseconds(20));
    // The shell creates the file before printf writes to it, so existing is not yet the same as
    // complete.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<std::string> lines;
    std::istringstream in(slurp(f));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    fs::remove(f);
    return lines;
  }

  static Server* server_;
  static inline int n_ = 0;
  fs::path work_, out_;
  Server& srv() { return *server_; }
};
Server* Library::server_ = nullptr;

}  // namespace

TEST_F(Library, ListsEveryOutputOfFinishedTasksNewestFirst) {
  auto empty = srv().get("/api/library").json();
  EXPECT_EQ(empty["items"], ojson::array());
  EXPECT_EQ(empty["root"], out_.string());
  EXPECT_FALSE(empty.contains("ok"));

  put(out_ / "Mot" / "1.png", "a");
  put(out_ / "Mot" / "3.png", "c");  // 2.png was deleted by hand
  task("a", "p1", "image", "done", {"Mot/1.png", "Mot/2.png", "Mot/3.png"}, 10);
  // Stored as "remix" but expected in the listing as "video".
  task("b", "p2", "remix", "done", {"Hai/r.mp4"}, 30);
  task("c", "p1", "video", "done", {"Mot/ghep.mp4"}, 20, "merge");
  task("d", "p1", "video", "error", {"Mot/x.mp4"}, 40);  // not finished: never listed
  auto all = srv().get("/api/library").json()["items"];
  ASSERT_EQ(all.size(), 5u);
  std::vector<std::string> files;
  for (auto& it : all) files.push_back(it["file"]);
  // Rows are ordered by updated_at, 30, 20, 10, while the files inside one row keep their stored
  // order. 2.png stays in the list although it is gone from disk.
  EXPECT_EQ(files, (std::vector<std::string>{"Hai/r.mp4", "Mot/ghep.mp4", "Mot/1.png", "Mot/2.png", "Mot/3.png"}));
  // Comparing text is stricter than comparing values: updated_at must be printed as 30.0, where a
  // value comparison would also accept 30.
  EXPECT_EQ(all[0].dump(), ojson::parse(R"({"id":"b","seq":1,"kind":"video","prompt":"prompt b","ratio":"9:16",
      "project":"Hai","updated_at":30.0,"file":"Hai/r.mp4","exists":false})").dump());
  EXPECT_EQ(all[1]["kind"], "video");
  EXPECT_EQ(all[2]["kind"], "image");
  EXPECT_EQ(all[2]["project"], "Một");
  EXPECT_EQ(all[2]["exists"], true);
  EXPECT_EQ(all[3]["exists"], false);
  EXPECT_EQ(all[4]["exists"], true);

  auto only = srv().get("/api/library?project_id=p2").json()["items"];
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0]["id"], "b");
  // An empty project_id means no filter, not a project without a name.
  EXPECT_EQ(srv().get("/api/library?project_id=").json()["items"].size(), 5u);
}

TEST_F(Library, FilesAreServedOnlyFromInsideTheOutputFolder) {
  put(out_ / "Mot" / "Một chú mèo.png", "cat");
  put(work_ / "secret.txt", "secret");
  // The link's own path lies inside the output folder, so only following it reveals that the
  // content is outside.
  fs::create_symlink(work_ / "secret.txt", out_ / "Mot" / "link.png");
  struct Case {
    std::string rel;
    long status;
  } cases[] = {
      {"Mot/M%E1%BB%99t%20ch%C3%BA%20m%C3%A8o.png", 200},
      {"Mot/../../secret.txt", 404},
      {"Mot/%2E%2E/%2E%2E/secret.txt", 404},
      {"..%2Fsecret.txt", 404},
      {(work_ / "secret.txt").string().substr(1), 404},  // "/files/" + an absolute path
      {"Mot/link.png", 404},
      {"Mot", 404},
      {"Mot/", 404},
      {"Mot/none.png", 404},
  };
  // The secret file exists one level above the output folder. "Mot/../../secret.txt" steps from
  // out/Mot to out to its parent and would find it, so that 404 is a refusal and not a missing
  // file.
  for (auto& c : cases) {
    auto r = srv().get("/files/" + c.rel);
    // Every refusal has the same body, so the reply does not tell an outside file from a missing
    // one.
    EXPECT_EQ(r.status, c.status) << c.rel;
    if (c.status == 200) EXPECT_EQ(r.body, "cat");
    else EXPECT_EQ(r.body, R"({"detail":"Not Found"})");
  }
  // "//" + absolute: the rest of the path is the absolute path itself.
  EXPECT_EQ(srv().get("/files/" + (work_ / "secret.txt").string()).status, 404);
}

TEST_F(Library, DeleteRemovesFilesAndForgetsThemInTheirRows) {
  // Non-ASCII letters are stored escaped in the row, so searching the column for the raw name
  // would miss this entry.
  const std::string viet = "Mot/1. Một chú mèo.mp4";
  put(out_ / viet, "v");
  put(out_ / "Mot" / "a_c.png", "x");
  put(work_ / "outside.png", "keep me");
  fs::create_symlink(work_ / "outside.png", out_ / "Mot" / "link.png");
  task("t1", "p1", "video", "done", {viet, "Mot/gone.png", "Mot/keep.png"}, 1);
  // In an SQL LIKE pattern "_" stands for any one character, so "Mot/a_c.png" would also match
  // "Mot/abc.png", and a comparison that ignores case would take the upper-case entry.
  task("t2", "p1", "image", "done", {"Mot/abc.png", "MOT/A_C.PNG", "Mot/a_c.png"}, 1);  // look-alikes
  task("t3", "p2", "image", "done", {"Mot/gone.png", ""}, 1);
  task("t4", "p2", "image", "done", {"Mot/link.png", "../outside.png"}, 1);

  auto r = srv().post("/api/library/delete",
                      ojson({{"files", {viet, "Mot/gone.png", "Mot/a_c.png"}}}).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // The number counts files removed from disk, not names sent or rows changed. gone.png has no
  // file, so three names give 2, yet it is still dropped from t1 and t3.
  EXPECT_EQ(r.body, R"({"ok":true,"n":2})");
  EXPECT_FALSE(fs::exists(out_ / viet));
  EXPECT_FALSE(fs::exists(out_ / "Mot" / "a_c.png"));
  EXPECT_EQ(outputs("t1"), ojson({"Mot/keep.png"}));
  EXPECT_EQ(outputs("t2"), ojson({"Mot/abc.png", "MOT/A_C.PNG"})) << "no pattern matching, no case folding";
  EXPECT_EQ(outputs("t3"), ojson({""}));
  // The rows were inserted with updated_at 1, so any current time is far above 1000.
  EXPECT_GT(updated("t1"), 1000.0);  // touched rows move to the top of the library
  EXPECT_GT(updated("t3"), 1000.0);
  EXPECT_EQ(updated("t4"), 1.0);

  // Escapes are neither removed nor counted; an empty entry touches no row.
  auto esc = srv().post("/api/library/delete",
                        ojson({{"files", {"Mot/link.png", "../outside.png", (work_ / "outside.png").string(), "",
                                          "Mot/../../outside.png"}}})
                            .dump());
  EXPECT_EQ(esc.body, R"({"ok":true,"n":0})");
  EXPECT_EQ(slurp(work_ / "outside.png"), "keep me");
  // This link leads outside the output folder, so even the link itself stays.
  EXPECT_TRUE(fs::is_symlink(out_ / "Mot" / "link.png"));
  EXPECT_EQ(outputs("t3"), ojson({""}));
  // "Mot/link.png" and "../outside.png" were sent exactly as the row stores them. Forgetting an
  // entry is therefore independent of whether its file may be removed.
  EXPECT_EQ(outputs("t4"), ojson::array()) << "the row still forgets the entries it really holds";
  // The stored text keeps its form: ", " separators and non-ASCII escaped.
  auto stored = (*db::one("SELECT outputs FROM tasks WHERE id='t1'"))["outputs"].get<std::string>();
  EXPECT_EQ(stored, "[\"Mot/keep.png\"]");
  EXPECT_EQ(srv().post("/api/library/delete", "{}").status, 422);
}

TEST_F(Library, DeletingALinkedResultRemovesTheLinkAndNeverItsTarget) {
  put(out_ / "Mot" / "target.png", "the picture");
  fs::create_symlink(out_ / "Mot" / "target.png", out_ / "Mot" / "alias.png");
  fs::create_symlink("target.png", out_ / "Mot" / "relative.png");
  fs::create_symlink(out_ / "Mot" / "target.png", out_ / "Mot" / "deep.png");
  // "Also/deep.png" and "Mot/deep.png" now name the same directory entry, so the folder part of a
  // path has to be followed but its last part must not be.
  fs::create_directory_symlink(out_ / "Mot", out_ / "Also");  // a linked folder inside the output folder
  struct Case {
    const char* entry;
    fs::path link;
  } cases[] = {{"Mot/alias.png", out_ / "Mot" / "alias.png"},
               {"Mot/relative.png", out_ / "Mot" / "relative.png"},
               {"Also/deep.png", out_ / "Mot" / "deep.png"}};
  for (const auto& c : cases) {
    auto r = srv().post("/api/library/delete", ojson({{"files", {c.entry}}}).dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"ok":true,"n":1})") << c.entry;
    std::error_code ec;
    // symlink_status looks at the link itself. A plain exists check follows it and would also
    // report false for a dangling link that was left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.link, ec))) << c.entry;
    EXPECT_EQ(slurp(out_ / "Mot" / "target.png"), "the picture") << c.entry;
  }
  EXPECT_TRUE(fs::is_symlink(out_ / "Also"));
}

TEST_F(Library, DeleteKeepsOutputsWrittenByAFinishingTask) {
  // A task that finishes while a delete runs must keep its new outputs: hammer one row with both.
  task("t", "p1", "video", "done", {}, 1);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      // The lock covers the read, the append and the update. Without it, a delete could write
      // between them and this thread would then put back an old list.
      auto lock = db::lock();
      auto cur = outputs("t");
      cur.push_back("Mot/new" + std::to_string(i) + ".mp4");
      // Adding the deleted name in each round keeps giving the deletes a reason to rewrite the
      // row. One that read the list before this round and wrote it afterwards would lose the new
      // entry.
      cur.push_back("Mot/del.mp4");
      db::update("tasks", "t", {{"outputs", zrstudio::json_text::spaced(cur, true)}});
    }
    stop = true;
  });
  while (!stop) srv().post("/api/library/delete", R"({"files":["Mot/del.mp4"]})");
  writer.join();
  // The writer may have added its last "Mot/del.mp4" after the final request of the loop, so one
  // more delete is needed before counting.
  srv().post("/api/library/delete", R"({"files":["Mot/del.mp4"]})");
  auto list = outputs("t");
  EXPECT_EQ(list.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(list[i], "Mot/new" + std::to_string(i) + ".mp4");
}

TEST_F(Library, SaveAsCopiesThroughTheSaveDialog) {
  put(out_ / "Mot" / "clip.mp4", "video bytes");
  put(work_ / "outside.mp4", "x");
  fs::create_symlink(work_ / "outside.mp4", out_ / "Mot" / "link.mp4");
  // No dialog hook is set yet, and these still get 404 while a good file below gets 400: the file
  // is checked before the dialog.
  for (std::string bad : {"Mot/../../outside.mp4", "Mot/link.mp4", "Mot", "Mot/none.mp4"}) {
    auto r = srv().post("/api/save-as", ojson({{"file", bad}}).dump());
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(r.json()["detail"], "Không thấy file");
  }
  auto nohook = srv().post("/api/save-as", R"({"file":"Mot/clip.mp4"})");
  EXPECT_EQ(nohook.status, 400);
  EXPECT_EQ(nohook.json()["detail"], "Chỉ dùng được trong cửa sổ app");

  std::vector<std::string> suggested;
  std::optional<std::string> answer = (work_ / "chosen").string();  // typed without an ending
  // The answer is captured by reference, so changing the variable later changes what the next
  // dialog returns. An empty optional stands for a cancelled dialog.
  api::set_pick_save([&](const std::string& name) {
    suggested.push_back(name);
    return answer;
  });
  auto r = srv().post("/api/save-as", R"({"file":"Mot/clip.mp4"})");
  // The ending of the source is added to the typed name: "chosen" becomes "chosen.mp4".
  EXPECT_EQ(r.json(), ojson({{"ok", true}, {"saved", (work_ / "chosen.mp4").string()}}));
  EXPECT_EQ(slurp(work_ / "chosen.mp4"), "video bytes");
  // A chosen name that already has the ending is used as it is, and an existing file there is
  // replaced.
  put(work_ / "old.mp4", "old");
  answer = (work_ / "old.mp4").string();
  srv().post("/api/save-as", R"({"file":"Mot/clip.mp4"})");
  EXPECT_EQ(slurp(work_ / "old.mp4"), "video bytes");
  answer.reset();
  EXPECT_EQ(srv().post("/api/save-as", R"({"file":"Mot/clip.mp4"})").body, R"({"ok":true,"saved":null})");
  // The dialog was asked three times, the cancelled one included, and each time got the bare file
  // name without its folder.
  EXPECT_EQ(suggested, (std::vector<std::string>{"clip.mp4", "clip.mp4", "clip.mp4"}));
}

TEST_F(Library, OpenShowsOnlyTheOutputFolderAndTheApplicationData) {
  fs::path root = out_ / "not yet";
  db::set_setting("output_dir", root.string());
  // Throws away whatever an earlier request may have recorded, so the next comparison sees only
  // its own open.
  opened();
  EXPECT_EQ(srv().post("/api/open", "{}").body, R"({"ok":true})");
  EXPECT_TRUE(fs::is_directory(root)) << "the output folder is made when missing";
  EXPECT_EQ(opened(), (std::vector<std::string>{root.string()}));

  put(root / "Mot" / "a.png", "x");
  struct Case {
    std::string path;
    std::string shown;
  } cases[] = {
      {"Mot/a.png", (root / "Mot").string()},              // a file: its folder is shown
      {"Mot", (root / "Mot").string()},                    // a folder is opened
      {"Mot/none.png", root.string()},                     // missing: the output folder
      {"/etc", root.string()},                             // outside: the output folder
      {"/bin/sh", root.string()},                          // never a program
      {"../..", root.string()},
      {zrstudio::paths::REFS().string(), zrstudio::paths::REFS().string()},
  };
  // A path that is refused or missing still answers 200 and falls back to the output folder.
  // "../.." leads to the existing work folder, so it is turned down for lying outside.
  for (auto& c : cases) {
    auto r = srv().post("/api/open", ojson({{"path", c.path}}).dump());
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(opened(), (std::vector<std::string>{c.shown})) << c.path;
  }
}

TEST_F(Library, OpenReportsAnOpenerThatCannotStart) {
  // No opener anywhere on the search path: the click did nothing, and the page is told.
  std::string saved = getenv("PATH");
  fs::path empty = work_ / "nobin";
  fs::create_directories(empty);
  setenv("PATH", empty.c_str(), 1);
  auto r = srv().post("/api/open", "{}");
  // Restored before the checks, so a failing one cannot leave later tests without a search path.
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["ok"], false);
  EXPECT_NE(r.json()["detail"].get<std::string>().find("xdg-open"), std::string::npos) << r.body;
  // The same request works again, so the failure came from the search path alone and is not
  // remembered.
  EXPECT_EQ(srv().post("/api/open", "{}").status, 200);
}

TEST_F(Library, OpenWaitsForTheOpenerToSayWhetherItCouldOpen) {
  // Openers that start well and then: fail (no program on this desktop can show a folder: exit 3),
  // succeed, or are still busy after the wait (they found a program and wait for it).
  fs::path release = work_ / "release";
  struct Case {
    std::string name;
    std::string script;
    std::string path;
    // The busy case uses 200 ms because it always runs the wait out; the other scripts exit at
    // once and keep the normal limit.
    std::chrono::milliseconds wait;
    long status;
  };
  put(out_ / "Mot" / "a.png", "x");
  const std::string busy = "while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done\n";
  const std::vector<Case> cases = {
      {"fails on the folder", "exit 3\n", "", api::OPEN_WAIT, 500},
      {"fails showing a file", "exit 3\n", "Mot/a.png", api::OPEN_WAIT, 500},
      {"opens", "exit 0\n", "Mot", api::OPEN_WAIT, 200},
      {"still busy after the wait", busy, "Mot", std::chrono::milliseconds(200), 200},
  };
  const std::string saved_path = getenv("PATH");
  const auto saved_wait = api::OPEN_WAIT;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The position in the vector numbers the folders, which works because the loop variable is a
    // reference to the element and not a copy.
    fs::path bin = work_ / ("bin_" + std::to_string(&c - cases.data()));
    fs::create_directories(bin);
    put(bin / "xdg-open", "#!/bin/sh\n" + c.script);
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // Goes ahead of the suite's fake opener, which is still on the saved path, and keeps sleep
    // reachable for the busy script.
    setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
    api::OPEN_WAIT = c.wait;
    auto r = srv().post("/api/open", ojson({{"path", c.path}}).dump());
    api::OPEN_WAIT = saved_wait;
    setenv("PATH", saved_path.c_str(), 1);
    EXPECT_EQ(r.status, c.status) << r.body;
    // An opener still running when the wait ends counts as a success, so only an early failing
    // exit is reported.
    if (c.status == 200) {
      EXPECT_EQ(r.body, R"({"ok":true})");
    } else {
      // The message names the path that was asked for: for "Mot/a.png" that is the file itself,
      // although the folder is what gets shown. An empty path means the output folder.
      const fs::path shown = c.path.empty() ? out_ : out_ / c.path;
      EXPECT_EQ(r.json(), (ojson{{"ok", false},
                                 {"detail", "Không mở được trình quản lý file (xdg-open) cho " +
                                                fs::weakly_canonical(shown).string()}}));
    }
  }
  // The busy opener is let go; it ends by itself.
  put(release, "");
}
