// The Muse client's tests' scripted page and their shared fixture.
// A MuseClient whose browser and DevTools session are scripted: page-helper expressions are
// answered by a handler, the clock is virtual (every fixed wait advances it at once), and every
// browser/session step is recorded. The client's own logic (_js, open, readiness, sending,
// polling, quota, reload) runs unchanged on top.

#pragma once

#include "zrstudio/engine/muse.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace musetest {

namespace asio = boost::asio;
using zrstudio::engine::ProxyRecord;
using zrstudio::engine::muse::Json;
using zrstudio::engine::muse::MuseClient;
using zrstudio::engine::muse::TaskRef;
template <class T = void>
using awaitable = asio::awaitable<T>;

inline const std::string HELPER_TEXT = "/*page helper*/";
inline std::atomic<int> helper_reads{0};

inline void use_fake_helper() {
  zrstudio::engine::muse::set_helper_provider([] {
    ++helper_reads;
    return HELPER_TEXT;
  });
}

inline bool starts(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

struct Eval {
  double at;  // virtual seconds since the client was made
  std::string expr;
  double timeout;
};

class FakeClient : public MuseClient {
 public:
  FakeClient() : MuseClient("acc1", [this](const std::string& l) { logs.push_back(l); }) {}

  // Scripted page: answers one page-helper expression (may throw).
  std::function<Json(const std::string&)> page = [](const std::string&) { return Json(); };
  // Optional real-time delay of a page-helper expression (for ordering tests).
  std::function<double(const std::string&)> delay;
  int inject_failures = 0;
  bool alive = true;
  bool reachable = true;
  // Runs before each attach; may throw, as reading a dying browser's target list does.
  std::function<void()> before_attach;
  std::optional<int> port = 9222;
  Json href = "https://muse.test/thread/abc";
  std::function<std::pair<std::string, std::string>(int)> vpn_fn = [](int) {
    return std::pair<std::string, std::string>("on", "Japan - Tokyo");
  };
  std::vector<std::string> ops;
  std::vector<Eval> evals;
  std::vector<std::string> logs;
  std::vector<double> sleeps;
  std::vector<TaskRef> packed_refs;
  zrstudio::engine::muse::Packed pack_result;
  double clock0 = 1.7e9;
  double clock = 1.7e9;
  bool virtual_time = true;

  double t() const { return clock - clock0; }

  std::vector<std::string> exprs() const {
    std::vector<std::string> out;
    for (const auto& e : evals) out.push_back(e.expr);
    return out;
  }
  int count(const std::string& prefix) const {
    int n = 0;
    for (const auto& e : evals) n += starts(e.expr, prefix) ? 1 : 0;
    return n;
  }

 protected:
  awaitable<void> _browser_start(std::optional<ProxyRecord> p, bool visible) override {
    ops.push_back(std::string("start ") + (p ? p->host : "-") + (visible ? " shown" : " hidden"));
    co_return;
  }
  std::optional<int> _browser_port() const override { return port; }
  bool _browser_reachable() const override { return reachable; }
  awaitable<void> _attach() override {
    ops.push_back("attach");
    if (before_attach) before_attach();
    session = std::make_shared<zrstudio::engine::cdp::CDPSession>("ws://127.0.0.1:1/devtools/page/x");
    alive = true;
    co_return;
  }
  bool _session_alive() const override { return session && alive; }
  awaitable<Json> _session_send(std::string method, Json params) override {
    ops.push_back("send " + method + (params.contains("url") ? " " + params["url"].get<std::string>() : ""));
    co_return Json::object();
  }
  awaitable<Json> _session_eval(std::string expr, double timeout) override {
    if (expr == HELPER_TEXT) {
      ops.push_back("inject");
      if (inject_failures > 0) {
        --inject_failures;
        throw zrstudio::engine::cdp::CDPError("Mất kết nối với Chrome");
      }
      co_return Json();
    }
    if (expr == "location.href") {
      ops.push_back("href");
      co_return href;
    }
    evals.push_back({t(), expr, timeout});
    if (delay) {
      double d = delay(expr);
      if (d > 0) {
        auto op = zrstudio::async::sleep_for(std::chrono::milliseconds(static_cast<int>(d * 1000)));
        co_await std::move(op);
      }
    }
    co_return page(expr);
  }
  awaitable<void> _session_close() override {
    ops.push_back("close");
    alive = false;
    co_return;
  }
  awaitable<void> _set_visible(bool visible) override {
    ops.push_back(visible ? "visible 1" : "visible 0");
    co_return;
  }
  awaitable<std::pair<std::string, std::string>> _vpn_ensure(int p) override {
    ops.push_back("vpn " + std::to_string(p));
    co_return vpn_fn(p);
  }
  PackFn _packer() const override {
    // The tests keep the client alive until every packing has run.
    auto* self = const_cast<FakeClient*>(this);
    return [self](const std::vector<TaskRef>& refs) {
      self->packed_refs = refs;
      return self->pack_result;
    };
  }
  awaitable<void> _browser_stop() override {
    ops.push_back("stop");
    co_return;
  }
  double _now() const override {
    if (virtual_time) return clock;
    return MuseClient::_now();
  }
  awaitable<void> _sleep(double s) override {
    sleeps.push_back(s);
    if (!virtual_time) {
      co_await MuseClient::_sleep(s);
      co_return;
    }
    clock += s;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
};

// Runs one awaitable to its end on a private loop and returns its value (or throws).
template <class T>
T run(awaitable<T> a) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, std::move(a), asio::use_future);
  ctx.run();
  return fut.get();
}

}  // namespace musetest
#include "zrstudio/base/async.h"
#include "zrstudio/base/json_text.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <stdexcept>
#include <type_traits>

using namespace musetest;
namespace muse = zrstudio::engine::muse;
using muse::GenerationError;
using muse::NoMediaReply;
using muse::NotLoggedIn;
using zrstudio::engine::cdp::CDPError;

namespace {

class MuseClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TARVO_MUSE_HOST", "muse.test", 1);
    zrstudio::engine::chrome::set_profiles_root(std::filesystem::temp_directory_path() / "zr_muse_unit_profiles");
    use_fake_helper();
  }
};

template <class E, class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

inline std::string b64(const std::string& s) {
  std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// What the page reports of itself (window.__zr.state()).
inline Json page_state(bool connected, bool chat, bool login = false) {
  return {{"connected", connected}, {"hasChat", chat}, {"loginPage", login}};
}

}  // namespace
