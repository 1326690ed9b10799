// A scripted account client for All Media tests: the runner's client interface over a Muse
// engine client whose page-helper calls are answered by a script, plus a fixture with a fresh
// database, the runner's client factory pointed at these fakes and the program's loop running.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zrstudio/allmedia/bridge.h"
#include "zrstudio/base/async.h"
#include "zrstudio/db.h"
#include "zrstudio/engine/cdp.h"
#include "zrstudio/engine/muse.h"
#include "zrstudio/runner/worker.h"

namespace amtest {

namespace fs = std::filesystem;
namespace async = zrstudio::async;
namespace db = zrstudio::db;
namespace muse = zrstudio::engine::muse;
namespace worker = zrstudio::worker;
namespace allmedia = zrstudio::allmedia;
using Json = nlohmann::ordered_json;
using worker::ProxyRecord;
template <class T = void>
using awaitable = boost::asio::awaitable<T>;

// The Muse side of one fake account: page-helper calls go to `page`, in real time.
class FakeMuse : public muse::MuseClient {
 public:
  explicit FakeMuse(const std::string& acc) : MuseClient(acc, [this](const std::string& l) { logs.push_back(l); }) {}
  std::function<Json(const std::string& expr)> page = [](const std::string&) { return Json(); };
  // Real-time delay (ms) of an expression before it is answered.
  std::function<int(const std::string& expr)> delay;
  bool alive = false;
  std::vector<std::pair<std::string, double>> calls;  // (expr, timeout)
  std::vector<std::string> logs;

  awaitable<Json> _js(std::string expr, double timeout) override {
    auto op = answer(std::move(expr), timeout);
    co_return co_await std::move(op);
  }

 protected:
  // Calls made straight on a live session (a download's slices) reach the same scripted page.
  awaitable<Json> _session_eval(std::string expr, double timeout) override {
    auto op = answer(std::move(expr), timeout);
    co_return co_await std::move(op);
  }
  bool _session_alive() const override { return session && alive; }

 private:
  awaitable<Json> answer(std::string expr, double timeout) {
    calls.emplace_back(expr, timeout);
    if (delay) {
      int ms = delay(expr);
      if (ms > 0) {
        auto op = async::sleep_for(std::chrono::milliseconds(ms));
        co_await std::move(op);
      }
    }
    co_return page(expr);
  }
};

class FakeAccount final : public worker::Client {
 public:
  explicit FakeAccount(const std::string& acc) : m(acc) {}
  FakeMuse m;
  int passes = 0;
  std::vector<std::string> pass_proxies;
  std::function<void()> ready_fail;  // throws to fail a readiness pass
  int pass_ms = 1;
  std::vector<std::string> opened;

  void set_vpn(bool on, const std::string& location) override {
    m.vpn = on;
    m.vpn_location = location;
  }
  void clear_vpn_port() override {}
  awaitable<Json> ensure_ready(std::optional<ProxyRecord> proxy) override {
    ++passes;
    pass_proxies.push_back(proxy ? proxy->host : "-");
    auto guard = co_await m.ready_lock.lock();
    auto op = async::sleep_for(std::chrono::milliseconds(pass_ms));
    co_await std::move(op);
    if (ready_fail) ready_fail();
    m.session = std::make_shared<zrstudio::engine::cdp::CDPSession>("ws://127.0.0.1:1/devtools/page/x");
    m.alive = true;
    co_return Json{{"connected", true}};
  }
  awaitable<void> open(std::optional<ProxyRecord>, bool) override { co_return; }
  awaitable<Json> state() override { co_return Json::object(); }
  awaitable<Json> quota() override { co_return Json::object(); }
  awaitable<void> refresh_session() override { co_return; }
  awaitable<Json> sessions() override { co_return Json::array(); }
  awaitable<std::string> submit(std::string, std::string, std::string, std::vector<worker::Ref>,
                                std::optional<std::string>) override {
    co_return "";
  }
  awaitable<void> say(std::string, std::string) override { co_return; }
  awaitable<std::vector<std::string>> media_paths(std::string) override { co_return std::vector<std::string>{}; }
  awaitable<std::vector<Json>> wait_result(std::string, std::string, double, ProgressFn, std::vector<std::string>, bool,
                                           long long, double) override {
    co_return std::vector<Json>{};
  }
  awaitable<std::string> download(std::string) override { co_return ""; }
  awaitable<Json> cancel(std::string) override { co_return Json(); }
  awaitable<void> close() override { co_return; }
  awaitable<void> shutdown() override { co_return; }
  bool has_session() const override { return m.session != nullptr; }
  awaitable<void> set_visible(bool) override { co_return; }
  std::optional<int> browser_port() const override { return std::nullopt; }
  bool browser_reachable(std::optional<int>) const override { return false; }
  std::optional<int> adoptable_port() override { return std::nullopt; }
  void adopt(int, std::optional<ProxyRecord>) override {}
  awaitable<void> browser_start(std::optional<ProxyRecord>, bool) override { co_return; }
  awaitable<void> open_view(std::string url) override {
    opened.push_back(url);
    co_return;
  }
  muse::MuseClient* muse() override { return &m; }
};

class AllMediaTest : public ::testing::Test {
 protected:
  // The program's loop must be running (a test server, or async::start_loop_thread()).
  void SetUp() override {
    dir = fs::temp_directory_path() / ("zr_am_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    db::init(dir / "studio.db");
    db::set_setting("output_dir", (dir / "out").string());
    async::run_on_loop([&] {
      allmedia::_ready.clear();
      allmedia::_last_send.clear();
      allmedia::clock = [this] { return t; };
      worker::runner().client_factory = [this](const std::string& id, std::function<void(const std::string&)>) {
        auto c = std::make_shared<FakeAccount>(id);
        fakes[id] = c;
        return c;
      };
    });
  }

  void TearDown() override {
    async::run_on_loop([&] { allmedia::clock = {}; });
    // Drop the runner's clients of this test so that the next test makes fresh ones.
    for (auto& [id, c] : fakes) {
      (void)c;
      async::run_on_loop([id = id]() -> awaitable<void> { co_await worker::runner().close_account(id); });
    }
    async::run_on_loop([&] {
      worker::runner().client_factory = {};
      fakes.clear();
    });
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void account(const std::string& id, const std::string& name, int seq = 1, const std::string& proxy_id = "") {
    db::x("INSERT INTO accounts (id, seq, name, enabled, status, created_at, proxy_id) VALUES (?, ?, ?, 1, 'ok', 1, ?)",
          {id, seq, name, proxy_id.empty() ? db::Value() : db::Value(proxy_id)});
  }

  // Runs a coroutine on the program's loop and returns its value (or rethrows).
  template <class T>
  T on_loop(std::function<awaitable<T>()> f) {
    return async::run_on_loop(std::move(f));
  }

  FakeAccount& fake(const std::string& id) { return *fakes.at(id); }

  fs::path dir;
  double t = 1.8e9;
  std::map<std::string, std::shared_ptr<FakeAccount>> fakes;
};

}  // namespace amtest
