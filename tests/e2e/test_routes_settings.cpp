// Settings routes: reading with the computed members, saving field by field with their side
// effects (folder, moving old results, VPN push, log lines), and picking the output folder.
#include "test_routes_harness.h"
#include "zrstudio/api/hooks.h"
#include "zrstudio/api/settings_routes.h"

using namespace routes_test;
using namespace zrstudio;

namespace {

// Drives the settings endpoints over HTTP and judges each request by its response, the settings
// left in the database, the log lines and the recorded VPN pushes. One server is shared by the
// whole suite, while SetUp gives each test a fresh database, its own work folder and an empty push
// list. Most tests post a body through save() or the server directly, then read back with
// stored(), which goes past the HTTP route. Hooks are process state rather than fixture state, so
// they are set again before each test.
class SettingsRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Removed before the server is built, so that a value inherited from the shell cannot reach
    // the settings under test.
    unsetenv("TARVO_STATS_DEV");
    app_base();
    server = new Server([](api::App& a) { api::register_settings(a); });
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    fresh_db();
    // The counter is static, so folders run w0, w1, w2 within one process and files left by one
    // test cannot be met by the next.
    work = app_base() / ("w" + std::to_string(counter++));
    fs::create_directories(work);
    pushes.clear();
    api::set_vpn_push([this](const std::string* loc, const bool* on) {
      pushes.push_back({loc ? *loc : "<none>", on ? (*on ? "on" : "off") : "<none>"});
    });
    api::set_pick_folder({});
  }
  // The push lambda holds this fixture's address and the server outlives the fixture, so the hook
  // must go before pushes is destroyed.
  void TearDown() override { api::set_vpn_push({}); }

  // A wrong status is reported with the response body but does not end the test, so the checks
  // after the call still run.
  ojson save(const std::string& body, long want = 200) {
    auto r = server->post("/api/settings", body);
    EXPECT_EQ(r.status, want) << r.body;
    return r.json();
  }
  // Returned by value, so a copy taken before a request stays as it was and can be compared with a
  // later call.
  static ojson stored() { return db::all_settings(); }

  static Server* server;
  static int counter;
  fs::path work;
  std::vector<std::pair<std::string, std::string>> pushes;
};
Server* SettingsRoutes::server = nullptr;
int SettingsRoutes::counter = 0;

}  // namespace

TEST_F(SettingsRoutes, ReadGivesDefaultsThenTheComputedMembers) {
  // The loop below also compares lang if DEFAULTS lists it, so the value written here must not
  // differ from such a default.
  db::set_setting("lang", "en");
  auto j = server->get("/api/settings").json();
  for (auto& [k, v] : db::DEFAULTS) EXPECT_EQ(j[k], v) << k;
  EXPECT_EQ(j["lang"], "en");
  EXPECT_EQ(j["output_dir_effective"], paths::DEFAULT_OUTPUT().string());
  EXPECT_EQ(j["version"], "0.3.22");
  EXPECT_EQ(j["stats_active"], false);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // Guards the end() - 3 below, which would be out of range on a shorter list.
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
            (std::vector<std::string>{"output_dir_effective", "version", "stats_active"}));
}

TEST_F(SettingsRoutes, EmptyBodyChangesNothing) {
  auto before = stored();
  EXPECT_EQ(server->post("/api/settings", "{}").body, R"({"ok":true})");
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(log_texts().empty());
  EXPECT_TRUE(pushes.empty());
}

TEST_F(SettingsRoutes, NumbersAreStoredAtLeastZero) {
  // -3 is raised to 0, while 0 itself is accepted and 2400 passes unchanged. All are kept as text,
  // hence the quoted numbers below.
  save(R"({"max_retries":-3,"image_timeout":0,"video_timeout":2400})");
  auto s = stored();
  EXPECT_EQ(s["max_retries"], "0");
  EXPECT_EQ(s["image_timeout"], "0");
  EXPECT_EQ(s["video_timeout"], "2400");
  EXPECT_TRUE(log_texts().empty());
}

TEST_F(SettingsRoutes, BodyThatDoesNotFitAppliesNothing) {
  auto before = stored();
  // The valid touch_vpn comes before the bad max_retries on purpose: a route that applied fields
  // as it met them would leave a changed setting and a log line behind.
  auto r = server->post("/api/settings", R"({"touch_vpn":false,"max_retries":"x"})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(log_texts().empty());
}

TEST_F(SettingsRoutes, VpnLocationIsAcceptedExactlyAndLogged) {
  struct Case {
    std::string sent, stored, label;
  };
  // Matching is exact: a different case or a leading space makes a value unknown, and unknown
  // values are stored as "" and logged with the automatic choice's label.
  const std::vector<Case> cases = {
      {"United States - Miami", "United States - Miami", "United States - Miami"},
      {"Germany - Frankfurt am Main", "Germany - Frankfurt am Main", "Germany - Frankfurt am Main"},
      {"united states - miami", "", "Touch VPN tự chọn (Best Choice)"},
      {"Best Choice", "", "Touch VPN tự chọn (Best Choice)"},
      {"", "", "Touch VPN tự chọn (Best Choice)"},
      {" random", "", "Touch VPN tự chọn (Best Choice)"},
      {"random", "random", "mỗi tài khoản một nơi ngẫu nhiên"},
      {"random-us", "random-us", "mỗi tài khoản một nơi ngẫu nhiên ở Mỹ"},
  };
  for (const auto& c : cases) {
    // Logs and pushes pile up across requests, so both are emptied to tie the single expected
    // entry to this case.
    db::x("DELETE FROM logs");
    pushes.clear();
    save(ojson({{"vpn_location", c.sent}}).dump());
    EXPECT_EQ(stored()["vpn_location"], c.stored) << c.sent;
    EXPECT_EQ(log_texts(), std::vector<std::string>{"[VPN] Vị trí VPN: " + c.label + " — áp dụng từ tác vụ kế tiếp"})
        << c.sent;
    ASSERT_EQ(pushes.size(), 1u);
    // The push carries the stored value, not the sent one: "Best Choice" arrives as "". The switch
    // part is absent because touch_vpn was not in the body.
    EXPECT_EQ(pushes[0], std::make_pair(c.stored, std::string("<none>")));
  }
}

TEST_F(SettingsRoutes, SwitchesAreStoredAndLoggedEveryTime) {
  struct Case {
    std::string field;
    bool value;
    std::string log;  // empty: no line
  };
  const std::vector<Case> cases = {
      {"video_when_out", true, "[TÀI KHOẢN] Hết hạn mức và token vẫn tạo ảnh & video (chậm hơn)"},
      {"video_when_out", false, "[TÀI KHOẢN] Hết hạn mức và token thì dừng tài khoản"},
      {"touch_vpn", true,
       "[VPN] Bật Touch VPN cho Chrome tài khoản (tài khoản có proxy thì không dùng VPN) — áp dụng từ tác vụ kế tiếp"},
      {"touch_vpn", false, "[VPN] Tắt Touch VPN — đóng/mở lại Chrome của tài khoản (Làm mới phiên) để gỡ hẳn"},
      {"use_topup", true, "[TÀI KHOẢN] Cho phép dùng token bổ sung khi hết hạn mức tuần"},
      {"use_topup", false, "[TÀI KHOẢN] Không dùng token bổ sung — hết hạn mức tuần là dừng tài khoản"},
      {"stats_enabled", false, ""},
      {"tour_done", true, ""},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 2; ++round) {  // the same value again still writes its line
      db::x("DELETE FROM logs");
      save(ojson({{c.field, c.value}}).dump());
      // JSON booleans are stored as the text "1" or "0", including the fields that write no log
      // line.
      EXPECT_EQ(stored()[c.field], c.value ? "1" : "0") << c.field;
      EXPECT_EQ(log_texts(), c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log}) << c.field;
    }
  }
}

TEST_F(SettingsRoutes, TouchVpnReachesTheClients) {
  save(R"({"touch_vpn":false})");
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0], std::make_pair(std::string("<none>"), std::string("off")));
}

TEST_F(SettingsRoutes, FieldsApplyInTheirFixedOrder) {
  // The body names the fields in exactly the reverse of the expected order, so following the JSON
  // order would fail the checks below.
  save(R"({"use_topup":false,"touch_vpn":true,"vpn_location":"random","video_when_out":true})");
  auto logs = log_texts();
  ASSERT_EQ(logs.size(), 4u);
  // rfind with position 0 can match only at the start, which makes this a prefix test that leaves
  // out the rest of the wording.
  EXPECT_EQ(logs[0].rfind("[TÀI KHOẢN] Hết hạn mức", 0), 0u);
  EXPECT_EQ(logs[1].rfind("[VPN] Vị trí VPN:", 0), 0u);
  EXPECT_EQ(logs[2].rfind("[VPN] Bật Touch VPN", 0), 0u);
  EXPECT_EQ(logs[3].rfind("[TÀI KHOẢN] Không dùng token", 0), 0u);
}

TEST_F(SettingsRoutes, OutputDirIsTrimmedAndCreated) {
  // Neither level exists yet, so the save has to create the parents as well as the last folder.
  fs::path target = work / "kết quả" / "sâu";
  save(ojson({{"output_dir", "  " + target.string() + "\t"}}).dump());
  EXPECT_EQ(stored()["output_dir"], target.string());
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(server->get("/api/settings").json()["output_dir_effective"], target.string());

  // Blanks only: back to the default folder, nothing created.
  save(R"({"output_dir":"   "})");
  EXPECT_EQ(stored()["output_dir"], "");
  EXPECT_EQ(server->get("/api/settings").json()["output_dir_effective"], paths::DEFAULT_OUTPUT().string());
  // This path is relative, so it is looked up in the working directory, where an untrimmed name
  // would have been created.
  EXPECT_FALSE(fs::exists(fs::path("   ")));
}

TEST_F(SettingsRoutes, FolderThatCannotBeMadeStopsTheSaveBeforeAnything) {
  // A regular file used as a parent makes folder creation fail whatever rights the test runs with,
  // which a permission-based setup would not do under root.
  put(work / "plain_file", "x");
  auto r = server->post("/api/settings",
                        ojson({{"output_dir", (work / "plain_file" / "sub").string()}, {"max_retries", 4}}).dump());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["ok"], false);
  EXPECT_EQ(stored()["output_dir"], "");
  // "1" is the value before the save; the 4 sent beside the bad folder must not be stored.
  EXPECT_EQ(stored()["max_retries"], "1");
}

TEST_F(SettingsRoutes, MoveOldMovesEntriesAndSkipsTakenNames) {
  fs::path old_dir = work / "old", new_dir = work / "new";
  put(old_dir / "a.png", "A");
  put(old_dir / ".hidden", "H");
  put(old_dir / "Dự án 1" / "001.mp4", "V");
  put(old_dir / "same.txt", "old copy");
  put(new_dir / "same.txt", "new copy");
  // Written straight to the database, so the route finds this folder as the current one when it
  // looks for what to move.
  db::set_setting("output_dir", old_dir.string());

  save(ojson({{"output_dir", new_dir.string()}, {"move_old", true}}).dump());
  EXPECT_EQ(stored()["output_dir"], new_dir.string());
  EXPECT_EQ(slurp(new_dir / "a.png"), "A");
  EXPECT_EQ(slurp(new_dir / ".hidden"), "H");
  EXPECT_EQ(slurp(new_dir / "Dự án 1" / "001.mp4"), "V");
  EXPECT_FALSE(fs::exists(old_dir / "a.png"));
  EXPECT_FALSE(fs::exists(old_dir / "Dự án 1"));
  // The taken name stays where it was, and the new folder's entry is untouched.
  EXPECT_EQ(slurp(old_dir / "same.txt"), "old copy");
  EXPECT_EQ(slurp(new_dir / "same.txt"), "new copy");
  EXPECT_TRUE(fs::is_directory(old_dir));
}

TEST_F(SettingsRoutes, NoMoveWithoutTheFlagOrToTheSameFolder) {
  fs::path old_dir = work / "old";
  put(old_dir / "a.png", "A");
  fs::create_directory_symlink(old_dir, work / "link");
  db::set_setting("output_dir", old_dir.string());

  save(R"({"move_old":true})");  // without output_dir
  // A trailing slash, a symlink and a detour through ".." all lead to the same folder although the
  // texts differ, so comparing strings would not be enough to detect it.
  for (auto same : {old_dir.string() + "/", (work / "link").string(), (work / "x" / ".." / "old").string()}) {
    save(ojson({{"output_dir", same}, {"move_old", true}}).dump());
    EXPECT_EQ(slurp(old_dir / "a.png"), "A") << same;
  }
  // A different folder without move_old moves nothing either.
  save(ojson({{"output_dir", (work / "other").string()}}).dump());
  EXPECT_EQ(slurp(old_dir / "a.png"), "A");
  EXPECT_TRUE(fs::is_empty(work / "other"));
}

TEST_F(SettingsRoutes, NewFolderInsideTheOldOneIsRefusedUntouched) {
  fs::path old_dir = work / "old";
  put(old_dir / "a.png", "A");
  put(old_dir / "sub" / "b.png", "B");
  db::set_setting("output_dir", old_dir.string());
  // Here "sub" is both an entry to move and a parent of the destination, so moving it would put a
  // folder inside itself. The refusal has to come before the folder is created and before
  // max_retries is stored.
  auto r = server->post("/api/settings",
                        ojson({{"output_dir", (old_dir / "sub" / "new").string()}, {"move_old", true}, {"max_retries", 3}})
                            .dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"detail":"Thư mục mới nằm trong thư mục cũ — hãy chọn thư mục khác"})");
  EXPECT_EQ(stored()["output_dir"], old_dir.string());
  EXPECT_EQ(stored()["max_retries"], "1");
  EXPECT_FALSE(fs::exists(old_dir / "sub" / "new"));
  EXPECT_EQ(slurp(old_dir / "a.png"), "A");
  EXPECT_EQ(slurp(old_dir / "sub" / "b.png"), "B");
}

TEST_F(SettingsRoutes, PickOutputUsesTheWindowHook) {
  auto r = server->post("/api/settings/pick-output", "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"detail":"Không mở được hộp thoại"})");

  std::optional<std::string> answer;
  // The hook reads the local by reference, so assigning answer later changes its next reply. While
  // empty, it stands for no choice, and the route still answers ok with an empty path.
  api::set_pick_folder([&answer] { return answer; });
  EXPECT_EQ(server->post("/api/settings/pick-output", "").body, R"({"ok":true,"path":""})");
  answer = (work / "chọn").string();
  EXPECT_EQ(server->post("/api/settings/pick-output", "").json()["path"], answer);
  EXPECT_EQ(stored()["output_dir"], "");  // storing is a later save
  // The server outlives this test, so the hook must not keep its reference to the local answer.
  api::set_pick_folder({});
}
