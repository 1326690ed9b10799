// The character routes over the real server and a fresh database.
#include "test_routes_harness.h"
#include "zrstudio/api/character_routes.h"
#include "zrstudio/api/task_routes.h"
#include "zrstudio/base/files.h"
#include "zrstudio/runner/worker.h"

using namespace routes_test;
using namespace zrstudio;
using ojson = nlohmann::ordered_json;

namespace {

// One server and one database serve the whole suite. SetUp empties only characters and logs before
// each test, so a test that creates tasks has to delete them itself, and rows in projects stay for
// all of them.
class CharacterRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fresh_db();
    server = new Server([](api::App& a) {
      api::register_character_routes(a);
      api::register_task_routes(a);
    });
    worker::runner().dispatching.store(false);
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    db::x("DELETE FROM characters");
    db::x("DELETE FROM logs");
  }
  // Writes a file under the picked folder and returns its path. The same name gives the same path,
  // so files that must coexist need different names. The default bytes are plain text, which shows
  // that the routes accept a picture without decoding it.
  std::string picture(const std::string& name, const std::string& bytes = "png bytes") {
    const fs::path p = app_base() / "picked" / name;
    put(p, bytes);
    return p.string();
  }
  static Server* server;
};
Server* CharacterRoutes::server = nullptr;

std::string body(const ojson& v) { return v.dump(); }

}  // namespace

TEST_F(CharacterRoutes, CreateListEditDelete) {
  EXPECT_EQ(server->get("/api/characters").body, R"({"characters":[]})");
  // The name has a space on each side and must come back as "Lan". Of the three files only a.PNG
  // and c.jpg are kept: the extension test ignores case and drops b.txt.
  auto r = server->post("/api/characters",
                        body({{"name", " Lan "}, {"note", "tóc dài"},
                              {"images", {picture("a.PNG"), picture("b.txt"), picture("c.jpg")}}}));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.json()["id"];
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(r.body, R"({"ok":true,"id":")" + id + "\"}");
  // The log counts the three paths that were sent, while the list below holds the two pictures
  // that were kept.
  EXPECT_EQ(log_texts(), (std::vector<std::string>{"Đã thêm nhân vật \"Lan\" (3 ảnh)"}));
  ojson list = server->get("/api/characters").json()["characters"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "Lan");
  EXPECT_EQ(list[0]["images"].size(), 2u);

  // Names are unique regardless of case, so "lan" collides with "Lan". The message quotes the name
  // as it was sent.
  r = server->post("/api/characters", body({{"name", "lan"}, {"images", {picture("d.png")}}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"], "Đã có nhân vật tên \"lan\"");
  // ojson::array() is spelled out because empty braces would not make an empty JSON array.
  r = server->post("/api/characters", body({{"name", "Minh"}, {"images", ojson::array()}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"], "Cần ít nhất 1 ảnh nhân vật");
  // The missing name is answered with 422, ahead of the 400 that the empty picture list would earn
  // by itself.
  EXPECT_EQ(server->post("/api/characters", body({{"images", ojson::array()}})).status, 422);
  // Still the single line from the first create: refused requests add nothing to the log.
  EXPECT_EQ(log_texts().size(), 1u);

  // An empty edit changes nothing; an unlisted remove path deletes nothing.
  const std::string outside = picture("keep.png");
  r = call("PATCH", server->url("/api/characters/" + id), "{}");
  EXPECT_EQ(r.body, R"({"ok":true})");
  r = call("PATCH", server->url("/api/characters/" + id), body({{"remove", {outside}}, {"note", ""}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(fs::exists(outside));
  list = server->get("/api/characters").json()["characters"];
  EXPECT_EQ(list[0]["images"].size(), 2u);
  // An empty note counts as a value and replaces the old text; it is not treated as a field left
  // out.
  EXPECT_EQ(list[0]["note"], "");
  r = call("PATCH", server->url("/api/characters/nope"), "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"], "Không có nhân vật này");

  // The listed paths are the character's own copies on disk. One is remembered here because the
  // list is empty after the delete, which must remove the files too.
  const std::string first_copy = list[0]["images"][0];
  EXPECT_EQ(server->del("/api/characters/" + id).body, R"({"ok":true})");
  EXPECT_FALSE(fs::exists(first_copy));
  // Deleting an unknown id succeeds, unlike editing one, which gives 400 above.
  EXPECT_EQ(server->del("/api/characters/nope").body, R"({"ok":true})");
  EXPECT_EQ(server->get("/api/characters").body, R"({"characters":[]})");
}

TEST_F(CharacterRoutes, Detect) {
  server->post("/api/characters", body({{"name", "Lan"}, {"images", {picture("l.png")}}}));
  server->post("/api/characters", body({{"name", "Lan Anh"}, {"images", {picture("la.png")}}}));
  server->post("/api/characters", body({{"name", "Đức"}, {"images", {picture("d.png")}}}));
  // A name matches whole words only, in any case and with or without a leading @. "ĐỨC" finds
  // "Đức", so case folding goes beyond ASCII, while "Lana", "Lan2" and "Lan_2" find nothing
  // because a letter, digit or underscore follows the name.
  auto r = server->post("/api/characters/detect",
                        body({{"prompts", {"không ai", "Lan Anh đi học cùng Lan", "ĐỨC và @Lan", "Lana, Lan2, Lan_2"}}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"per_prompt":[[],["Lan Anh","Lan"],["Đức","Lan"],[]],"names":["Lan","Lan Anh","Đức"]})");
  // With no prompts, names is empty although three characters exist: it lists the characters
  // found, not those stored.
  EXPECT_EQ(server->post("/api/characters/detect", R"({"prompts":[]})").body, R"({"per_prompt":[],"names":[]})");
  EXPECT_EQ(server->post("/api/characters/detect", "{}").status, 422);
}

TEST_F(CharacterRoutes, TaskNamingACharacterCarriesItsPictures) {
  const std::string id = server->post("/api/characters", body({{"name", "Lan"}, {"images", {picture("p1.png"), picture("p2.jpg")}}})).json()["id"];
  // The task must refer to these saved copies, not to the picked files they were made from.
  const ojson saved = server->get("/api/characters").json()["characters"][0]["images"];
  // The test creates no project and needs a row that is already there.
  const std::string pid = db::one("SELECT id FROM projects").value()["id"];
  // Each prompt becomes a task of its own, and seq keeps the order of the prompts.
  auto r = server->post("/api/tasks", body({{"project_id", pid}, {"kind", "image"}, {"prompts", {"@Lan dạo phố", "Không ai"}},
                                            {"run", false}}));
  ASSERT_EQ(r.status, 200) << r.body;
  auto rows = db::q("SELECT prompt, refs FROM tasks ORDER BY seq");
  ASSERT_EQ(rows.size(), 2u);
  // The refs column holds JSON as text, so it is parsed before its entries can be compared.
  const ojson refs = ojson::parse(rows[0]["refs"].get<std::string>());
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0]["path"], saved[0]);
  EXPECT_EQ(refs[0]["role"], "character");
  EXPECT_EQ(refs[0]["label"], "Lan");
  // A prompt that names nobody stores the text of an empty array.
  EXPECT_EQ(rows[1]["refs"], "[]");
  db::x("DELETE FROM tasks");
}

// A picture chosen through a symbolic link is taken as the file the link leads to, once, when it
// is chosen: the character keeps a copy of it and a task keeps the real path, which the sender
// opens without following links. A link to anything but a regular picture stays as it was given.
TEST_F(CharacterRoutes, APictureChosenThroughALinkIsTheFileItLeadsTo) {
  const fs::path dir = app_base() / "linked";
  const std::string real = picture("real face.png", "the real bytes");
  const std::string secret = picture("notes.txt", "not a picture");
  fs::create_directories(dir);
  // All three link names end in .png, so the name of the link alone cannot tell the good one from
  // the one to a text file or the one to nothing.
  const fs::path to_pic = dir / "face.png", to_text = dir / "looks.png", dangling = dir / "gone.png";
  fs::create_symlink(real, to_pic);
  fs::create_symlink(secret, to_text);
  fs::create_symlink(dir / "missing.png", dangling);

  auto r = server->post("/api/characters", body({{"name", "Lan"}, {"images", {to_pic.string()}}}));
  ASSERT_EQ(r.status, 200) << r.body;
  const ojson images = server->get("/api/characters").json()["characters"][0]["images"];
  ASSERT_EQ(images.size(), 1u);
  // read_regular throws on a link, as the end of this test shows, so a successful read also proves
  // that the copy is a regular file.
  EXPECT_EQ(files::read_regular(images[0].get<std::string>()), "the real bytes");
  // An edit adding a linked picture copies the picture too.
  ASSERT_EQ(call("PATCH", server->url("/api/characters/" + r.json()["id"].get<std::string>()),
                 body({{"add", {to_pic.string()}}})).status, 200);
  EXPECT_EQ(server->get("/api/characters").json()["characters"][0]["images"].size(), 2u);

  // Neither link yields a picture, so the request fails like one with an empty list. "Minh" can be
  // used twice because no character is created.
  for (const fs::path& bad : {to_text, dangling}) {
    auto b = server->post("/api/characters", body({{"name", "Minh"}, {"images", {bad.string()}}}));
    EXPECT_EQ(b.status, 400) << bad;
    EXPECT_EQ(b.json()["detail"], "Cần ít nhất 1 ảnh nhân vật") << bad;
  }

  const std::string pid = db::one("SELECT id FROM projects").value()["id"];
  // The two refs are spread over the two prompts: the first task starts with the first path, the
  // second with the second. Neither prompt names Lan, so no character picture joins them.
  r = server->post("/api/tasks", body({{"project_id", pid}, {"kind", "image"}, {"prompts", {"một", "hai"}},
                                      {"refs", {to_pic.string(), to_text.string()}}, {"run", false}}));
  ASSERT_EQ(r.status, 200) << r.body;
  auto rows = db::q("SELECT refs FROM tasks ORDER BY seq");
  ASSERT_EQ(rows.size(), 2u);
  const ojson first = ojson::parse(rows[0]["refs"].get<std::string>());
  const ojson second = ojson::parse(rows[1]["refs"].get<std::string>());
  // canonical also resolves links in the folders above the file, so the comparison holds wherever
  // the base folder lies.
  EXPECT_EQ(first[0]["path"], fs::canonical(real).string());
  EXPECT_EQ(files::read_regular(first[0]["path"].get<std::string>()), "the real bytes");
  EXPECT_EQ(second[0]["path"], to_text.string());
  EXPECT_THROW(files::read_regular(second[0]["path"].get<std::string>()), fs::filesystem_error);
  // The task editor takes a linked picture the same way.
  const std::string tid = db::q("SELECT id FROM tasks ORDER BY seq")[1]["id"];
  ASSERT_EQ(call("PATCH", server->url("/api/tasks/" + tid), body({{"refs", {to_pic.string()}}})).status, 200);
  const ojson edited = ojson::parse(db::one("SELECT refs FROM tasks WHERE id=?", {tid}).value()["refs"].get<std::string>());
  EXPECT_EQ(edited[0]["path"], fs::canonical(real).string());
  db::x("DELETE FROM tasks");
}
