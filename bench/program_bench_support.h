// Accounts of a running program (--server) signed in to the Muse stand-in the way a user signs
// in: the account's own browser is opened on the stand-in's sign-in address and left running,
// and the program finds it and uses it as the account's own.
#pragma once

#include "app_harness.h"
#include "bench_support.h"
#include "muse_standin.h"
#include "zrstudio/base/async.h"
#include "zrstudio/bundle.h"
#include "zrstudio/engine/muse.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zrbench {

inline boost::asio::awaitable<void> sign_in_browser(zrstudio::engine::muse::MuseClient& c, std::string url) {
  co_await c.open();
  zrstudio::engine::muse::Json nav = zrstudio::engine::muse::Json::object();
  nav["url"] = url;
  co_await c.session->send("Page.navigate", nav);
  co_await zrstudio::async::sleep_for(std::chrono::seconds(1));
}

// Adds an account, signs its browser in, asks the program to check it and waits until it reads
// "ok". The signing client is kept in `signers` for the run. Returns the account's id.
inline std::string add_signed_in_account(zrtest::AppHarness& app, zrtest::MuseStandin& standin,
                                         boost::asio::io_context& ctx,
                                         std::vector<std::unique_ptr<zrstudio::engine::muse::MuseClient>>& signers) {
  using nlohmann::ordered_json;
  auto json_of = [](const zrtest::HttpReply& r) { return ordered_json::parse(r.body, nullptr, false); };
  ordered_json added = json_of(zrtest::http(app.port(), "POST", "/api/accounts", "{}"));
  if (!added.is_object() || !added["id"].is_string()) throw std::runtime_error("no account: " + added.dump());
  const std::string aid = added["id"];
  auto c = std::make_unique<zrstudio::engine::muse::MuseClient>(aid, [](const std::string&) {});
  c->page_helper = [] { return zrstudio::bundle::engine_file("page_helper.js").value(); };
  run_on(ctx, sign_in_browser(*c, standin.signin_url(aid)), std::chrono::seconds(120));
  signers.push_back(std::move(c));
  if (zrtest::http(app.port(), "POST", "/api/accounts/" + aid + "/check", "{}").status != 200)
    throw std::runtime_error("the check was refused");
  std::string status;
  for (int i = 0; i < 1200 && status != "ok"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ordered_json accs = json_of(zrtest::http(app.port(), "GET", "/api/accounts"));
    if (accs.is_object() && accs["accounts"].is_array())
      for (const auto& a : accs["accounts"])
        if (a["id"] == aid) status = a.value("status", std::string());
  }
  if (status != "ok") throw std::runtime_error("the account is not ready: " + status);
  return aid;
}

}  // namespace zrbench
