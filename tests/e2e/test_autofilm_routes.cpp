// The automatic film over the real server: the /api/autofilm routes and the whole job, with a
// stand-in for the task runner that finishes queued tasks itself (real picture files, real MP4
// clips made with ffmpeg) and the real joining job.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "test_routes_harness.h"
#include "test_util.h"
#include "zrstudio/base/async.h"
#include "zrstudio/base/json_text.h"
#include "zrstudio/base/text.h"
#include "zrstudio/characters.h"
#include "zrstudio/film/autofilm.h"
#include "zrstudio/film/autofilm_tasks.h"
#include "zrstudio/base/ffmpeg.h"
#include "zrstudio/runner/worker.h"

using namespace routes_test;
using namespace zrstudio;
using namespace std::chrono_literals;

namespace {

// What the stand-in runner does with one queued task: finish it with a file, fail it with a
// message, or leave it queued for now.
struct Outcome {
  std::string status = "done";  // "done", "error" or "" (leave it queued)
  std::string message;
  std::string file_ext;         // ".png", ".mp4", or "" for a task done without output
  double seconds = 1;           // clip length
};

class FakeRunner {
 public:
  explicit FakeRunner(fs::path out) : out_(std::move(out)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeRunner() {
    stop_ = true;
    thread_.join();
  }
  void set_policy(std::function<Outcome(const ojson& task)> p) {
    std::lock_guard lk(mu_);
    policy_ = std::move(p);
  }
  int attempts(const std::string& id) {
    std::lock_guard lk(mu_);
    return attempts_[id];
  }

 private:
  void loop() {
    while (!stop_) {
      std::function<Outcome(const ojson&)> policy;
      {
        std::lock_guard lk(mu_);
        policy = policy_;
      }
      if (policy) {
        for (const auto& t : db::q("SELECT * FROM tasks WHERE status='queued'")) {
          const Outcome o = policy(t);
          if (o.status.empty()) continue;
          const std::string id = t["id"];
          {
            std::lock_guard lk(mu_);
            ++attempts_[id];
          }
          ojson outs = ojson::array();
          if (o.status == "done" && !o.file_ext.empty()) {
            const std::string rel = "film/" + id + "_" + std::to_string(attempts(id)) + o.file_ext;
            if (o.file_ext == ".mp4") {
              fs::create_directories((out_ / rel).parent_path());
              fs::copy_file(clip(o.seconds), out_ / rel, fs::copy_options::overwrite_existing);
            } else {
              put(out_ / rel, "picture of " + t["prompt"].get<std::string>());
            }
            outs.push_back(rel);
          }
          db::x("UPDATE tasks SET status=?, message=?, outputs=? WHERE id=? AND status='queued'",
                {o.status, o.message, json_text::compact(outs), id});
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  fs::path clip(double seconds) {
    const fs::path p = out_.parent_path() / ("clip_" + std::to_string(static_cast<int>(seconds * 10)) + ".mp4");
    if (!fs::exists(p)) {
      std::string err;
      EXPECT_TRUE(zrtest::make_clip(p, seconds, 160, 90, &err)) << err;
    }
    return p;
  }

  fs::path out_;
  std::mutex mu_;
  std::function<Outcome(const ojson&)> policy_;
  std::map<std::string, int> attempts_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Every task finishes well: portraits as pictures, scenes as clips of `seconds`.
Outcome all_good(const ojson& t, double seconds = 1) {
  Outcome o;
  o.file_ext = t["kind"] == "image" ? ".png" : ".mp4";
  o.seconds = seconds;
  return o;
}

ojson two_friends_script() {
  return ojson::parse(R"({
    "title": "Chuyến đi",
    "style": "hoạt hình 3D",
    "characters": [
      {"name": " Lan ", "look": "cô bé tóc ngắn, áo vàng"},
      {"name": "Minh", "look": "cậu bé đeo kính, áo xanh"},
      {"name": "Người qua đường"}
    ],
    "scenes": [
      {"scene": 1, "prompt": "  Minh gặp @Lan ở bến xe, trời mưa nhẹ.  "},
      {"scene": 2, "prompt": "   "},
      {"scene": 3, "prompt": "Cả hai ngồi trên xe buýt, ăn một tý bánh."},
      {"scene": 4, "prompt": "Lan vẫy tay chào."}
    ]
  })");
}

class AutofilmRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fresh_db();
    db::set_setting("output_dir", (app_base() / "out").string());
    autofilm::WAIT_POLL = 0.05;
    autofilm::JOIN_POLL = 0.05;
    // The test server runs the program's loop, as the program does: no second loop thread.
    server = new Server([](api::App& a) { autofilm::register_routes(a); });
    runner = new FakeRunner(app_base() / "out");
  }
  static void TearDownTestSuite() {
    delete runner;
    delete server;
  }
  void SetUp() override {
    runner->set_policy(nullptr);
    db::x("DELETE FROM tasks");
    db::x("DELETE FROM logs");
    for (const auto& c : characters::all_characters()) characters::delete_character(c["id"]);
    if (!db::one("SELECT id FROM accounts WHERE id='acc1'"))
      insert_row("accounts", ojson{{"id", "acc1"}, {"seq", 1}, {"name", "Một"}, {"enabled", 1}, {"status", "ok"},
                                   {"created_at", 1.0}});
  }

  std::string start(const ojson& body) {
    auto r = server->post("/api/autofilm", body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.json()["job"].get<std::string>() : "";
  }
  ojson wait_end(const std::string& jid) {
    for (int i = 0; i < 1200; ++i) {
      ojson j = server->get("/api/autofilm/" + jid).json();
      if (j["status"] != "running") return j;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "film job did not end";
    return server->get("/api/autofilm/" + jid).json();
  }
  // The joined film's row in its project, written by the joining job's own thread as it ends
  // (waited for, so that no joining thread outlives the test).
  static bool merge_row_of(const std::string& project_id) {
    for (int i = 0; i < 500; ++i) {
      if (db::one("SELECT id FROM tasks WHERE project_id=? AND origin='merge'", {project_id})) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
    static bool logged(const std::string& text) {
    const auto logs = log_texts();
    return std::find(logs.begin(), logs.end(), text) != logs.end();
  }

  static inline Server* server = nullptr;
  static inline FakeRunner* runner = nullptr;
};

}  // namespace

// First in the file: the job table is still empty.
TEST_F(AutofilmRoutes, RefusalsAndTheEmptyTable) {
  auto r = server->get("/api/autofilm/current");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"job":null})");
  r = server->get("/api/autofilm/18c1f2a3b4d");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json()["detail"], "Không tìm thấy phiên làm phim (app vừa khởi động lại?)");

  struct Case {
    std::string body;
    long status;
    std::string detail;  // for 400; for 422 the loc of the first issue
  };
  const std::vector<Case> cases = {
      {R"({"idea": "   "})", 400, "Nhập ý tưởng phim trước"},
      {R"({"idea": "", "script": {}})", 400, "Nhập ý tưởng phim trước"},
      {R"({"idea": "", "script": null})", 400, "Nhập ý tưởng phim trước"},
      {R"({"script": {"scenes": [{"prompt": "a"}]}})", 422, R"(["body","idea"])"},
      {R"({"idea": "x", "script": [1, 2]})", 422, R"(["body","script"])"},
      {R"({"idea": "x", "script": "kịch bản"})", 422, R"(["body","script"])"},
      {R"({"idea": "x", "count": "nhiều"})", 422, R"(["body","count"])"},
      {R"([1])", 422, R"(["body"])"},
  };
  for (const auto& c : cases) {
    r = server->post("/api/autofilm", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " → " << r.body;
    if (c.status == 400) EXPECT_EQ(r.json()["detail"], c.detail) << c.body;
    if (c.status == 422) EXPECT_EQ(r.json()["detail"][0]["loc"].dump(), c.detail) << c.body;
  }
  // No account at all.
  db::x("DELETE FROM accounts");
  r = server->post("/api/autofilm", R"({"idea": "Con mèo"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"], "Chưa có tài khoản Muse nào — vào tab Tài khoản để thêm và đăng nhập");
  // None of these made a job.
  EXPECT_EQ(server->get("/api/autofilm/current").body, R"({"job":null})");
}

TEST_F(AutofilmRoutes, AFilmFromAGivenScriptEndsJoined) {
  // A saved character that is no part of the film: its short name must not match "một tý".
  const fs::path src = app_base() / "src";
  put(src / "ty.png", "ty");
  characters::create("tý", {(src / "ty.png").string()});
  // A saved "MINH": the film's Minh is stored under another name but keeps "Minh" as its label.
  put(src / "minh.png", "minh");
  characters::create("MINH", {(src / "minh.png").string()});

  const std::string jid = start({{"idea", ""}, {"ratio", "9:16"}, {"script", two_friends_script()}});
  // Nothing is finished yet: the job waits for its two portraits.
  ojson j;
  for (int i = 0; i < 200; ++i) {
    j = server->get("/api/autofilm/" + jid).json();
    if (j["step"] == 2 && j["progress"] == "0/2") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(j["stage"], "Đang tạo ảnh nhân vật…") << j.dump();
  EXPECT_EQ(j["progress"], "0/2");
  EXPECT_EQ(j["id"], jid);
  // While it runs, a second film is refused and creates nothing.
  auto r = server->post("/api/autofilm", R"({"idea": "Phim khác"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"], "Đang làm một phim khác — chờ phim đó xong");
  EXPECT_EQ(server->get("/api/autofilm/current").json()["job"]["id"], jid);

  // Scene lengths 1, 2 and 1 s by scene.
  runner->set_policy([](const ojson& t) {
    const std::string p = t["prompt"];
    return all_good(t, p.find("xe buýt") != std::string::npos ? 2 : 1);
  });
  j = wait_end(jid);
  ASSERT_EQ(j["status"], "ok") << j.dump();
  EXPECT_EQ(j["step"], 6);
  EXPECT_EQ(j["stage"], "");
  EXPECT_EQ(j["progress"], "");
  EXPECT_EQ(j["error"], "");
  EXPECT_FALSE(j.contains("result"));
  EXPECT_EQ(j["film"], two_friends_script());
  // Joined clips of 1 + 2 + 1 seconds.
  EXPECT_GE(j["duration"].get<int>(), 3);
  EXPECT_LE(j["duration"].get<int>(), 4);
  const fs::path film = app_base() / "out" / j["out"].get<std::string>();
  EXPECT_TRUE(fs::is_regular_file(film)) << film;
  EXPECT_EQ(film.filename(), "Chuyen_di.mp4");

  // The project and its tasks.
  auto proj = db::one("SELECT name FROM projects WHERE id=?", {j["project_id"]});
  ASSERT_TRUE(proj);
  EXPECT_EQ((*proj)["name"], "Phim - Chuyến đi");
  auto tasks = db::q("SELECT * FROM tasks WHERE project_id=? AND origin='muse' ORDER BY seq", {j["project_id"]});
  ASSERT_EQ(tasks.size(), 5u);  // two portraits, three scenes (the blank one left out)
  EXPECT_EQ(tasks[0]["kind"], "image");
  EXPECT_EQ(tasks[0]["ratio"], "1:1");
  EXPECT_EQ(tasks[0]["prompt"],
            "Ảnh thiết kế nhân vật, phong cách: hoạt hình 3D. Lan: cô bé tóc ngắn, áo vàng Toàn thân, đứng thẳng "
            "nhìn thẳng về phía trước, nét mặt tự nhiên, nền trắng trơn, ánh sáng studio mềm, rõ từng chi tiết, "
            "không chữ, không vật thể khác.");
  EXPECT_EQ(tasks[2]["kind"], "video");
  EXPECT_EQ(tasks[2]["ratio"], "9:16");
  EXPECT_EQ(tasks[2]["prompt"],
            "Minh gặp @Lan ở bến xe, trời mưa nhẹ. Ảnh đính kèm lần lượt là nhân vật: Minh, Lan — giữ đúng khuôn "
            "mặt, màu sắc và trang phục theo ảnh.");
  EXPECT_EQ(tasks[3]["prompt"], "Cả hai ngồi trên xe buýt, ăn một tý bánh.");
  EXPECT_EQ(tasks[3]["refs"], "[]");
  EXPECT_EQ(tasks[4]["prompt"],
            "Lan vẫy tay chào. Ảnh đính kèm lần lượt là nhân vật: Lan — giữ đúng khuôn mặt, màu sắc và trang phục theo "
            "ảnh.");
  EXPECT_TRUE(merge_row_of(j["project_id"]));

  // The portraits became saved characters, copied into the characters folder.
  std::map<std::string, ojson> saved;
  for (const auto& c : characters::all_characters()) saved[c["name"]] = c;
  ASSERT_TRUE(saved.count("Lan"));
  ASSERT_TRUE(saved.count("Minh (Chuyến đi)"));
  EXPECT_EQ(saved["Lan"]["note"], "cô bé tóc ngắn, áo vàng");
  ASSERT_EQ(saved["Lan"]["images"].size(), 1u);
  EXPECT_EQ(fs::path(saved["Lan"]["images"][0].get<std::string>()).parent_path(), paths::CHARACTERS());
  EXPECT_EQ(zrtest::slurp(saved["Lan"]["images"][0].get<std::string>()), "picture of " + tasks[0]["prompt"].get<std::string>());
  EXPECT_EQ(j["characters"].dump(),
            ojson::array({{{"name", "Lan"}, {"image", saved["Lan"]["images"][0]}},
                          {{"name", "Minh"}, {"image", saved["Minh (Chuyến đi)"]["images"][0]}}})
                .dump());
  // The scene references: the script's names as labels, in the order the scene names them.
  const ojson refs = ojson::parse(tasks[2]["refs"].get<std::string>());
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0]["label"], "Minh");
  EXPECT_EQ(refs[0]["role"], "character");
  EXPECT_EQ(refs[0]["path"], saved["Minh (Chuyến đi)"]["images"][0]);
  EXPECT_EQ(refs[1]["label"], "Lan");

  EXPECT_TRUE(logged("[Làm phim] Bắt đầu \"Chuyến đi\" — dự án \"Phim - Chuyến đi\""));
  EXPECT_TRUE(logged("[Làm phim] ✅ Xong phim \"Chuyến đi\" (3 cảnh, " + std::to_string(j["duration"].get<int>()) +
                     " giây) → " + j["out"].get<std::string>()));
  // The current film is the ended one, whole.
  EXPECT_EQ(server->get("/api/autofilm/current").json()["job"]["status"], "ok");
}

TEST_F(AutofilmRoutes, FailuresEndInTheRecord) {
  struct Case {
    std::string name;
    ojson script;
    std::function<Outcome(const ojson&)> policy;
    std::string error;
    int step;
  };
  const ojson no_prompts = ojson::parse(R"({"title": 5, "characters": "ai đó",
      "scenes": [{"prompt": "  "}, 7, "cảnh", {"prompt": ["x"]}]})");
  // A title of 100 characters: the project name keeps 80, the log line the whole title.
  std::string long_title;
  for (int i = 0; i < 100; ++i) long_title += i % 10 == 9 ? "ế" : "a";
  const ojson one_scene = {{"title", long_title}, {"scenes", ojson::array({{{"prompt", "Biển xanh"}}})}};
  const ojson three = ojson::parse(R"({"title": "Ba cảnh", "characters": [{"name": "Lan", "look": "áo vàng"}],
      "scenes": [{"prompt": "Lan ra biển"}, {"prompt": "HỎNG: sóng lớn"}, {"prompt": "Hoàng hôn"}]})");
  const std::vector<Case> cases = {
      {"no usable scene", no_prompts, nullptr, "Kịch bản chưa có prompt cảnh nào", 1},
      {"one clip", one_scene, [](const ojson& t) { return all_good(t); }, "Không đủ cảnh để ghép", 5},
      {"a scene fails three times", three,
       [](const ojson& t) {
         if (t["prompt"].get<std::string>().rfind("HỎNG", 0) == 0) return Outcome{"error", "Muse từ chối cảnh này", "", 1};
         return all_good(t);
       },
       "1 cảnh video lỗi sau 2 lần thử: Muse từ chối cảnh này", 4},
      {"a portrait that is no picture", three,
       [](const ojson& t) {
         Outcome o = all_good(t);
         o.file_ext = ".mp4";
         return o;
       },
       "Lỗi khi làm phim: Cần ít nhất 1 ảnh nhân vật", 3},
      {"scenes done without a clip", one_scene, [](const ojson&) { return Outcome{"done", "", "", 1}; },
       "Không đủ cảnh để ghép", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db::x("DELETE FROM logs");
    runner->set_policy(c.policy);
    const std::string jid = start({{"idea", ""}, {"script", c.script}});
    const ojson j = wait_end(jid);
    EXPECT_EQ(j["status"], "error");
    EXPECT_EQ(j["error"], c.error);
    EXPECT_EQ(j["step"], c.step);
    EXPECT_EQ(j["stage"], "") << j.dump();
    EXPECT_TRUE(logged("[Làm phim] ❌ " + c.error));
  }
  EXPECT_TRUE(db::one("SELECT id FROM projects WHERE name=?", {text::first_chars("Phim - " + long_title, 80)}));
  EXPECT_EQ(text::length(text::first_chars("Phim - " + long_title, 80)), 80u);
  EXPECT_TRUE(logged("[Làm phim] Bắt đầu \"" + long_title + "\" — dự án \"Phim - " + long_title + "\""));
  // The failing scene was re-run twice, fresh, each with its log line.
  auto failed = db::q("SELECT id FROM tasks WHERE prompt='HỎNG: sóng lớn'");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(runner->attempts(failed[0]["id"]), 3);
  // Ended films let the next one start.
  runner->set_policy([](const ojson& t) { return all_good(t); });
  EXPECT_EQ(wait_end(start({{"idea", ""}, {"script", one_scene}}))["error"], "Không đủ cảnh để ghép");
}

TEST_F(AutofilmRoutes, APortraitWithoutAPictureIsLeftOut) {
  runner->set_policy([](const ojson& t) {
    Outcome o = all_good(t);
    if (t["prompt"].get<std::string>().find("Lan:") != std::string::npos) o.file_ext = "";
    return o;
  });
  const ojson script = ojson::parse(R"({"title": "Hai người",
      "characters": [{"name": "Lan", "look": "áo vàng"}, {"name": "Minh", "look": "đeo kính"}],
      "scenes": [{"prompt": "Lan và Minh đi học."}, {"prompt": "Trường học buổi sáng."}]})");
  const ojson j = wait_end(start({{"idea", ""}, {"script", script}}));
  ASSERT_EQ(j["status"], "ok") << j.dump();
  ASSERT_EQ(j["characters"].size(), 1u);
  EXPECT_EQ(j["characters"][0]["name"], "Minh");
  ASSERT_EQ(characters::all_characters().size(), 1u);
  auto scene = db::one("SELECT prompt, refs FROM tasks WHERE project_id=? AND kind='video' ORDER BY seq", {j["project_id"]});
  ASSERT_TRUE(scene);
  EXPECT_EQ((*scene)["prompt"], "Lan và Minh đi học. Ảnh đính kèm lần lượt là nhân vật: Minh — giữ đúng khuôn mặt, "
                                "màu sắc và trang phục theo ảnh.");
  EXPECT_EQ(ojson::parse((*scene)["refs"].get<std::string>()).size(), 1u);
  EXPECT_TRUE(merge_row_of(j["project_id"]));
}

TEST_F(AutofilmRoutes, AJoinThatCannotRecordItsFilmFailsTheFilm) {
  // The joiner's ffmpeg wrapped: the probe made while the joined film is recorded in the project
  // (the third, after the two clips' own) waits while a gate file exists. So the project can be
  // deleted after the join has set its end time and before it records its outcome.
  const auto real_ff = ffmpeg::ffmpeg_path();
  ASSERT_TRUE(real_ff);
  const fs::path dir = app_base() / "gated_ffmpeg";
  const fs::path gate = dir / "gate", held = dir / "held", probes = dir / "probes";
  fs::create_directories(dir / "bin");
  put(dir / "bin" / "ffmpeg",
      "#!/bin/sh\n"
      "if [ \"$#\" = 5 ] && [ \"$1\" = -hide_banner ] && [ \"$4\" = -i ]; then\n"
      "  echo x >> '" + probes.string() + "'\n"
      "  if [ \"$(wc -l < '" + probes.string() + "')\" -ge 3 ]; then\n"
      "    : > '" + held.string() + "'\n"
      "    while [ -e '" + gate.string() + "' ]; do sleep 0.02; done\n"
      "  fi\n"
      "fi\n"
      "exec '" + *real_ff + "' \"$@\"\n");
  fs::permissions(dir / "bin" / "ffmpeg", fs::perms::owner_all);
  put(gate, "");
  const auto folders = ffmpeg::app_folders();
  ffmpeg::set_app_folders(dir.string(), dir.string());
  // However the test ends, the join is let go and the next test gets the plain ffmpeg.
  struct Restore {
    fs::path gate;
    std::pair<std::string, std::string> folders;
    ~Restore() {
      fs::remove(gate);
      ffmpeg::set_app_folders(folders.first, folders.second);
    }
  } restore{gate, folders};

  runner->set_policy([](const ojson& t) { return all_good(t); });
  const ojson script = ojson::parse(R"({"title": "Hai cảnh", "scenes": [{"prompt": "Biển"}, {"prompt": "Núi"}]})");
  const std::string jid = start({{"idea", ""}, {"script", script}});
  const bool reached = zrtest::eventually([&] { return fs::exists(held); }, 60s, 20ms);
  ASSERT_TRUE(reached) << server->get("/api/autofilm/" + jid).body;
  const std::string project_id = server->get("/api/autofilm/" + jid).json()["project_id"];
  db::x("DELETE FROM projects WHERE id=?", {project_id});

  // The film's next look at the join comes before a timer of three of its pauses set now, and the
  // join's end time is set by then: the film must still be waiting for the recorded outcome.
  const std::string status = async::run_on_loop([&]() -> boost::asio::awaitable<std::string> {
    auto pause = async::sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(3 * autofilm::JOIN_POLL)));
    co_await std::move(pause);
    co_return (*autofilm::job(jid))["status"].get<std::string>();
  });
  EXPECT_EQ(status, "running");

  fs::remove(gate);
  const ojson j = wait_end(jid);
  EXPECT_EQ(j["status"], "error") << j.dump();
  EXPECT_EQ(j["step"], 5);
  EXPECT_EQ(j["out"], "");
  EXPECT_EQ(j["error"].get<std::string>().rfind("Ghép phim lỗi: Lưu kết quả lỗi: ", 0), 0u) << j.dump();
}
