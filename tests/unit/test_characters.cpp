// Saved characters: detection of names in prompts, references, and the stored rows and picture
// copies of create, update and delete.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <atomic>
#include <fstream>
#include <thread>

#include "zrstudio/base/json_text.h"
#include "zrstudio/characters.h"
#include "zrstudio/db.h"
#include "zrstudio/paths.h"

using namespace zrstudio;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

characters::Character cand(const std::string& name) {
  return ojson{{"id", name}, {"name", name}, {"images", ojson::array({"/img/" + name + ".png"})}};
}

std::vector<std::string> names_found(const std::string& prompt, const std::vector<characters::Character>& cands) {
  std::vector<std::string> out;
  for (const auto& c : characters::find_in_prompt(prompt, cands)) out.push_back(c["name"]);
  return out;
}

class Characters : public ::testing::Test {
 protected:
  // The data folder is fixed once per process; each test starts with no characters.
  static void SetUpTestSuite() {
    base = fs::temp_directory_path() / ("zr_chars_" + std::to_string(::getpid()));
    fs::remove_all(base);
    paths::init_for_tests(base);
    db::init(paths::DB_FILE());
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  void SetUp() override {
    db::x("DELETE FROM characters");
    src = base / ("picked_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(src);
  }
  std::string picture(const std::string& name) {
    std::ofstream(src / name) << "pixels of " << name;
    return (src / name).string();
  }
  std::vector<std::string> stored(const std::string& id) {
    auto row = db::one("SELECT images FROM characters WHERE id=?", {id});
    std::vector<std::string> out;
    for (auto& p : json_text::parse((*row)["images"].get<std::string>())) out.push_back(p);
    return out;
  }
  static std::string number_of(const std::string& path) {
    // "<id>_<ms>_<n><ext>": n between the last "_" and the extension.
    const std::string f = fs::path(path).filename().string();
    const auto us = f.rfind('_');
    return f.substr(us + 1, f.rfind('.') - us - 1);
  }
  static inline fs::path base;
  fs::path src;
};

}  // namespace

TEST(CharacterDetection, Table) {
  const std::string decomposed = "Lu\xCC\x9B\xCC\x81" "c";  // "Lức" with combining horn and acute
  struct Row {
    const char* prompt;
    std::vector<std::string> saved;  // oldest first
    std::vector<std::string> found;
  } rows[] = {
      {"Lan Anh đi học cùng Lan", {"Lan", "Lan Anh"}, {"Lan Anh", "Lan"}},
      {"Lan Anh đi học", {"Lan", "Lan Anh"}, {"Lan Anh"}},
      {"Anh Lan Anh", {"Anh Lan", "Lan Anh"}, {"Anh Lan"}},
      {"Anh Lan Anh", {"Lan Anh", "Anh Lan"}, {"Anh Lan", "Lan Anh"}},
      {"Lana Bolan Lan_2 Lan2", {"Lan"}, {}},
      {"Lan's mũ", {"Lan"}, {"Lan"}},
      {"gặp Lan, rồi đi", {"Lan"}, {"Lan"}},
      {"x@Lan", {"Lan"}, {"Lan"}},
      {"LAN và lan", {"Lan"}, {"Lan"}},
      {"ĐỨC đến", {"đức"}, {"đức"}},
      {"Lân", {"Lan"}, {}},
      {"Lan  Anh", {"Lan Anh"}, {}},
      {"", {"Lan"}, {}},
      {"Minh gặp Lan rồi Minh", {"Lan", "Minh"}, {"Minh", "Lan"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.prompt);
    std::vector<characters::Character> cands;
    for (const auto& n : r.saved) cands.push_back(cand(n));
    EXPECT_EQ(names_found(r.prompt, cands), r.found);
  }
  // Accents in either form match each other.
  EXPECT_EQ(names_found("Lức cười", {cand(decomposed)}).size(), 1u);
  EXPECT_EQ(names_found(decomposed + " cười", {cand("Lức")}).size(), 1u);
  // A name without images, and an empty list, find nothing.
  auto bare = cand("Lan");
  bare["images"] = ojson::array();
  EXPECT_TRUE(names_found("Lan", {bare}).empty());
  EXPECT_TRUE(names_found("Lan", {}).empty());
}

TEST(CharacterDetection, MentionWithAtStartsAtTheAt) {
  // "@Lan" claims from the "@": a longer name starting right after it still starts inside.
  auto refs = characters::refs_for("@Lan đi", std::vector<characters::Character>{cand("Lan")});
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].dump(), R"({"path":"/img/Lan.png","role":"character","label":"Lan"})");
  auto c = cand(" Lan ");
  c["images"] = ojson::array({"/a.png", "/b.png"});
  refs = characters::refs_for("Lan và Lan", std::vector<characters::Character>{c});
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[1]["label"], " Lan ");  // the unchanged name
}

TEST_F(Characters, CreateStoresCopiesOfPictures) {
  const std::string a = picture("a.PNG"), b = picture("b.gif"), c = picture("c.jpg");
  const std::string id = characters::create("  Lan  ", {a, b, c, (src / "missing.png").string()}, "tóc dài");
  auto imgs = stored(id);
  ASSERT_EQ(imgs.size(), 2u);
  EXPECT_EQ(number_of(imgs[0]), "0");
  EXPECT_EQ(number_of(imgs[1]), "2");
  EXPECT_EQ(fs::path(imgs[0]).extension(), ".png");
  EXPECT_EQ(fs::path(imgs[0]).parent_path(), paths::CHARACTERS());
  EXPECT_EQ(fs::path(imgs[0]).filename().string().rfind(id + "_", 0), 0u);
  std::ifstream in(imgs[1]);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes, "pixels of c.jpg");
  EXPECT_TRUE(fs::exists(a));  // the user's file stays
  auto row = *db::one("SELECT * FROM characters WHERE id=?", {id});
  EXPECT_EQ(row["name"], "Lan");
  EXPECT_EQ(row["note"], "tóc dài");

  const auto refuse = [&](auto fn, const std::string& msg) {
    try {
      fn();
      ADD_FAILURE() << "no refusal: " << msg;
    } catch (const characters::CharacterError& e) {
      EXPECT_EQ(e.what(), msg);
    }
  };
  refuse([&] { characters::create(" lan ", {a}); }, "Đã có nhân vật tên \"lan\"");
  // Names are stored in composed form, so a decomposed spelling is the same name.
  const std::string duc = characters::create("Đu\xCC\x9B\xCC\x81" "c", {a});
  EXPECT_EQ((*db::one("SELECT name FROM characters WHERE id=?", {duc}))["name"], "Đức");
  refuse([&] { characters::create("Đức", {a}); }, "Đã có nhân vật tên \"Đức\"");
  characters::delete_character(duc);
  refuse([&] { characters::create("  ", {a}); }, "Chưa đặt tên nhân vật");
  refuse([&] { characters::create("Minh", {b}); }, "Cần ít nhất 1 ảnh nhân vật");
  EXPECT_EQ(db::q("SELECT id FROM characters").size(), 1u);

  // Listing decodes the images and drops files gone from disk.
  fs::remove(imgs[0]);
  auto all = characters::all_characters();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["images"], ojson::array({imgs[1]}));
  EXPECT_EQ(characters::refs_for("Lan").size(), 1u);
}

TEST_F(Characters, UpdateAndDelete) {
  const std::string id = characters::create("Lan", {picture("1.png"), picture("2.png"), picture("3.png")});
  const std::string other = characters::create("Minh", {picture("m.png")}, "ghi chú");
  auto imgs = stored(id);
  // One removed, two added: the new copies are numbered 2 and 3; an unlisted path deletes nothing.
  const std::string outsider = picture("keep.png");
  characters::update(id, std::string("  "), std::nullopt, {picture("4.png"), picture("5.webp")}, {imgs[0], outsider});
  auto now = stored(id);
  ASSERT_EQ(now.size(), 4u);
  EXPECT_FALSE(fs::exists(imgs[0]));
  EXPECT_TRUE(fs::exists(outsider));
  EXPECT_EQ(number_of(now[2]), "2");
  EXPECT_EQ(number_of(now[3]), "3");
  EXPECT_EQ((*db::one("SELECT name FROM characters WHERE id=?", {id}))["name"], "Lan");
  // Own name in another case passes; another character's name is refused and changes nothing.
  characters::update(id, std::string("LAN"), std::string(""), {}, {});
  EXPECT_EQ((*db::one("SELECT name FROM characters WHERE id=?", {id}))["name"], "LAN");
  try {
    characters::update(other, std::string("lan"), std::string("mới"), {}, {stored(other)[0]});
    ADD_FAILURE();
  } catch (const characters::CharacterError& e) {
    EXPECT_STREQ(e.what(), "Đã có nhân vật tên \"lan\"");
  }
  EXPECT_EQ(stored(other).size(), 1u);
  EXPECT_EQ((*db::one("SELECT note FROM characters WHERE id=?", {other}))["note"], "ghi chú");
  EXPECT_THROW(characters::update("nope", std::nullopt, std::nullopt, {}, {}), characters::CharacterError);

  characters::delete_character(id);
  for (const auto& p : now) EXPECT_FALSE(fs::exists(p));
  EXPECT_FALSE(db::one("SELECT id FROM characters WHERE id=?", {id}));
  characters::delete_character("nope");  // no refusal
}

// Routes on worker threads and the film on the loop write at the same time: creations under one
// name must not both pass the name test, and edits of one character must not lose each other's
// pictures. Large pictures keep each call busy copying between its test and its write.
TEST_F(Characters, ConcurrentWritesTakeTurns) {
  const std::string big = (src / "big.png").string();
  std::ofstream(big, std::ios::binary) << std::string(4 << 20, 'x');
  auto count_files = [] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(paths::CHARACTERS())) n += e.is_regular_file();
    return n;
  };
  const std::size_t files_before = count_files();
  constexpr int kThreads = 8;
  std::atomic<int> made{0}, refused{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&, i] {
      try {
        characters::create(i % 2 ? "Lan" : " lan ", {big});
        ++made;
      } catch (const characters::CharacterError&) {
        ++refused;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(made, 1);
  EXPECT_EQ(refused, kThreads - 1);
  EXPECT_EQ(db::q("SELECT id FROM characters").size(), 1u);
  // The refused creations left no copies behind.
  EXPECT_EQ(count_files(), files_before + 1);

  const std::string id = (*db::one("SELECT id FROM characters"))["id"];
  ts.clear();
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&, i] { characters::update(id, std::nullopt, std::nullopt, {picture(std::to_string(i) + ".png")}, {}); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(stored(id).size(), 1u + kThreads);
}
