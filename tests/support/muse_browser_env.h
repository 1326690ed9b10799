// The world of a test that drives real Chromium against the Muse stand-in: a throw-away folder
// with a HOME whose NSS database trusts the stand-in's test CA, the test "chrome" shim first on
// PATH, TARVO_MUSE_HOST pointing at the stand-in, the account profiles and the remix cache inside
// the folder, and the Muse client's waits shortened.
//
//   zrtest::MuseStandin muse;
//   zrtest::MuseBrowserEnv env(muse, "zr_runner_e2e");
//   ... env.dir() ...
//   env.kill_browsers();   // also done by the destructor, which then restores PATH and HOME
//
// Account browsers outlive their clients by design; whatever still runs with the folder in its
// command line is killed when the test is done with it.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "muse_fast.h"
#include "muse_standin.h"
#include "test_util.h"
#include "zrstudio/base/async.h"
#include "zrstudio/db.h"
#include "zrstudio/engine/cdp.h"
#include "zrstudio/engine/chrome.h"
#include "zrstudio/engine/muse.h"
#include "zrstudio/runner/worker.h"

namespace zrtest {

class MuseBrowserEnv {
 public:
  MuseBrowserEnv(const MuseStandin& standin, const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "home");
    standin.ca().add_to_nssdb(dir_ / "home");
    if (const char* p = std::getenv("PATH")) saved_path_ = p;
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    ::setenv("PATH", (std::string(ZR_TEST_SRC_DIR) + "/tests/support/chrome-shim:" + saved_path_.value_or("")).c_str(), 1);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("TARVO_MUSE_HOST", standin.host().c_str(), 1);
    zrstudio::engine::chrome::set_profiles_root(dir_ / "profiles");
    zrstudio::engine::muse::set_remix_cache_dir((dir_ / "remix_cache").string());
    shorten_muse_waits();
  }
  ~MuseBrowserEnv() {
    kill_browsers();
    if (saved_path_) ::setenv("PATH", saved_path_->c_str(), 1);
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    else ::unsetenv("HOME");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  MuseBrowserEnv(const MuseBrowserEnv&) = delete;
  MuseBrowserEnv& operator=(const MuseBrowserEnv&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // The store of an in-process test in the folder: results under out/, no VPN (the stand-in is
  // on loopback).
  void open_store() const {
    zrstudio::db::init(dir_ / "studio.db");
    zrstudio::db::set_setting("output_dir", (dir_ / "out").string());
    zrstudio::db::set_setting("touch_vpn", "0");
  }

  // Kills every process whose command line holds `needle` (by default the folder: the account
  // browsers started for this test), in a few rounds, since a browser's helpers may outlast its
  // main process for a moment.
  void kill_browsers(const std::string& needle = "") const {
    using namespace std::chrono_literals;
    for (int round = 0; round < 3; ++round) {
      auto pids = pids_with(needle.empty() ? dir_.string() : needle);
      if (pids.empty()) break;
      for (int pid : pids) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(200ms);
    }
  }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> saved_path_, saved_home_;
};

// The fixture most such tests share: a stand-in and a world of their own for each test, with the
// store opened inside it.
class MuseBrowserTest : public ::testing::Test {
 protected:
  std::unique_ptr<MuseStandin> standin;
  std::unique_ptr<MuseBrowserEnv> env;
  std::filesystem::path tmp;

  void open_world(const std::string& prefix) {
    standin = std::make_unique<MuseStandin>();
    env = std::make_unique<MuseBrowserEnv>(*standin, prefix);
    tmp = env->dir();
    env->open_store();
  }

  // Closes the clients of these accounts, if any; the test is ending, so a failure is ignored.
  static void close_accounts(zrstudio::worker::Runner& runner, std::initializer_list<const char*> ids) {
    for (const char* id : ids) {
      try {
        zrstudio::async::run_on_loop(
            [&runner, id]() -> boost::asio::awaitable<void> { co_await runner.close_account(id); });
      } catch (const std::exception&) {
      }
    }
  }

  // The world goes after the stand-in's last user: the browsers are gone by then.
  void drop_world() {
    env.reset();
    standin.reset();
  }
};

// Opens the client's Muse tab and signs that browser profile in to the stand-in as `account`.
// Awaited at once by its caller, so the references stay valid.
inline boost::asio::awaitable<void> sign_in_at(zrstudio::engine::muse::MuseClient& m, std::string signin_url) {
  using namespace std::chrono_literals;
  co_await m.open();
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["url"] = signin_url;
  co_await m.session->send("Page.navigate", p);
  co_await zrstudio::async::sleep_for(1s);
}

inline boost::asio::awaitable<void> sign_in_browser(zrstudio::engine::muse::MuseClient& m, const MuseStandin& standin,
                                                    std::string account) {
  auto op = sign_in_at(m, standin.signin_url(account));
  co_await std::move(op);
}

// The same from outside the loop, through a runner's client of the account (the browser keeps
// running).
inline void sign_in_profile(zrstudio::worker::Runner& runner, const std::string& account,
                            const std::string& signin_url) {
  zrstudio::async::run_on_loop([&runner, account, signin_url]() -> boost::asio::awaitable<void> {
    auto c = runner.client(account);
    auto op = sign_in_at(*c->muse(), signin_url);
    co_await std::move(op);
  });
}

}  // namespace zrtest
