// The runner with the real Muse client: real Chromium (the test "chrome" shim on PATH) against
// the loopback Muse stand-in. A queued image task is dealt, sent, waited for, downloaded and
// saved under its ordered name; a sign-in check and a quota reading record the account.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "muse_standin.h"
#include "zrstudio/base/async.h"
#include "zrstudio/db.h"
#include "zrstudio/engine/cdp.h"
#include "zrstudio/engine/chrome.h"
#include "zrstudio/engine/muse.h"
#include "zrstudio/worker.h"

namespace fs = std::filesystem;
namespace db = zrstudio::db;
namespace async = zrstudio::async;
namespace worker = zrstudio::worker;
namespace muse = zrstudio::engine::muse;
namespace chrome = zrstudio::engine::chrome;
using namespace std::chrono_literals;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Browsers this test launched: their command line names the test's own folder.
std::vector<int> pids_with(const std::string& needle) {
  std::vector<int> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (auto* e = readdir(d)) {
    int pid = atoi(e->d_name);
    if (pid <= 0 || pid == getpid()) continue;
    if (slurp(std::string("/proc/") + e->d_name + "/cmdline").find(needle) != std::string::npos) out.push_back(pid);
  }
  closedir(d);
  return out;
}

template <class Pred>
bool wait_until(Pred p, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return p();
}

}  // namespace

class RunnerE2E : public ::testing::Test {
 protected:
  fs::path tmp;
  std::string saved_path, saved_home;
  std::unique_ptr<zrtest::MuseStandin> standin;
  std::unique_ptr<worker::Runner> r;

  void SetUp() override {
    char tmpl[] = "/tmp/zr_runner_e2e_XXXXXX";
    tmp = mkdtemp(tmpl);
    standin = std::make_unique<zrtest::MuseStandin>();
    fs::create_directories(tmp / "home");
    standin->ca().add_to_nssdb(tmp / "home");
    const char* p = std::getenv("PATH");
    saved_path = p ? p : "";
    const char* h = std::getenv("HOME");
    saved_home = h ? h : "";
    setenv("PATH", (std::string(ZR_TEST_SRC_DIR) + "/tests/support/chrome-shim:" + saved_path).c_str(), 1);
    setenv("HOME", (tmp / "home").c_str(), 1);
    setenv("TARVO_MUSE_HOST", standin->host().c_str(), 1);
    chrome::set_profiles_root(tmp / "profiles");
    muse::set_remix_cache_dir((tmp / "remix_cache").string());
    muse::READY_POLL = 0.5;
    muse::PROBE_AFTER = 2;
    muse::PROBE_EVERY = 3;
    muse::OPEN_SETTLE = 1;
    muse::POLL_PAUSE = 0.5;
    muse::IDLE_OK = 3;
    muse::QUOTA_PAUSE = 0.3;
    muse::BACK_SETTLE = 0.3;
    muse::READY_TIMEOUT = 60;
    db::init(tmp / "studio.db");
    db::set_setting("output_dir", (tmp / "out").string());
    db::set_setting("touch_vpn", "0");
    async::start_loop_thread();
    r = std::make_unique<worker::Runner>();
  }

  void TearDown() override {
    try {
      async::run_on_loop([this]() -> boost::asio::awaitable<void> { co_await r->close_account("acc1"); });
    } catch (const std::exception&) {
    }
    for (int round = 0; round < 3; ++round) {
      auto pids = pids_with(tmp.string());
      if (pids.empty()) break;
      for (int pid : pids) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(200ms);
    }
    async::run_on_loop([this] { r.reset(); });
    standin.reset();
    setenv("PATH", saved_path.c_str(), 1);
    setenv("HOME", saved_home.c_str(), 1);
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }

  // Signs the account's browser profile in to the stand-in through its own client.
  void sign_in(const std::string& account) {
    async::run_on_loop([this, account]() -> boost::asio::awaitable<void> {
      auto c = r->client(account);
      muse::MuseClient* m = c->muse();
      co_await m->open();
      worker::Json p = worker::Json::object();
      p["url"] = standin->signin_url(account);
      co_await m->session->send("Page.navigate", p);
      co_await async::sleep_for(1s);
    });
  }
};

TEST_F(RunnerE2E, QueuedImageTaskIsDoneWithItsFileOnDisk) {
  db::x("INSERT INTO accounts (id, seq, name, enabled, status, created_at) VALUES ('acc1', 1, 'Một', 1, 'unknown', 1)");
  std::string pid = db::new_id(), tid = db::new_id();
  db::x("INSERT INTO projects (id, name, created_at) VALUES (?, 'Phim thử', 1)", {pid});
  db::x("INSERT INTO tasks (id, project_id, seq, kind, prompt, ratio, status, created_at, updated_at) "
        "VALUES (?, ?, 3, 'image', 'Con mèo đội mũ', '9:16', 'queued', 1, 1)",
        {tid, pid});
  sign_in("acc1");

  async::run_on_loop([this] { r->_dispatch(); });
  ASSERT_TRUE(wait_until([&] { return r->active_count() == 0; }, 120s));
  auto t = db::task_row(*db::one("SELECT * FROM tasks WHERE id=?", {tid}));
  ASSERT_EQ(t["status"], "done") << t["message"];
  ASSERT_EQ(t["outputs"].size(), 1u);
  const std::string rel = t["outputs"][0].get<std::string>();
  EXPECT_EQ(rel.rfind("Phim_thu/Phim_thu_003.", 0), 0u) << rel;
  EXPECT_GT(fs::file_size(tmp / "out" / rel), 0u);
  // The account was dealt while "unknown": a ready page makes it "ok".
  EXPECT_EQ((*db::one("SELECT status FROM accounts WHERE id='acc1'"))["status"], "ok");
  // The prompt reached Muse from this account.
  auto msgs = standin->journal("message");
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back()["account"], "acc1");
  EXPECT_NE(msgs.back()["text"].get<std::string>().find("Con mèo đội mũ"), std::string::npos);

  // A sign-in check and a quota reading record the account.
  async::run_on_loop([this]() -> boost::asio::awaitable<void> { co_await r->check_account("acc1"); });
  auto acc = *db::one("SELECT * FROM accounts WHERE id='acc1'");
  EXPECT_EQ(acc["status"], "ok");
  EXPECT_EQ(acc["status_msg"], "Đã đăng nhập");
  async::run_on_loop([this]() -> boost::asio::awaitable<void> { co_await r->check_quota("acc1", false); });
  acc = *db::one("SELECT * FROM accounts WHERE id='acc1'");
  EXPECT_FALSE(acc["quota_checked_at"].is_null());
}
