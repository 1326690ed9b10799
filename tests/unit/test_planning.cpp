// Planning of task batches, the per-task reference budget and path-to-reference conversion.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "zrstudio/api/planning.h"
#include "zrstudio/base/json_text.h"
#include "zrstudio/engine/muse.h"

namespace {

namespace fs = std::filesystem;
using zrstudio::api::CreateIn;
using zrstudio::api::ojson;
using zrstudio::api::PlanEntry;
using zrstudio::api::plan_tasks;

// The braces pick the vector's iterator-range constructor, since a pointer to const char* cannot
// turn into a std::string; each literal is then converted on its own.
std::vector<std::string> P(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

// (prompt, [role:path:label ...]) of each planned task, compact for comparisons.
std::vector<std::string> shape(const std::vector<PlanEntry>& plan) {
  std::vector<std::string> out;
  for (const auto& e : plan) {
    // Each reference adds a leading space, so a task without references ends at the bar, as in "c
    // |". An empty label still leaves its colon, as in "ref:1:".
    std::string s = e.prompt + " |";
    for (const auto& r : e.refs)
      s += " " + r["role"].get<std::string>() + ":" + r["path"].get<std::string>() + ":" + r["label"].get<std::string>();
    out.push_back(s);
  }
  return out;
}

// Sets only the project and the kind. The other fields keep their defaults, and the pair test
// depends on that: it sets neither mode nor ref_mode.
CreateIn req(const std::string& kind = "image") {
  CreateIn c;
  c.project_id = "p";
  c.kind = kind;
  return c;
}

TEST(Planning, ModelRotationCyclesPromptsAndRotationImages) {
  struct Case {
    const char* name;
    std::vector<std::string> prompts, rotation;
    std::vector<std::string> want;
  };
  // The number of tasks is the larger of the two list lengths, and the shorter list starts over.
  // With 3 prompts and 5 outfits the fourth task is prompt 3 % 3 = 0, so a again, with r4; with 5
  // prompts and 2 outfits the fifth is e with outfit 4 % 2 = 0, so r1. An empty outfit entry keeps
  // its place in the count: its task has no rotate reference, and r3 still belongs to the third
  // task.
  const std::vector<Case> cases = {
      {"3 prompts, 5 outfits",
       P({"a", "b", "c"}),
       P({"r1", "r2", "r3", "r4", "r5"}),
       {"a | model:m1:người mẫu model:m2:người mẫu rotate:r1:bộ đồ",
        "b | model:m1:người mẫu model:m2:người mẫu rotate:r2:bộ đồ",
        "c | model:m1:người mẫu model:m2:người mẫu rotate:r3:bộ đồ",
        "a | model:m1:người mẫu model:m2:người mẫu rotate:r4:bộ đồ",
        "b | model:m1:người mẫu model:m2:người mẫu rotate:r5:bộ đồ"}},
      {"5 prompts, 2 outfits",
       P({"a", "b", "c", "d", "e"}),
       P({"r1", "r2"}),
       {"a | model:m1:người mẫu model:m2:người mẫu rotate:r1:bộ đồ",
        "b | model:m1:người mẫu model:m2:người mẫu rotate:r2:bộ đồ",
        "c | model:m1:người mẫu model:m2:người mẫu rotate:r1:bộ đồ",
        "d | model:m1:người mẫu model:m2:người mẫu rotate:r2:bộ đồ",
        "e | model:m1:người mẫu model:m2:người mẫu rotate:r1:bộ đồ"}},
      {"no outfits",
       P({"a", "b"}),
       {},
       {"a | model:m1:người mẫu model:m2:người mẫu", "b | model:m1:người mẫu model:m2:người mẫu"}},
      {"an empty outfit entry",
       P({"a"}),
       P({"r1", "", "r3"}),
       {"a | model:m1:người mẫu model:m2:người mẫu rotate:r1:bộ đồ", "a | model:m1:người mẫu model:m2:người mẫu",
        "a | model:m1:người mẫu model:m2:người mẫu rotate:r3:bộ đồ"}},
  };
  for (const auto& k : cases) {
    CreateIn c = req("video");
    c.mode = "model";
    c.model_refs = P({"m1", "m2"});
    c.rotate_refs = k.rotation;
    // Ordinary references and videos are filled in to show that model mode leaves them out of the
    // plan, even for the kind video.
    c.refs = P({"ignored.png"});
    c.videos = P({"ignored.mp4"});
    EXPECT_EQ(shape(plan_tasks(c, k.prompts, {})), k.want) << k.name;
  }
}

TEST(Planning, RotationLabelIsTrimmedAndDefaultsOnlyWhenEmpty) {
  // The default label depends on the text as given, before trimming. Three spaces are not empty,
  // so they are trimmed to an empty label and the default does not step in.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "bộ đồ"}, {"  váy cưới  ", "váy cưới"}, {"   ", ""}, {"mũ", "mũ"}};
  for (const auto& [given, want] : cases) {
    CreateIn c = req();
    c.mode = "model";
    c.model_refs = P({"m"});
    c.rotate_refs = P({"r"});
    c.rotate_label = given;
    auto plan = plan_tasks(c, P({"x"}), {});
    ASSERT_EQ(plan.size(), 1u);
    // The rotation image comes after all model images, so it is the last reference.
    EXPECT_EQ(plan[0].refs.back()["label"], want) << "label '" << given << "'";
    EXPECT_EQ(plan[0].refs.back()["role"], "rotate");
  }
}

TEST(Planning, RemixTakesOneVideoPerTaskThenEveryImage) {
  CreateIn c = req("remix");
  // The entry that is not a video is dropped without using up a task or a prompt, so four entries
  // give three tasks and v2.MOV goes with prompt b. The capital letters of its extension do not
  // matter.
  c.videos = P({"v1.mp4", "not-a-video.png", "v2.MOV", "v3.webm"});
  c.refs = P({"i1.png", "i2.jpg"});
  auto plan = plan_tasks(c, P({"a", "b"}), {});
  EXPECT_EQ(shape(plan), (std::vector<std::string>{
                             "a | video:v1.mp4:video tham chiếu ref:i1.png: ref:i2.jpg:",
                             "b | video:v2.MOV:video tham chiếu ref:i1.png: ref:i2.jpg:",
                             "a | video:v3.webm:video tham chiếu ref:i1.png: ref:i2.jpg:",
                         }));
}

TEST(Planning, SharedGivesEveryTaskAllReferences) {
  CreateIn c = req();
  c.ref_mode = "shared";
  c.refs = P({"1", "2", "3", "4"});
  auto plan = plan_tasks(c, P({"a", "b", "c"}), {});
  // Only the prompts set the count here: 3 prompts and 4 references make 3 tasks.
  ASSERT_EQ(plan.size(), 3u);
  // Cutting at the bar removes the prompt, which leaves the same text for each task.
  for (const auto& s : shape(plan)) EXPECT_EQ(s.substr(s.find('|')), "| ref:1: ref:2: ref:3: ref:4:");
  // Each task owns its own list: changing one leaves the others alone.
  plan[0].refs.clear();
  EXPECT_EQ(plan[1].refs.size(), 4u);
}

TEST(Planning, PairDealsGroupsAndOnlyPromptsCycle) {
  struct Case {
    const char* name;
    std::int64_t group;
    std::vector<std::string> refs, prompts, want;
  };
  // There are as many tasks as the larger of the group count and the prompt count. Five references
  // in twos make three groups, the last with one reference, and the third task returns to prompt
  // a. References are dealt once and never repeated, so prompts beyond the groups, such as c and
  // d, get none. A group size below 1 works as 1.
  const std::vector<Case> cases = {
      {"groups of 2", 2, P({"1", "2", "3", "4", "5"}), P({"a", "b"}), {"a | ref:1: ref:2:", "b | ref:3: ref:4:", "a | ref:5:"}},
      {"more prompts than groups", 1, P({"1", "2"}), P({"a", "b", "c", "d"}), {"a | ref:1:", "b | ref:2:", "c |", "d |"}},
      {"no references", 3, {}, P({"a", "b"}), {"a |", "b |"}},
      {"size 0 is 1", 0, P({"1", "2"}), P({"a"}), {"a | ref:1:", "a | ref:2:"}},
      {"negative is 1", -3, P({"1", "2"}), P({"a"}), {"a | ref:1:", "a | ref:2:"}},
  };
  for (const auto& k : cases) {
    CreateIn c = req();
    c.ref_group = k.group;
    c.refs = k.refs;
    EXPECT_EQ(shape(plan_tasks(c, k.prompts, {})), k.want) << k.name;
  }
  // Above 20 the group size is 20: 25 references make two tasks of 20 and 5.
  CreateIn c = req();
  c.ref_group = 50;
  for (int i = 0; i < 25; ++i) c.refs.push_back(std::to_string(i));
  auto plan = plan_tasks(c, P({"a"}), {});
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].refs.size(), 20u);
  EXPECT_EQ(plan[1].refs.size(), 5u);
}

TEST(Planning, RecordsKeepMemberOrderAndStoredTextKeepsUtf8) {
  ojson r = zrstudio::api::task_ref("/tmp/ảnh.png", "ref", "");
  EXPECT_EQ(zrstudio::api::refs_text(ojson::array({r})),
            "[{\"path\": \"/tmp/ảnh.png\", \"role\": \"ref\", \"label\": \"\"}]");
  EXPECT_EQ(zrstudio::api::refs_text(ojson::array()), "[]");
}

// ---- size check

class RefBudget : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    std::random_device rd;
    // The random number keeps test runs that share the temporary folder out of each other's way.
    dir = fs::temp_directory_path() / ("zr_plan_" + std::to_string(rd()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // A sparse file of the given size (cheap even at megabytes).
  std::string file(const std::string& name, std::uintmax_t size) {
    fs::path p = dir / name;
    // resize_file needs an existing file, so an empty one is created and closed first.
    std::ofstream(p).close();
    fs::resize_file(p, size);
    return p.string();
  }
  static ojson refs(std::initializer_list<std::string> paths) {
    // The role follows from the file name alone, so a path that does not exist can be listed as
    // well.
    ojson a = ojson::array();
    for (const auto& p : paths)
      a.push_back(zrstudio::api::task_ref(p, zrstudio::engine::muse::is_video(p) ? "video" : "ref", ""));
    return a;
  }
};

TEST_F(RefBudget, ExactlyAtTheBudgetPassesOneByteMoreIsRefused) {
  using zrstudio::api::ref_too_big;
  using zrstudio::api::SizeItem;
  const std::uintmax_t ten = 10485760, four = 4194304;
  // The sizes sit right at the limit: a and b add up to exactly 10485760 bytes, while a and c are
  // one byte over.
  std::string a = file("a.png", ten - 100), b = file("b.jpg", 100), c = file("c.jpg", 101);
  EXPECT_TRUE(ref_too_big({SizeItem{"#1", "p", refs({a, b})}}).is_null());
  ojson d = ref_too_big({SizeItem{"#1", "p", refs({a, c})}});
  // The reported size is rounded to one decimal, so 10485761 bytes show as 10.0 MB although they
  // are over the limit. This text also fixes the member order and the compact form without spaces.
  EXPECT_EQ(zrstudio::json_text::compact(d),
            "{\"code\":\"ref_too_big\",\"limit_mb\":10,\"items\":[{\"label\":\"#1\",\"prompt\":\"p\",\"count\":2,"
            "\"mb\":10.0}],\"more\":0,\"video\":false,\"message\":\"Ảnh tham chiếu quá nặng: 1 prompt vượt 10 MB, hãy "
            "bỏ bớt ảnh\"}");

  // Beside a reference video the images get 4 MiB; the video itself is never counted.
  std::string v = file("clip.mp4", 50'000'000), img4 = file("four.png", four), img4b = file("fourb.png", four + 1);
  EXPECT_TRUE(ref_too_big({SizeItem{"#1", "p", refs({v, img4})}}).is_null());
  ojson dv = ref_too_big({SizeItem{"#2", "p", refs({v, img4b})}});
  ASSERT_FALSE(dv.is_null());
  EXPECT_EQ(dv["limit_mb"], 4);
  EXPECT_EQ(dv["video"], true);
  // The item has two references, but only the image is counted.
  EXPECT_EQ(dv["items"][0]["count"], 1);
  EXPECT_EQ(dv["message"], "Ảnh tham chiếu quá nặng: 1 prompt vượt 4 MB, hãy bỏ bớt ảnh");
  // Videos alone are never refused, however big.
  EXPECT_TRUE(ref_too_big({SizeItem{"#3", "p", refs({v, v})}}).is_null());

  // The refusal is thrown as an HTTP 400 carrying the same object.
  try {
    zrstudio::api::check_ref_size({SizeItem{"#1", "p", refs({a, c})}});
    FAIL() << "no refusal";
  } catch (const zrstudio::api::HttpRefusal& r) {
    EXPECT_EQ(r.status, 400);
    // The refusal was built from the same item as d, so the two objects must match in full.
    EXPECT_EQ(r.detail, d);
  }
}

TEST_F(RefBudget, ListsTheFirstEightAndCountsMissingFilesWithoutSize) {
  using zrstudio::api::SizeItem;
  std::string big = file("big.png", 11 * 1048576);
  std::string missing = (dir / "gone.png").string();
  std::vector<SizeItem> items;
  const std::string long_prompt(100, 'x');
  // This item has only a missing image, which adds no bytes, so it passes and the list of refusals
  // starts at #2.
  items.push_back(SizeItem{"#1", "fits", refs({missing})});
  // Eleven items, #2 to #12, are over the limit with 11 MiB each: eight are listed and the other
  // three are counted in more.
  for (int i = 0; i < 11; ++i) items.push_back(SizeItem{"#" + std::to_string(i + 2), long_prompt, refs({big, missing})});
  ojson d = zrstudio::api::ref_too_big(items);
  ASSERT_FALSE(d.is_null());
  ASSERT_EQ(d["items"].size(), 8u);
  EXPECT_EQ(d["more"], 3);
  EXPECT_EQ(d["items"][0]["label"], "#2");
  // The prompt is cut from 100 characters to 80 in the report.
  EXPECT_EQ(d["items"][0]["prompt"], std::string(80, 'x'));
  EXPECT_EQ(d["items"][0]["count"], 2);  // the missing image counts, adding no bytes
  EXPECT_EQ(d["items"][0]["mb"], 11.0);
  // The message counts all 11 refused items, not just the eight listed. rfind with position 0
  // tests whether the text starts this way.
  EXPECT_EQ(d["message"].get<std::string>().rfind("Ảnh tham chiếu quá nặng: 11 prompt", 0), 0u);
}

TEST_F(RefBudget, PathRefsKeepExistingFilesWithTheirRole) {
  std::string v = file("Clip.MP4", 10), img = file("a.png", 10);
  // A folder with an image's name exists on disk but is not a file, so it must be left out.
  fs::create_directories(dir / "folder.png");
  ojson r = zrstudio::api::_path_refs({v, (dir / "none.png").string(), (dir / "folder.png").string(), img});
  ASSERT_EQ(r.size(), 2u);
  // The files that remain keep their given order, and .MP4 in capitals still makes a video.
  EXPECT_EQ(r[0], zrstudio::api::task_ref(v, "video", ""));
  EXPECT_EQ(r[1], zrstudio::api::task_ref(img, "ref", ""));
}

}  // namespace
