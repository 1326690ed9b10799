// The program as a new user meets it: a fresh data folder, the settings it ships with (the VPN
// on), started with --server. Muse is the loopback stand-in; the extension's update host, and
// every other outside address, is a closed loopback port.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app_harness.h"
#include "muse_standin.h"

using namespace zrtest;
using ojson = nlohmann::ordered_json;

namespace {

ojson json_of(const HttpReply& r) {
  ojson v = ojson::parse(r.body, nullptr, false);
  return v;
}

ojson account_row(AppHarness& app, const std::string& aid) {
  ojson list = json_of(http(app.port(), "GET", "/api/accounts"));
  if (list.is_object() && list["accounts"].is_array())
    for (auto& row : list["accounts"])
      if (row.value("id", std::string()) == aid) return row;
  return ojson();
}

std::string activity(AppHarness& app) {
  std::string all;
  ojson logs = json_of(http(app.port(), "GET", "/api/logs?since=0"));
  if (logs.is_object() && logs["logs"].is_array())
    for (auto& l : logs["logs"]) all += l.value("text", std::string()) + "\n";
  return all;
}

}  // namespace

TEST(FirstRun, AccountCheckAndLoginWithTheShippedSettingsKeepTheProgramUp) {
  MuseStandin muse;
  AppHarness app;
  const fs::path home = app.scratch() / "home";
  fs::create_directories(home);
  muse.ca().add_to_nssdb(home);
  point_outside_to_loopback(app, muse.host());
  app.env["HOME"] = home.string();
  const char* path = std::getenv("PATH");
  app.env["PATH"] = chrome_shim_dir().string() + ":" + (path ? path : "");
  app.start({"--server"});
  ASSERT_TRUE(app.wait_port(60s)) << app.err();

  ojson list = json_of(http(app.port(), "GET", "/api/accounts"));
  ASSERT_TRUE(list.is_object()) << "no account list";
  EXPECT_EQ(list["touch_vpn"], true) << "a fresh data folder ships with the VPN on";

  ojson added = json_of(http(app.port(), "POST", "/api/accounts", "{}"));
  ASSERT_TRUE(added.is_object() && added["id"].is_string());
  const std::string aid = added["id"].get<std::string>();

  EXPECT_EQ(http(app.port(), "POST", "/api/accounts/" + aid + "/check", "{}").status, 200);
  ojson row;
  eventually(
      [&] {
        row = account_row(app, aid);
        return !app.running() || (row.is_object() && row.value("status", std::string()) != "checking" &&
                                  row.value("status", std::string()) != "unknown");
      },
      120s, 200ms);
  ASSERT_TRUE(app.running()) << "the program ended during the check:\n" << app.err();
  ASSERT_TRUE(row.is_object());
  // The stand-in has no sign-in for this profile: the check says so, after going on without
  // the VPN it could not fetch.
  EXPECT_EQ(row["status"], "logged_out") << row.dump();
  EXPECT_EQ(row["status_msg"], "Tài khoản chưa đăng nhập Muse") << row.dump();
  const std::string log = activity(app);
  EXPECT_NE(log.find("[VPN] ⚠ Không bật được Touch VPN, chạy tiếp không VPN: Không tải được Touch VPN: "),
            std::string::npos)
      << log;

  EXPECT_EQ(http(app.port(), "POST", "/api/accounts/" + aid + "/login", "{}").status, 200);
  std::this_thread::sleep_for(10s);
  EXPECT_TRUE(app.running()) << app.err();
  row = account_row(app, aid);
  EXPECT_EQ(row["status"], "checking") << row.dump();
  EXPECT_EQ(row["status_msg"], "Đang chờ bạn đăng nhập trong Chrome") << row.dump();
  EXPECT_EQ(http(app.port(), "GET", "/api/accounts").status, 200);

  EXPECT_EQ(app.stop(20s), 0) << app.err();
  // The account browser outlives the program by design; the harness ends it with the folder.
}

TEST(FirstRun, DeeplyNestedBodiesAreRefusedWhileTheProgramStaysUp) {
  AppHarness app;
  point_outside_to_loopback(app, "");
  app.start({"--server"});
  ASSERT_TRUE(app.wait_port(60s)) << app.err();

  const int levels = 60000;
  const std::string arrays = std::string(levels, '[') + std::string(levels, ']');
  std::string objects;
  for (int i = 0; i < levels; ++i) objects += "{\"a\":";
  objects += "1" + std::string(levels, '}');
  struct Case {
    const char* method;
    const char* target;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/projects", arrays},
      {"POST", "/api/projects", objects},
      {"POST", "/api/lang", arrays},
      {"POST", "/api/lang", "{\"lang\": " + objects + "}"},
      {"POST", "/api/proxies/check", arrays},
      {"PATCH", "/api/tasks/t1", "{\"refs\": " + arrays + "}"},
      {"PATCH", "/api/tasks/t1", "{\"refs\": [" + objects + "]}"},
      // Route groups that read their own bodies.
      {"POST", "/api/am/session", arrays},
      {"POST", "/api/am/send", "{\"account_id\": " + objects + "}"},
      {"POST", "/api/writer/generate", arrays},
      {"POST", "/api/autofilm", "{\"idea\": \"x\", \"script\": " + objects + "}"},
      {"POST", "/api/characters", arrays},
  };
  for (const auto& c : cases) {
    HttpReply r = http(app.port(), c.method, c.target, c.body);
    EXPECT_EQ(r.status, 422) << c.method << " " << c.target << " " << r.body.substr(0, 300);
    ojson detail = json_of(r);
    ASSERT_TRUE(detail.is_object() && detail["detail"].is_array()) << r.body.substr(0, 300);
    EXPECT_EQ(detail["detail"][0]["type"], "json_invalid") << r.body.substr(0, 300);
    ASSERT_TRUE(app.running()) << c.method << " " << c.target << " ended the program:\n" << app.err();
  }
  // Nesting a real body may have still reads as before.
  std::string fine = "{\"name\": \"Dự án\", \"x\": " + std::string(100, '[') + std::string(100, ']') + "}";
  HttpReply made = http(app.port(), "POST", "/api/projects", fine);
  EXPECT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(app.stop(20s), 0) << app.err();
}
