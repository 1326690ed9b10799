// The world of a benchmark that drives a real browser against the loopback Muse stand-in: a
// throw-away folder with a HOME that trusts the stand-in's test CA, the test "chrome" shim first
// on PATH, the account profiles inside the folder and the Muse client's waits shortened; and one
// generated result to download.
//
// Needs Debian's chromium (through tests/support/chrome-shim), node and openssl, like the e2e tests.
#pragma once

#include "bench_support.h"
#include "muse_standin.h"
#include "zrstudio/base/async.h"
#include "zrstudio/engine/chrome.h"
#include "zrstudio/engine/muse.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

namespace zrbench {

class MuseBench {
 public:
  // `prefix`: the folder's name under /tmp before its random part.
  explicit MuseBench(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "home");
    standin.ca().add_to_nssdb(dir_ / "home");
    const char* p = std::getenv("PATH");
    ::setenv("PATH", (std::string(ZR_SOURCE_ROOT) + "/tests/support/chrome-shim:" + (p ? p : "")).c_str(), 1);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("TARVO_MUSE_HOST", standin.host().c_str(), 1);
    zrstudio::engine::chrome::set_profiles_root(dir_ / "profiles");
    namespace muse = zrstudio::engine::muse;
    muse::READY_POLL = 0.5;
    muse::OPEN_SETTLE = 1;
    muse::POLL_PAUSE = 0.5;
  }
  // Browsers of this run carry the folder on their command line.
  ~MuseBench() {
    kill_mentioning(dir_.string());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  MuseBench(const MuseBench&) = delete;
  MuseBench& operator=(const MuseBench&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  zrtest::MuseStandin standin;
  boost::asio::io_context ctx;  // the clients' loop: their DevTools sessions live on it

  // Runs `a` on the loop until it ends or `limit` passes; returns its value or rethrows.
  template <class T>
  T run(boost::asio::awaitable<T> a, std::chrono::seconds limit = std::chrono::seconds(900)) {
    return run_on(ctx, std::move(a), limit);
  }

  // Runs `set_up()`, then the benchmarks the command line names, then `close()` (also after a
  // failed set-up; its own failure is ignored). 0 when the benchmarks ran.
  template <class SetUp, class Close>
  int run_benchmarks(int& argc, char** argv, SetUp set_up, Close close) {
    int rc = 1;
    try {
      set_up();
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      rc = 0;
    } catch (const std::exception& e) {
      std::cerr << "set-up failed: " << e.what() << "\n";
    }
    try {
      close();
    } catch (...) {
    }
    return rc;
  }

  // Signs `client` in as its account, has Muse make one file of `kind` and `bytes` bytes and
  // returns the file's page path.
  boost::asio::awaitable<std::string> make_result(zrstudio::engine::muse::MuseClient& client, std::string kind,
                                                  long long bytes, double wait) {
    using namespace std::chrono_literals;
    using Json = zrstudio::engine::muse::Json;
    Json file = {{"kind", kind}, {"bytes", bytes}};
    if (kind == "image") {
      file["width"] = 64;
      file["height"] = 64;
    }
    standin.queue(client.account_id, Json::array({{{"files", Json::array({file})}}}));
    co_await client.open();
    Json nav = Json::object();
    nav["url"] = standin.signin_url(client.account_id);
    co_await client.session->send("Page.navigate", nav);
    co_await zrstudio::async::sleep_for(1s);
    co_await client.ensure_ready();
    auto thread = co_await client.submit(kind, "bench", kind == "image" ? "1:1" : "16:9", {});
    auto files = co_await client.wait_result(thread, kind, wait);
    co_return files.at(0)["path"].get<std::string>();
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace zrbench
