#include "muse_program.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>

#include "muse_browser_env.h"
#include "test_util.h"
#include "zrstudio/base/async.h"
#include "zrstudio/db.h"
#include "zrstudio/engine/chrome.h"
#include "zrstudio/paths.h"
#include "zrstudio/runner/worker.h"

namespace zrtest {

using ojson = nlohmann::ordered_json;
namespace paths = zrstudio::paths;
namespace db = zrstudio::db;

// Parsing without exceptions gives a discarded value for a bad body, so callers test is_object()
// before they look inside.
ojson json_of(const HttpReply& r) { return ojson::parse(r.body, nullptr, false); }

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

MuseProgram::MuseProgram() : home_(app.scratch() / "home") {
  fs::create_directories(home_);
  standin.ca().add_to_nssdb(home_);
  if (const char* path = std::getenv("PATH")) saved_path_ = path;
}

MuseProgram::~MuseProgram() {
  kill_processes_with(app.dir().string());
  if (!saved_path_.empty()) ::setenv("PATH", saved_path_.c_str(), 1);
}

void MuseProgram::start(const std::string& first_on_path) {
  point_outside_to_loopback(app, standin.host());
  app.env["HOME"] = home_.string();
  // Built from the saved PATH, not the current one, so a start after sign_in() does not list the
  // shim folder twice.
  app.env["PATH"] =
      (first_on_path.empty() ? "" : first_on_path + ":") + chrome_shim_dir().string() + ":" + saved_path_;
  app.start({"--server"});
  ASSERT_TRUE(app.wait_port(60s)) << app.err();
}

void MuseProgram::turn_vpn_off() {
  ASSERT_EQ(http(app.port(), "POST", "/api/settings", R"({"touch_vpn": false})").status, 200);
}

void MuseProgram::add_account() {
  const ojson added = json_of(http(app.port(), "POST", "/api/accounts", "{}"));
  ASSERT_TRUE(added.is_object() && added.contains("id") && added["id"].is_string()) << added.dump();
  aid = added["id"];
}

void MuseProgram::sign_in() {
  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("PATH", (chrome_shim_dir().string() + ":" + saved_path_).c_str(), 1);
  ::setenv("TARVO_MUSE_HOST", standin.host().c_str(), 1);
  // This process gets a store of its own under the scratch folder, so its settings and the account
  // row below do not go into the program's database.
  paths::init_for_tests(app.scratch() / "signer");
  db::init(paths::DB_FILE());
  db::set_setting("touch_vpn", "0");
  // The runner makes clients only for accounts its store has.
  db::q("INSERT OR IGNORE INTO accounts (id, seq, name, created_at) VALUES (?, 1, 'signer', 1)", {aid});
  // Unlike the store, the profiles root is the program's own, so the browser signed in here works
  // on the profile kept for the same account id.
  zrstudio::engine::chrome::set_profiles_root(app.data() / "chrome");
  // The loop must be running before sign_in_profile(), which runs its coroutine on it.
  zrstudio::async::start_loop_thread();
  sign_in_profile(zrstudio::worker::runner(), aid, standin.signin_url(aid));
}

void MuseProgram::check_account(std::chrono::seconds limit, bool until_verdict) {
  ASSERT_EQ(http(app.port(), "POST", "/api/accounts/" + aid + "/check", "{}").status, 200);
  std::string status;
  ojson list;
  eventually(
      [&] {
        list = get("/api/accounts");
        if (list.is_object() && list["accounts"].is_array())
          for (const auto& a : list["accounts"])
            if (a["id"] == aid) status = a.value("status", "");
        // Without until_verdict a "logged_out" or "error" is only a passing state: the polling
        // goes on and a later "ok" still succeeds. With it, such a status ends the wait early and
        // the assertion below fails at once.
        return status == "ok" || (until_verdict && (status == "logged_out" || status == "error"));
      },
      limit, 200ms);
  ASSERT_EQ(status, "ok") << list.dump() << app.err();
}

void MuseProgram::start_signed_in(std::chrono::seconds account_limit) {
  // A fatal assertion only leaves the function it stands in, so each step is wrapped to keep the
  // next from running after a failure.
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(turn_vpn_off());
  ASSERT_NO_FATAL_FAILURE(add_account());
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(check_account(account_limit));
}

void MuseProgram::finish(std::chrono::milliseconds limit) {
  app.stop(limit);
  // Under the sanitizers the program reports into its error output.
  const std::string err = app.err();
  // EXPECT rather than ASSERT, so the leftover processes are still killed below after a failed
  // check.
  EXPECT_EQ(err.find("ERROR: AddressSanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
  kill_processes_with(app.dir().string());
}

ojson MuseProgram::get(const std::string& target) { return json_of(http(app.port(), "GET", target)); }

fs::path MuseProgram::output_root() {
  // An answer that is not an object, or one without the key, ends as an empty path.
  const ojson s = get("/api/settings");
  return fs::path(s.is_object() ? s.value("output_dir_effective", std::string()) : std::string());
}

std::string MuseProgram::activity() {
  std::string all;
  ojson list = get("/api/logs?since=0");
  if (list.is_object() && list["logs"].is_array())
    for (const auto& l : list["logs"]) all += l.value("text", "") + "\n";
  return all;
}

}  // namespace zrtest
