// Task listing, creation, editing and actions against the real server on loopback.
#include <atomic>
#include <map>
#include <set>

#include "test_routes_harness.h"
#include "zrstudio/api/task_routes.h"
#include "zrstudio/base/json_text.h"
#include "zrstudio/runner/worker.h"

namespace {

using namespace routes_test;
namespace db = zrstudio::db;

// Each test gets an empty task table, a server carrying only the task routes, and a directory for
// reference files. Tests act through HTTP and then read the database directly, because server and
// test share one process and one store.
class Tasks : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh_db();
    srv = std::make_unique<Server>([](zrstudio::api::App& a) {
      zrstudio::api::register_task_routes(a);
      zrstudio::api::register_task_action_routes(a);
    });
    // The fresh store already holds a project, which becomes the default owner of rows and
    // requests. value() throws if there were none.
    pid = db::one("SELECT id FROM projects").value()["id"];
    refdir = app_base() / ("refs_" + db::new_id());
    fs::create_directories(refdir);
    // The runner is shared by the whole process, so the flag may still be set by an earlier test.
    // Cleared here, a later true proves that the request under test switched dispatching on.
    zrstudio::worker::runner().dispatching.store(false);
  }
  // The server goes first, so no request can still be looking at the reference files when their
  // directory is removed.
  void TearDown() override {
    srv.reset();
    fs::remove_all(refdir);
  }

  // A task row with the given columns over plain defaults.
  std::string add_task(const ojson& cols) {
    ojson row = {{"id", db::new_id()}, {"project_id", pid}, {"seq", 1},      {"kind", "image"},
                 {"prompt", "p"},     {"ratio", "9:16"},   {"status", "idle"}, {"created_at", 1.0},
                 {"updated_at", 1.0}};
    // A given column replaces its default or adds a new one: add_task({{"seq", 7}}) keeps status
    // idle and ratio 9:16 and changes only the number.
    for (auto& [k, v] : cols.items()) row[k] = v;
    return insert_row("tasks", row);
  }
  // Reads the row afresh on each call, so a test sees what is stored now. It throws when the id is
  // gone, so it cannot be used to check a deletion.
  db::Row task(const std::string& id) { return db::one("SELECT * FROM tasks WHERE id=?", {id}).value(); }
  // Makes a file of an exact size without writing its content: it is created empty and then
  // stretched. That is enough for the budget tests, which depend on byte counts, and keeps files
  // just over 10 MB cheap.
  std::string file(const std::string& name, std::uintmax_t size) {
    fs::path p = refdir / name;
    std::ofstream(p).close();
    fs::resize_file(p, size);
    return p.string();
  }
  // Takes the body by value because it may add the project. A project_id already present is kept,
  // which is how tests name one that does not exist.
  Res create(ojson body) {
    if (!body.contains("project_id")) body["project_id"] = pid;
    return srv->post("/api/tasks", body.dump());
  }
  Res patch(const std::string& tid, const ojson& body) {
    return call("PATCH", srv->url("/api/tasks/" + tid), body.dump());
  }
  Res action(const ojson& body) { return srv->post("/api/tasks/action", body.dump()); }
  // Counts over all projects, so a row stored under the wrong project would show up too.
  std::int64_t count_tasks() { return db::one("SELECT COUNT(*) n FROM tasks").value()["n"]; }

  std::unique_ptr<Server> srv;
  std::string pid;
  fs::path refdir;
};

// ---- creation

TEST_F(Tasks, CreateDropsBlankPromptsQueuesAndLogs) {
  auto r = create({{"kind", "image"}, {"prompts", {"  một  ", "", "   ", "hai"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Four prompts were sent and two were blank, so n counts the tasks made, not the prompts
  // received.
  EXPECT_EQ(r.body, R"({"ok":true,"n":2})");
  auto rows = db::q("SELECT * FROM tasks ORDER BY seq");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["prompt"], "một");
  EXPECT_EQ(rows[1]["prompt"], "hai");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(rows[i]["seq"], i + 1);
    EXPECT_EQ(rows[i]["status"], "queued");
    EXPECT_EQ(rows[i]["message"], "Chờ chạy");
    EXPECT_EQ(rows[i]["ratio"], "9:16");
    EXPECT_EQ(rows[i]["refs"], "[]");
    EXPECT_EQ(rows[i]["origin"], "muse");
    EXPECT_TRUE(rows[i]["account_id"].is_null());
    EXPECT_TRUE(rows[i]["cont_session"].is_null());
    // The rows of one request share a single timestamp, also used for updated_at, so their order
    // can come only from seq.
    EXPECT_EQ(rows[i]["created_at"], rows[0]["created_at"]);
    EXPECT_EQ(rows[i]["updated_at"], rows[0]["created_at"]);
  }
  // The request did not mention run, so creating tasks starts the dispatcher by default.
  EXPECT_TRUE(zrstudio::worker::runner().dispatching.load());
  EXPECT_EQ(log_texts().back(), "Đã thêm 2 tác vụ ảnh và bắt đầu chạy");
}

TEST_F(Tasks, NumbersFollowTheHighestInTheProject) {
  // With 7 as the highest number, the three new rows get 8, 9 and 10. The free numbers 1 to 6 are
  // not filled in.
  add_task({{"seq", 7}});
  create({{"kind", "video"}, {"prompts", {"a", "b", "c"}}, {"run", false}});
  auto rows = db::q("SELECT seq FROM tasks WHERE seq>7 ORDER BY seq");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["seq"], 8);
  EXPECT_EQ(rows[2]["seq"], 10);
}

TEST_F(Tasks, RefusalsStoreNothingAndLogNothing) {
  std::string img = file("a.png", 10);
  // Each body breaks one rule. The remix case does send a file, but a .png does not count as a
  // video. The last two show that an unknown account and an absent one get the same answer once a
  // conversation is named.
  const std::vector<std::pair<ojson, std::string>> cases = {
      {{{"kind", "gif"}, {"prompts", ojson::array()}}, "Loại tác vụ không hợp lệ"},
      {{{"kind", "image"}, {"prompts", {" ", ""}}}, "Chưa có prompt nào"},
      {{{"kind", "remix"}, {"prompts", {"a"}}, {"videos", {img}}}, "Remix video cần ít nhất 1 video tham chiếu"},
      {{{"kind", "video"}, {"prompts", {"a"}}, {"mode", "model"}}, "Chế độ người mẫu cần ít nhất 1 ảnh người mẫu"},
      {{{"kind", "video"}, {"prompts", {"a"}}, {"cont_session", "abc"}, {"cont_account", "nobody"}},
       "Tài khoản của hội thoại không còn trong app"},
      {{{"kind", "video"}, {"prompts", {"a"}}, {"cont_session", "abc"}}, "Tài khoản của hội thoại không còn trong app"},
  };
  // Compared as a count before and after, so lines logged earlier do not matter.
  const auto logs_before = log_texts().size();
  for (const auto& [body, detail] : cases) {
    auto r = create(body);
    EXPECT_EQ(r.status, 400) << body.dump();
    EXPECT_EQ(r.json(), ojson({{"detail", detail}})) << body.dump();
  }
  EXPECT_EQ(count_tasks(), 0);
  EXPECT_EQ(log_texts().size(), logs_before);
  EXPECT_EQ(create({{"kind", "image"}}).status, 422);  // prompts are required
}

TEST_F(Tasks, RemixIgnoresModelModeAndPutsItsVideoFirst) {
  std::string v1 = file("1.mp4", 10), v2 = file("2.mov", 10), v3 = file("3.webm", 10), img = file("i.png", 10);
  // One task is made per usable video: the image among the videos is dropped, leaving three. The
  // two prompts are used in turn, so the third task is back at "a". Model mode would demand model
  // images, yet none are sent and the request passes.
  auto r = create({{"kind", "remix"}, {"mode", "model"}, {"prompts", {"a", "b"}}, {"videos", {v1, v2, img, v3}}, {"refs", {img}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["n"], 3);
  EXPECT_EQ(log_texts().back(), "Đã thêm 3 tác vụ remix video và bắt đầu chạy");
  auto rows = db::q("SELECT prompt, refs FROM tasks ORDER BY seq");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2]["prompt"], "a");
  // The second task carries the second video, placed ahead of the shared image. The comparison is
  // on the stored text, so key order and the spaces after colons and commas count as well.
  EXPECT_EQ(rows[1]["refs"], "[{\"path\": \"" + v2 + "\", \"role\": \"video\", \"label\": \"video tham chiếu\"}, {\"path\": \"" +
                                 img + "\", \"role\": \"ref\", \"label\": \"\"}]");
}

TEST_F(Tasks, CheckOnlyCountsWithoutStoringButStillJudgesTheBudget) {
  // The count is the one a real create would report, but no row is written, nothing is announced
  // in the log and the dispatcher stays off.
  auto r = create({{"kind", "image"}, {"prompts", {"a", "b", "c", "d", "e"}}, {"check_only", true}});
  EXPECT_EQ(r.body, R"({"ok":true,"n":5})");
  EXPECT_EQ(count_tasks(), 0);
  EXPECT_TRUE(log_texts().empty() || log_texts().back().rfind("Đã thêm", 0) != 0);
  EXPECT_FALSE(zrstudio::worker::runner().dispatching.load());
  // A project that does not exist is only noticed when rows are stored.
  EXPECT_EQ(create({{"project_id", "nope"}, {"kind", "image"}, {"prompts", {"a"}}, {"check_only", true}}).status, 200);

  // 10 MB is 10 * 1024 * 1024 = 10485760 bytes, so this file is one byte over.
  std::string big = file("big.png", 10485761);
  r = create({{"kind", "image"}, {"prompts", {"a"}}, {"refs", {big}}, {"check_only", true}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"]["code"], "ref_too_big");
}

TEST_F(Tasks, BudgetIsPerTaskOneByteOverIsRefusedExactlyAtPasses) {
  std::string at = file("at.png", 10485760), over = file("over.png", 10485761);
  // A group size of 1 hands each task one image: "ok" gets the file at the limit, "too big" the
  // one over it. Counted together they would be about 20 MB, yet only the second task is reported.
  auto r = create({{"kind", "image"}, {"prompts", {"ok", "too big"}}, {"refs", {at, over}}, {"ref_group", 1}});
  ASSERT_EQ(r.status, 400);
  // The size shown is rounded: 10485761 / 1048576 is just above 10 and prints as 10.0, equal to
  // the limit it exceeds.
  EXPECT_EQ(r.json(), ojson::parse(R"({"detail":{"code":"ref_too_big","limit_mb":10,"items":[{"label":"#2","prompt":"too big","count":1,"mb":10.0}],"more":0,"video":false,"message":"Ảnh tham chiếu quá nặng: 1 prompt vượt 10 MB, hãy bỏ bớt ảnh"}})"));
  // One task over budget refuses the whole request, including the prompt that would have fitted.
  EXPECT_EQ(count_tasks(), 0);
  EXPECT_EQ(create({{"kind", "image"}, {"prompts", {"ok"}}, {"refs", {at}}}).status, 200);
}

TEST_F(Tasks, RunOffModelModeAndUtf8PathsAreStoredAsGiven) {
  // Neither file is created on disk, so the test also shows that a path with nothing behind it is
  // accepted and stored.
  const std::string m = (refdir / "người mẫu.png").string(), o1 = (refdir / "áo 1.png").string();
  auto r = create({{"kind", "video"},
                   {"mode", "model"},
                   {"prompts", {"a", "b", "c", "d"}},
                   {"model_refs", {m}},
                   {"rotate_refs", {o1}},
                   {"run", false}});
  ASSERT_EQ(r.status, 200) << r.body;
  // With run off the log line lacks its closing words about starting, and the rows below stay idle
  // with an empty message.
  EXPECT_EQ(log_texts().back(), "Đã thêm 4 tác vụ video · chế độ người mẫu");
  EXPECT_FALSE(zrstudio::worker::runner().dispatching.load());
  auto row = db::q("SELECT * FROM tasks ORDER BY seq")[0];
  EXPECT_EQ(row["status"], "idle");
  EXPECT_EQ(row["message"], "");
  // The model image comes before the rotated one, and each gets its own role and label. The
  // non-ASCII names are stored as raw UTF-8, not as escapes.
  EXPECT_EQ(row["refs"], "[{\"path\": \"" + m + "\", \"role\": \"model\", \"label\": \"người mẫu\"}, {\"path\": \"" + o1 +
                             "\", \"role\": \"rotate\", \"label\": \"bộ đồ\"}]");
}

TEST_F(Tasks, ConversationBindsEveryRowToItsAccount) {
  // The account has to exist first, since a conversation whose account is unknown is refused.
  db::x("INSERT INTO accounts(id, seq, name, enabled, created_at) VALUES('acc000000001', 1, 'A', 1, 1)");
  create({{"kind", "video"}, {"prompts", {"a", "b"}}, {"cont_session", "s-1"}, {"cont_account", "acc000000001"}});
  for (auto& row : db::q("SELECT * FROM tasks")) {
    EXPECT_EQ(row["account_id"], "acc000000001");
    EXPECT_EQ(row["cont_session"], "s-1");
  }
  // Clears the first batch so that row 0 below can only come from the second request.
  db::x("DELETE FROM tasks");
  // An empty cont_session counts as no conversation. The account is then ignored although it
  // exists, and both columns stay null.
  create({{"kind", "video"}, {"prompts", {"a"}}, {"cont_session", ""}, {"cont_account", "acc000000001"}});
  auto row = db::q("SELECT * FROM tasks")[0];
  EXPECT_TRUE(row["account_id"].is_null());
  EXPECT_TRUE(row["cont_session"].is_null());
}

TEST_F(Tasks, UnknownProjectFailsWholeWithoutRows) {
  // Two prompts are sent so that a half-finished insert would leave a row for the count to find.
  auto r = create({{"project_id", "nope"}, {"kind", "image"}, {"prompts", {"a", "b"}}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["ok"], false);
  EXPECT_EQ(count_tasks(), 0);
}

TEST_F(Tasks, ConcurrentCreationsNeverShareANumber) {
  // Requests are sent from 20 threads at once. If reading the highest number and inserting were
  // not one step, two of them could pick the same next number.
  constexpr int N = 20;
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int i = 0; i < N; ++i)
    ts.emplace_back([&, i] {
      // The index is captured by value, because the loop goes on changing it while the thread
      // runs. run is off, so no dispatching is requested for these rows.
      auto r = create({{"kind", "image"}, {"prompts", {"p" + std::to_string(i)}}, {"run", false}});
      if (r.status == 200) ++good;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), N);
  std::set<std::int64_t> seqs;
  for (auto& r : db::q("SELECT seq FROM tasks WHERE project_id=?", {pid})) seqs.insert(r["seq"].get<std::int64_t>());
  // The set drops duplicates, so 20 entries with lowest 1 and highest 20 can only be the numbers 1
  // to 20, with no repeat and no gap.
  EXPECT_EQ(seqs.size(), static_cast<std::size_t>(N));
  EXPECT_EQ(*seqs.begin(), 1);
  EXPECT_EQ(*seqs.rbegin(), N);
}

// ---- listing

TEST_F(Tasks, ListingIsInNumberOrderWithDecodedRecords) {
  // Rows go in as 3, 1, 2, so insertion order cannot pass for number order.
  add_task({{"seq", 3}, {"refs", R"(["/old/bare.png"])"}});
  add_task({{"seq", 1}, {"outputs", R"(["P/1.png"])"}});
  add_task({{"seq", 2}});
  const std::string other = db::new_id();
  db::x("INSERT INTO projects(id, name, created_at) VALUES(?,?,?)", {other, "B", 2.0});
  add_task({{"seq", 1}, {"project_id", other}});  // another project's task is not listed
  auto j = srv->get("/api/tasks?project_id=" + pid).json();
  EXPECT_FALSE(j.contains("ok"));
  auto& t = j["tasks"];
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0]["seq"], 1);
  EXPECT_EQ(t[0]["outputs"], ojson::array({"P/1.png"}));
  EXPECT_EQ(t[1]["seq"], 2);
  // A bare path, as stored here, is listed as a full record with role "ref" and an empty label.
  EXPECT_EQ(t[2]["refs"], ojson::parse(R"([{"path":"/old/bare.png","role":"ref","label":""}])"));
  // Leaving out the project is a malformed request, while an unknown project is just an empty
  // list, not an error.
  EXPECT_EQ(srv->get("/api/tasks").status, 422);
  EXPECT_EQ(srv->get("/api/tasks?project_id=none").json(), ojson({{"tasks", ojson::array()}}));
}

// The listing as the row objects give it: every task row decoded, then the whole reply written.
std::string listing_from_rows(const std::string& project) {
  // This is the reference the tests hold the server's reply against. It goes through db::task_row
  // and the general JSON writer, so any quicker way the listing takes must give the same bytes.
  ojson list = ojson::array();
  for (auto& r : db::q("SELECT * FROM tasks WHERE project_id=? ORDER BY seq", {project}))
    list.push_back(db::task_row(r));
  ojson out = ojson::object();
  out["tasks"] = std::move(list);
  return zrstudio::json_text::compact(out);
}

TEST_F(Tasks, ListingBytesEqualTheRowObjectsForm) {
  // Rows that stress the text form: escapes, raw UTF-8 and broken UTF-8, every column type,
  // refs and outputs in each shape the decoding treats differently.
  const ojson rows = ojson::parse(R"([
    {"seq": 1, "prompt": "Cô gái \"đẹp\"\n\t\\ </script> \u0001 \u2028 😀", "message": "Đang chạy",
     "refs": "[\"/a/bare.png\", {\"path\": \"/b.png\"}, {\"role\": \"x\"}, {\"path\": \"/c.png\", \"role\": \"character\", \"label\": \"Lan\"}]",
     "outputs": "[{\"path\": \"P/1.png\", \"w\": 1.5e3, \"x\": null, \"t\": [1, -0.0, 0.1]}]"},
    {"seq": 2, "refs": "[{", "outputs": "null", "progress": 9007199254740993, "attempts": -3,
     "created_at": 1765432109.123456, "updated_at": 0.1},
    {"seq": 3, "refs": "{\"path\": \"/x\"}", "outputs": "", "progress": 2.5, "account_id": "acc1",
     "session_id": "s-1", "cont_session": "c-1", "out_no": 7, "parent_seq": 2},
    {"seq": 4, "refs": 5, "outputs": "[\"ok\",", "status": "done", "origin": "merge"},
    {"seq": 5, "refs": "  [ ]  ", "outputs": "[\"a\"]   "}
  ])");
  // None of these rows names a project, so add_task puts them all under pid.
  for (const auto& r : rows) add_task(r);
  // Bytes that are not UTF-8, as text and as a blob.
  db::x("UPDATE tasks SET prompt=? WHERE seq=2", {std::string("abc\xff\xfe\xc3", 6)});
  // The blob holds the bytes 41 ff 00 42: an invalid UTF-8 byte and a NUL in the middle, so text
  // cut at the first zero byte would lose the final B.
  db::x("UPDATE tasks SET message=CAST(x'41ff0042' AS BLOB) WHERE seq=3");
  const std::string other = db::new_id();
  db::x("INSERT INTO projects(id, name, created_at) VALUES(?,?,?)", {other, "B", 2.0});
  add_task({{"seq", 1}, {"project_id", other}});

  auto r = srv->get("/api/tasks?project_id=" + pid);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // Compared as bytes rather than parsed JSON, so key order, spacing, escapes and the spelling of
  // numbers must agree too.
  EXPECT_EQ(r.body, listing_from_rows(pid));
  EXPECT_NE(r.body.find("\"prompt\":\"abc\xef\xbf\xbd"), std::string::npos);  // replaced, not refused

  // A change committed a moment ago is in the next listing.
  db::update("tasks", db::one("SELECT id FROM tasks WHERE seq=5 AND project_id=?", {pid}).value()["id"].get<std::string>(),
             {{"status", "running"}, {"outputs", R"(["P/5.png"])"}});
  r = srv->get("/api/tasks?project_id=" + pid);
  // The expected text is built again after the update, since the earlier one describes the old
  // row.
  EXPECT_EQ(r.body, listing_from_rows(pid));
  EXPECT_NE(r.body.find(R"("outputs":["P/5.png"])"), std::string::npos);
  EXPECT_EQ(srv->get("/api/tasks?project_id=" + other).body, listing_from_rows(other));
  EXPECT_EQ(srv->get("/api/tasks?project_id=none").body, R"({"tasks":[]})");
}

TEST_F(Tasks, ListingBytesEqualTheRowObjectsFormForEveryStoredListShape) {
  // Stored refs/outputs texts at the edges of the listing's short way for plain lists (strings
  // without escapes, maps, the three literals) and of the full decoding it leaves the rest to.
  // Each text is tried as refs and as outputs of one row.
  const std::vector<std::string> texts = {
      "[\"/a.png\", \"\", \"đ/ảnh.png\", \"x\x7fy\"]",
      R"([{"label": "L", "path": "/p.png", "extra": "e"}, {"path": "", "role": "r"}, {"path": "/q", "role": "", "label": ""}])",
      R"([{"path": "/a", "path": "/b"}])",        // a repeated name: the last value wins
      R"([{"path": "/a", "role": "x", "role": ""}])",
      R"([true, false, null, "/t.png", {}])",    // what is neither text nor map is dropped
      R"([["/nested.png"], {"path": "/n"}])",
      R"([{"path": "/w", "w": 1}, {"path": ["/x"]}, {"path": {"p": "/y"}}])",
      R"(["/esc\u00e9.png", "/sl\/ash", "/q\"uote"])",
      "[\"/bad\xff.png\"]",                        // not UTF-8: unreadable, read as []
      "\xef\xbb\xbf[\"/bom.png\"]",
      " \t\r\n[ \"/a\" ,\"/b\"\n]\n ",
      R"({"path": "/obj"})",
      R"("/bare.png")",
      "null", "true", "{}", "[{}]", "[[]]", "[", "[\"a\",]", "[\"a\" \"b\"]", "[\"a\"] x", "[nul]", "[truex]",
      R"([{"a": {"b": [true, {"c": "d"}]}}])",
      "[[[[[[[[[[[\"deep\"]]]]]]]]]]]",
      "[\"tab\there\"]", "[{\"path\" \"/nocolon\"}]", "[{\"path\": \"/a\",}]", "[{1: \"/a\"}]"};
  std::int64_t seq = 0;
  for (const auto& t : texts) {
    // Text number i gets seq i + 1, so in the ordered reply it stands at j[i]; the spot checks
    // below rely on this.
    add_task({{"seq", ++seq}, {"refs", t}, {"outputs", t}});
  }
  auto r = srv->get("/api/tasks?project_id=" + pid);
  ASSERT_EQ(r.status, 200);
  const std::string want = listing_from_rows(pid);
  // Checked first and fatal, so a difference in length stops the test with the reply printed.
  ASSERT_EQ(r.body.size(), want.size()) << r.body;
  EXPECT_EQ(r.body, want);
  // Spot checks of what the row objects give, so that both forms cannot be wrong together.
  auto j = ojson::parse(r.body)["tasks"];
  // An empty bare string is kept, as a record with an empty path.
  EXPECT_EQ(j[0]["refs"], ojson::parse(R"([{"path":"/a.png","role":"ref","label":""},{"path":"","role":"ref","label":""},
      {"path":"đ/ảnh.png","role":"ref","label":""},{"path":"x\u007fy","role":"ref","label":""}])"));
  // A map with an empty path is dropped, unlike the empty bare string above. An empty role turns
  // into "ref", a given label stays, and the unknown key is left out.
  EXPECT_EQ(j[1]["refs"], ojson::parse(R"([{"path":"/p.png","role":"ref","label":"L"},{"path":"/q","role":"ref","label":""}])"));
  EXPECT_EQ(j[2]["refs"], ojson::parse(R"([{"path":"/b","role":"ref","label":""}])"));
  // Outputs are only decoded, not reshaped: the repeated name collapses to its last value, but no
  // role or label is filled in.
  EXPECT_EQ(j[2]["outputs"], ojson::parse(R"([{"path":"/b"}])"));
  EXPECT_EQ(j[4]["refs"], ojson::parse(R"([{"path":"/t.png","role":"ref","label":""}])"));
  // From the same stored text, outputs keep every element where refs kept only the path.
  EXPECT_EQ(j[4]["outputs"], ojson::parse(R"([true,false,null,"/t.png",{}])"));
  EXPECT_EQ(j[7]["outputs"], ojson::parse(R"(["/esc\u00e9.png","/sl/ash","/q\"uote"])"));
  EXPECT_EQ(j[8]["outputs"], ojson::array());
  // Refs must be a list, so an object reads as empty, while outputs pass the same object through.
  EXPECT_EQ(j[11]["refs"], ojson::array());
  EXPECT_EQ(j[11]["outputs"], ojson::parse(R"({"path":"/obj"})"));
}

TEST_F(Tasks, ListingsSharingKeptBuffersCarryOnlyTheirOwnRows) {
  // A listing large enough for its buffer to be kept and reused, and two short ones; read in turn
  // and at once from several connections, each reply is exactly its own listing: no bytes of an
  // earlier or concurrent reply.
  std::vector<db::Args> rows;
  // 600 prompts of at least 700 bytes come to more than 420,000 bytes. The assertion against LARGE
  // below confirms that the reply really reaches the size at which buffers are kept.
  const std::string long_prompt(700, 'x');
  for (int i = 1; i <= 600; ++i)
    rows.push_back({db::new_id(), pid, i, "image", long_prompt + std::to_string(i), "9:16", "idle", 1.0, 1.0});
  db::many("INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, status, created_at, updated_at) "
           "VALUES(?,?,?,?,?,?,?,?,?)",
           rows);
  const std::string small = db::new_id();
  db::x("INSERT INTO projects(id, name, created_at) VALUES(?,?,?)", {small, "B", 2.0});
  add_task({{"seq", 1}, {"project_id", small}, {"prompt", "ngắn"}});
  // All expected replies are computed before the first read. The map is const from then on, so the
  // reader threads can share it without a lock.
  const std::map<std::string, std::string> want = {
      {pid, listing_from_rows(pid)}, {small, listing_from_rows(small)}, {"none", R"({"tasks":[]})"}};
  ASSERT_GT(want.at(pid).size(), zrstudio::api::reply_buffers::LARGE);

  // A short listing right after the large one would expose bytes left in a reused buffer. Two
  // large ones in a row try reuse at full size.
  for (const std::string& p : {pid, small, pid, pid, small}) {
    auto r = srv->get("/api/tasks?project_id=" + p);
    ASSERT_EQ(r.status, 200);
    // The announced length must match as well, or a client would wait for more bytes or cut the
    // reply short.
    ASSERT_EQ(r.header("content-length"), std::to_string(want.at(p).size()));
    EXPECT_EQ(r.body, want.at(p));
  }
  std::vector<std::future<int>> readers;
  for (int t = 0; t < 6; ++t)
    readers.push_back(std::async(std::launch::async, [&, t] {
      int wrong = 0;
      for (int k = 0; k < 8; ++k) {
        // The readers start at different points of the cycle: reader 0 begins with none, small,
        // pid and reader 1 with small, pid, none. Different listings are therefore requested side
        // by side. The reference binds to a temporary string, whose life it extends to the end of
        // the loop body.
        const std::string& p = (t + k) % 3 == 0 ? std::string("none") : (t + k) % 3 == 1 ? small : pid;
        // Adds 1 for each differing reply. The count is returned and checked on the main thread.
        wrong += srv->get("/api/tasks?project_id=" + p).body != want.at(p);
      }
      return wrong;
    }));
  for (auto& f : readers) EXPECT_EQ(f.get(), 0);

  // Once listings stop, the kept buffers are let go.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Release does not have to be immediate, so this polls until nothing is kept or 10 s have
  // passed; the check after the loop decides.
  while (zrstudio::api::reply_buffers::kept_bytes() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(zrstudio::api::reply_buffers::kept_bytes(), 0u);
}

TEST_F(Tasks, ListingWithAnInfiniteNumberFailsWithoutHarm) {
  // JSON cannot carry it: the request fails as before, and the next listing works.
  add_task({{"seq", 1}});
  std::string bad = add_task({{"seq", 2}});
  // 9e999 is beyond the range of a double and becomes infinity in the database.
  db::x("UPDATE tasks SET updated_at=9e999 WHERE id=?", {bad});
  EXPECT_EQ(srv->get("/api/tasks?project_id=" + pid).status, 500);
  // With the bad row removed, the same server must list again, which shows that the failure left
  // nothing broken behind.
  db::x("DELETE FROM tasks WHERE id=?", {bad});
  auto r = srv->get("/api/tasks?project_id=" + pid);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, listing_from_rows(pid));
}

// ---- edit

TEST_F(Tasks, EditChangesOnlyWhatIsSent) {
  // Written exactly in the form the server stores, so the comparisons below notice even a rewrite
  // that only changes spacing.
  const std::string refs = R"([{"path": "/x.png", "role": "ref", "label": ""}])";
  std::string t = add_task({{"refs", refs}, {"status", "done"}});
  EXPECT_EQ(patch(t, ojson::object()).json(), ojson({{"ok", true}}));
  EXPECT_EQ(task(t)["updated_at"], 1.0);  // nothing to store: not even the time

  EXPECT_EQ(patch(t, {{"ratio", "4:3"}}).status, 200);
  EXPECT_EQ(task(t)["ratio"], "4:3");
  EXPECT_EQ(task(t)["refs"], refs);
  // add_task set the time to 1.0, so any real clock value is larger.
  EXPECT_GT(task(t)["updated_at"].get<double>(), 1.0);

  // A new prompt naming no character leaves a list without character images alone.
  patch(t, {{"prompt", " mới "}});
  EXPECT_EQ(task(t)["prompt"], " mới ");
  EXPECT_EQ(task(t)["refs"], refs);
  EXPECT_EQ(task(t)["status"], "done");

  // Sent refs are the whole new list, normalised.
  patch(t, {{"prompt", "x"}, {"refs", ojson::parse(R"(["/bare.png", {"label":"no path"}, {"path":"/y.png","role":"","extra":1}])")}});
  // The bare string becomes a full record, the entry without a path is dropped, the empty role
  // becomes "ref" and the extra key is gone.
  EXPECT_EQ(task(t)["refs"], R"([{"path": "/bare.png", "role": "ref", "label": ""}, {"path": "/y.png", "role": "ref", "label": ""}])");
}

TEST_F(Tasks, ChangedPromptDropsStaleCharacterImagesAndRechecksTheBudget) {
  std::string big = file("big.png", 10485761), small = file("s.png", 5);
  const std::string with_char = "[{\"path\": \"/c/1.png\", \"role\": \"character\", \"label\": \"Lan\"}, {\"path\": \"" +
                                small + "\", \"role\": \"ref\", \"label\": \"\"}]";
  std::string t = add_task({{"refs", with_char}});
  // The new prompt names no character, so the stored character image no longer belongs to the
  // task. The plain reference next to it has to survive.
  patch(t, {{"prompt", "không có ai"}});
  EXPECT_EQ(task(t)["refs"], "[{\"path\": \"" + small + "\", \"role\": \"ref\", \"label\": \"\"}]");

  // The budget check runs on the new list and a refusal stores nothing.
  const std::string over = "[{\"path\": \"/c/1.png\", \"role\": \"character\", \"label\": \"Lan\"}, {\"path\": \"" + big +
                           "\", \"role\": \"ref\", \"label\": \"\"}]";
  // The row is stored over budget on purpose: add_task writes past the API, so the check first
  // sees the big file when the prompt changes.
  std::string u = add_task({{"refs", over}, {"seq", 4}});
  auto r = patch(u, {{"prompt", "khác"}});
  EXPECT_EQ(r.status, 400);
  // The label is the task's own number, 4, though it is the only task in the request.
  EXPECT_EQ(r.json()["detail"]["items"][0]["label"], "#4");
  // Prompt and refs are both unchanged, so the refusal comes before either is written.
  EXPECT_EQ(task(u)["prompt"], "p");
  EXPECT_EQ(task(u)["refs"], over);
}

TEST_F(Tasks, EditRefusesMissingAndRunningTasks) {
  EXPECT_EQ(patch("nothere", {{"ratio", "1:1"}}).json(), ojson({{"detail", "Không có tác vụ"}}));
  std::string t = add_task({{"status", "running"}});
  auto r = patch(t, {{"ratio", "1:1"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json(), ojson({{"detail", "Tác vụ đang chạy, dừng trước khi sửa"}}));
  EXPECT_EQ(task(t)["ratio"], "9:16");
}

TEST_F(Tasks, RerunKeepsOnlyAContinuationsAccount) {
  // The two rows differ in what matters here: only the second has a cont_session. Its account is
  // kept, because the conversation belongs to that account, while the plain task may go to another
  // one.
  std::string plain = add_task({{"status", "error"}, {"account_id", "a1"}, {"session_id", "s1"}, {"attempts", 2}});
  std::string cont = add_task({{"status", "done"}, {"account_id", "a2"}, {"session_id", "s2"}, {"cont_session", "c2"}});
  for (const auto& id : {plain, cont}) EXPECT_EQ(patch(id, {{"rerun", true}}).status, 200);
  auto p = task(plain), c = task(cont);
  EXPECT_EQ(p["status"], "queued");
  EXPECT_EQ(p["attempts"], 0);
  EXPECT_TRUE(p["account_id"].is_null());
  EXPECT_TRUE(p["session_id"].is_null());
  EXPECT_EQ(c["status"], "queued");
  EXPECT_EQ(c["account_id"], "a2");
  EXPECT_EQ(c["cont_session"], "c2");
  // session_id names the finished run and is cleared in both cases; cont_session is what carries
  // the conversation on.
  EXPECT_TRUE(c["session_id"].is_null());
  EXPECT_TRUE(zrstudio::worker::runner().dispatching.load());
}

// ---- actions

TEST_F(Tasks, RunAndRetryRequeueEverythingButRunningAndJoinedRows) {
  // A joined video has no prompt run to repeat. Asked for alone it is refused with 400, while in
  // the mixed list further down it is passed over without an error.
  std::string merge = add_task({{"origin", "merge"}, {"status", "done"}, {"kind", "video"}});
  auto r = action({{"ids", {merge}}, {"action", "run"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json(), ojson({{"detail", "Video ghép không chạy lại được — chọn lại các video rồi bấm Ghép"}}));

  std::string done = add_task({{"status", "done"}, {"account_id", "a"}, {"session_id", "s"}, {"outputs", R"(["P/1.png"])"}});
  std::string queued = add_task({{"status", "queued"}, {"attempts", 3}, {"progress", 40}});
  std::string running = add_task({{"status", "running"}, {"session_id", "live"}, {"account_id", "a"}});
  // Of the five ids only the done and the queued row are reset, hence n is 2. The joined row, the
  // running row and the unknown id are skipped and not counted.
  r = action({{"ids", {merge, done, queued, running, "unknown"}}, {"action", "retry"}});
  EXPECT_EQ(r.body, R"({"ok":true,"n":2})");
  EXPECT_EQ(task(merge)["status"], "done");
  auto d = task(done);
  EXPECT_EQ(d["status"], "queued");
  EXPECT_EQ(d["message"], "Chờ chạy");
  EXPECT_TRUE(d["account_id"].is_null());
  EXPECT_TRUE(d["session_id"].is_null());
  // Results of the earlier run stay in place while the task waits to run again.
  EXPECT_EQ(d["outputs"], R"(["P/1.png"])");
  // A row that is already queued is reset as well: attempts go from 3 to 0 and progress from 40 to
  // 0.
  EXPECT_EQ(task(queued)["attempts"], 0);
  EXPECT_EQ(task(queued)["progress"], 0);
  EXPECT_EQ(task(running)["status"], "running");
  // A running row keeps its session and account, which its execution is still using.
  EXPECT_EQ(task(running)["session_id"], "live");
}

TEST_F(Tasks, RetryFreshForgetsTheConversationPlainRetryKeepsIt) {
  // Both tasks start from the same values, so any difference afterwards comes from the fresh flag
  // alone.
  const ojson cont = {{"status", "error"}, {"account_id", "a"}, {"session_id", "s"}, {"cont_session", "c"}, {"cont_skip", "[]"}};
  std::string keep = add_task(cont), fresh = add_task(cont);
  action({{"ids", {keep}}, {"action", "retry"}});
  action({{"ids", {fresh}}, {"action", "retry"}, {"fresh", true}});
  auto k = task(keep), f = task(fresh);
  EXPECT_EQ(k["account_id"], "a");
  EXPECT_EQ(k["cont_session"], "c");
  EXPECT_EQ(k["cont_skip"], "[]");
  // The last run's session is dropped even when the conversation is kept.
  EXPECT_TRUE(k["session_id"].is_null());
  for (const char* c : {"account_id", "cont_session", "cont_skip", "session_id"}) EXPECT_TRUE(f[c].is_null()) << c;
  EXPECT_EQ(f["status"], "queued");
}

TEST_F(Tasks, StopAndDeleteCancelRunningExecutions) {
  std::string queued = add_task({{"status", "queued"}}), running = add_task({{"status", "running"}});
  std::string idle = add_task({});
  std::atomic<int> cancels{0};
  auto& runner = zrstudio::worker::runner();
  // Stands in for a live execution, since no worker picked up this row. The callback refers to a
  // local variable, so it has to be unregistered before the test returns.
  runner.add_active(running, [&] { ++cancels; });
  auto r = action({{"ids", {queued, running, idle}}, {"action", "stop"}});
  // Only the queued row is counted. The running one is asked to cancel without adding to n, and
  // the idle one is left as it is.
  EXPECT_EQ(r.body, R"({"ok":true,"n":1})");
  EXPECT_EQ(cancels.load(), 1);
  EXPECT_EQ(task(queued)["status"], "stopped");
  EXPECT_EQ(task(queued)["message"], "Đã dừng");
  EXPECT_EQ(task(idle)["status"], "idle");

  r = action({{"ids", {running, idle}}, {"action", "delete"}});
  // Stays registered until after the delete, so that the second cancel can be observed: one from
  // stop and one from delete make 2.
  runner.remove_active(running);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(cancels.load(), 2);
  EXPECT_EQ(count_tasks(), 1);  // only the stopped one is left
}

TEST_F(Tasks, EmptyListsAndUnknownActions) {
  std::string t = add_task({{"status", "error"}});
  // An empty list is a success with nothing done, unlike a list holding only joined videos, which
  // is refused. The delete reply carries no n at all.
  EXPECT_EQ(action({{"ids", ojson::array()}, {"action", "run"}}).body, R"({"ok":true,"n":0})");
  EXPECT_EQ(action({{"ids", ojson::array()}, {"action", "stop"}}).body, R"({"ok":true,"n":0})");
  EXPECT_EQ(action({{"ids", ojson::array()}, {"action", "delete"}}).body, R"({"ok":true})");
  // The id is real, so the refusal is due to the action alone, and the row must come through
  // unchanged.
  auto r = action({{"ids", {t}}, {"action", "explode"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json(), ojson({{"detail", "Hành động không hợp lệ"}}));
  EXPECT_EQ(task(t)["status"], "error");
  EXPECT_EQ(count_tasks(), 1);
}

}  // namespace
