// The automatic film from outside: the built program started with --server and its shipped waits,
// one account whose browser profile is signed in to the loopback Muse stand-in (real Chromium
// through the test "chrome" shim), real pictures and MP4 clips from the stand-in, the real join.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "muse_program.h"
#include "test_util.h"
#include "zrstudio/base/process.h"

using namespace zrtest;
using ojson = nlohmann::ordered_json;

namespace {

// A clip of `seconds` from the stand-in, picked by the scene's words.
ojson clip_rule(const std::string& match, double seconds) {
  return {{"match", match},
          {"outcome", {{"delayMs", 500}, {"files", ojson::array({{{"kind", "video"}, {"width", 160}, {"height", 90},
                                                                   {"seconds", seconds}}})}}}};
}

// The length of a video file in seconds, read by ffprobe (-1 when unreadable).
double probe_seconds(const fs::path& p) {
  auto r = zrstudio::process::run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                   "default=noprint_wrappers=1:nokey=1", p.string()});
  try {
    return r.exit_code == 0 ? std::stod(r.out) : -1;
  } catch (const std::exception&) {
    return -1;
  }
}

class AutofilmE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new MuseProgram();
    standin = &world->standin;
    app = &world->app;
    ASSERT_NO_FATAL_FAILURE(world->start_signed_in(120s));
    aid = world->aid;
  }

  static void TearDownTestSuite() {
    if (world) world->finish(20s);
    delete world;
    world = nullptr;
  }

  static ojson get(const std::string& target) { return world->get(target); }
  static HttpReply post(const std::string& target, const ojson& body) {
    return http(app->port(), "POST", target, body.dump());
  }

  // Polls the film until it has ended (no limit of the product's; the test's own is generous).
  static ojson wait_end(const std::string& jid) {
    ojson j;
    for (int i = 0; i < 1800; ++i) {
      j = get("/api/autofilm/" + jid);
      if (j.is_object() && j["status"] != "running") return j;
      std::this_thread::sleep_for(250ms);
    }
    ADD_FAILURE() << "the film did not end: " << j.dump();
    return j;
  }

  static fs::path output_root() { return world->output_root(); }

  static inline MuseProgram* world = nullptr;
  static inline MuseStandin* standin = nullptr;
  static inline AppHarness* app = nullptr;
  static inline std::string aid;
};

}  // namespace

TEST_F(AutofilmE2E, AFilmFromAScriptWithTwoCharactersAndThreeScenes) {
  standin->control("POST", "/__control/rules",
                   {{"account", aid},
                    {"rules", ojson::array({clip_rule("bờ sông", 2), clip_rule("cánh đồng", 3), clip_rule("trăng", 1)})}});
  const ojson script = {
      {"title", "Hai bạn nhỏ"},
      {"style", "màu nước"},
      {"characters", ojson::array({{{"name", "Lan"}, {"look", "cô bé tóc bím, áo đỏ"}},
                                   {{"name", "Tùng"}, {"look", "cậu bé tóc xoăn, áo xanh"}}})},
      {"scenes", ojson::array({{{"prompt", "Lan đứng một mình bên bờ sông."}},
                               {{"prompt", "Tùng rủ @Lan chạy trên cánh đồng."}},
                               {{"prompt", "Bầu trời đêm có trăng tròn."}}})}};
  auto r = post("/api/autofilm", {{"idea", ""}, {"script", script}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string jid = json_of(r)["job"];

  // One film at a time; an unknown id is refused.
  r = post("/api/autofilm", {{"idea", "Một phim khác"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json_of(r)["detail"], "Đang làm một phim khác — chờ phim đó xong");
  r = http(app->port(), "GET", "/api/autofilm/0");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(json_of(r)["detail"], "Không tìm thấy phiên làm phim (app vừa khởi động lại?)");

  const ojson j = wait_end(jid);
  ASSERT_EQ(j["status"], "ok") << j.dump() << app->err();
  EXPECT_EQ(j["step"], 6);
  EXPECT_EQ(j["stage"], "");

  // The joined file exists and is as long as its clips together (2 + 3 + 1 s).
  const fs::path film = output_root() / j["out"].get<std::string>();
  ASSERT_TRUE(fs::is_regular_file(film)) << film;
  EXPECT_NEAR(probe_seconds(film), 6.0, 0.6);
  EXPECT_NEAR(j["duration"].get<double>(), 6.0, 1.0);

  // Its project.
  std::string project_name;
  const ojson projects = get("/api/projects");
  for (auto& p : projects["projects"])
    if (p["id"] == j["project_id"]) project_name = p["name"];
  EXPECT_EQ(project_name, "Phim - Hai bạn nhỏ");

  // The portraits became saved characters, and the scene tasks carried their pictures to Muse.
  std::map<std::string, std::string> picture_sha;  // character name → sha256 of its picture
  const ojson chars = get("/api/characters");
  for (auto& c : chars["characters"]) {
    ASSERT_EQ(c["images"].size(), 1u) << c.dump();
    picture_sha[c["name"]] = sha256_hex(slurp(c["images"][0].get<std::string>()));
  }
  ASSERT_EQ(picture_sha.size(), 2u);
  ASSERT_TRUE(picture_sha.count("Lan") && picture_sha.count("Tùng"));
  EXPECT_EQ(j["characters"].size(), 2u);
  auto sent = [&](const std::string& words) {
    ojson last;
    for (auto& m : standin->journal("message"))
      if (m["ok"] == true && m["text"].get<std::string>().find(words) != std::string::npos) last = m;
    return last;
  };
  const ojson river = sent("bờ sông"), field = sent("cánh đồng"), moon = sent("trăng tròn");
  ASSERT_TRUE(river.is_object() && field.is_object() && moon.is_object());
  ASSERT_EQ(river["attachments"].size(), 1u);
  EXPECT_EQ(river["attachments"][0]["sha256"], picture_sha["Lan"]);
  ASSERT_EQ(field["attachments"].size(), 2u);
  EXPECT_EQ(field["attachments"][0]["sha256"], picture_sha["Tùng"]);
  EXPECT_EQ(field["attachments"][1]["sha256"], picture_sha["Lan"]);
  EXPECT_NE(field["text"].get<std::string>().find("Ảnh đính kèm lần lượt là nhân vật: Tùng, Lan"), std::string::npos);
  EXPECT_EQ(moon["attachments"].size(), 0u);

  // The page finds the film again after a reload.
  const ojson cur = get("/api/autofilm/current")["job"];
  EXPECT_EQ(cur["id"], jid);
  EXPECT_EQ(cur["status"], "ok");
}

TEST_F(AutofilmE2E, ASceneThatKeepsFailingEndsTheFilm) {
  standin->control("POST", "/__control/rules",
                   {{"account", aid},
                    {"rules", ojson::array({{{"match", "núi lửa"},
                                             {"refuse", {{"ok", false}, {"reason", "policy"},
                                                         {"error", {{"kind", "policy"}, {"name", "Blocked"}}}}}}})}});
  const ojson script = {{"title", "Chuyến leo núi"},
                        {"scenes", ojson::array({{{"prompt", "Đoàn người leo dốc."}},
                                                 {{"prompt", "Miệng núi lửa phun khói."}}})}};
  auto r = post("/api/autofilm", {{"idea", "Leo núi"}, {"script", script}});
  ASSERT_EQ(r.status, 200) << r.body;
  const ojson j = wait_end(json_of(r)["job"]);
  ASSERT_EQ(j["status"], "error") << j.dump();
  EXPECT_EQ(j["step"], 4);
  const std::string err = j["error"];
  const std::string head = "1 cảnh video lỗi sau 2 lần thử: ";
  EXPECT_EQ(err.rfind(head, 0), 0u) << err;
  EXPECT_NE(err.find("Muse không nhận"), std::string::npos) << err;
  // Three runs of the scene reached Muse, each refused.
  int refused = 0;
  for (auto& m : standin->journal("message"))
    if (m.value("rule", "") == "núi lửa") ++refused;
  EXPECT_GE(refused, 3);
  const std::string logs = world->activity();
  EXPECT_NE(logs.find("[Làm phim] Tạo lại 1 cảnh video bị lỗi"), std::string::npos) << logs;
  EXPECT_NE(logs.find("[Làm phim] ❌ " + err), std::string::npos) << logs;
}

TEST_F(AutofilmE2E, AFilmFromAnIdeaHasItsScriptWrittenByMuse) {
  // Muse's chat answers the outline, then the prompts of the four scenes (one batch).
  auto answer = [](const ojson& v) {
    return ojson{{"delayMs", 4000}, {"text", "Kịch bản đây:\n```json\n" + v.dump(2) + "\n```"}};
  };
  ojson outline = {{"title", "Con diều đỏ"}, {"logline", "Một cậu bé học cách buông tay."}, {"style", "Nắng chiều."},
                   {"characters", ojson::array({{{"name", "Tí"}, {"look", "cậu bé 9 tuổi, áo sọc xanh"}}})},
                   {"locations", ojson::array({{{"name", "Đồi cỏ"}, {"look", "đồi cỏ xanh"}}})},
                   {"scenes", ojson::array()}};
  ojson prompts = {{"scenes", ojson::array()}};
  for (int i = 1; i <= 4; ++i) {
    outline["scenes"].push_back({{"scene", i}, {"act", 1}, {"location", "Đồi cỏ"}, {"summary", "Đoạn " + std::to_string(i)}});
    prompts["scenes"].push_back({{"scene", i}, {"camera", "máy lia"},
                                 {"prompt", i == 2 ? "Tí thả diều trên đồi, đoạn 2." : "Gió thổi qua đồi, đoạn " + std::to_string(i) + "."}});
  }
  standin->queue(aid, ojson::array({answer(outline), answer(prompts)}));

  auto r = post("/api/autofilm", {{"idea", "Cậu bé và con diều"}, {"count", 4}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string jid = json_of(r)["job"];
  const ojson j = wait_end(jid);
  ASSERT_EQ(j["status"], "ok") << j.dump();
  EXPECT_EQ(j["film"]["title"], "Con diều đỏ");
  EXPECT_EQ(j["done"], j["total"]);  // the writer's own progress, all written
  EXPECT_EQ(j["warn"], "");
  EXPECT_EQ(j["sessions"].size(), 2u);
  EXPECT_FALSE(j.contains("result"));  // the status reply leaves the script being written out
  const ojson cur = get("/api/autofilm/current")["job"];
  EXPECT_EQ(cur["result"]["title"], "Con diều đỏ");
  EXPECT_NEAR(probe_seconds(output_root() / j["out"].get<std::string>()), 4.0, 0.6);
  // The scene naming Tí carried its portrait.
  ojson kite;
  for (auto& m : standin->journal("message"))
    if (m["ok"] == true && m["text"].get<std::string>().find("Tí thả diều") != std::string::npos) kite = m;
  ASSERT_TRUE(kite.is_object());
  EXPECT_EQ(kite["attachments"].size(), 1u);
}
