#include "zrstudio/update/routes.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "zrstudio/api/app.h"
#include "zrstudio/api/hooks.h"
#include "zrstudio/base/async.h"
#include "zrstudio/db.h"
#include "zrstudio/paths.h"
#include "zrstudio/runner/worker.h"
#include "zrstudio/update/updater.h"

namespace zrstudio::updater {

namespace {

using api::HttpRefusal;
using api::Reply;
using api::Request;

async::awaitable<Reply> update_check(Request&) {
  ojson result;
  std::string failure;
  bool failed = false;
  try {
    auto op = async::offload(async::outside_pool(), [] { return check(); });
    result = co_await std::move(op);
  } catch (const std::exception& e) {
    if (async::is_cancellation(e)) throw;
    failure = e.what();
    failed = true;
  }
  if (failed) throw HttpRefusal(502, "Không kiểm tra được bản mới: " + failure);
  co_return api::ok_with(result);
}

Reply update_status(Request&) {
  const State s = state();
  ojson out = ojson::object();
  out["state"] = s.state;
  out["progress"] = s.progress;
  out["message"] = s.message;
  out["checked_at"] = s.checked_at;
  if (s.latest && s.latest->contains("version")) out["version"] = (*s.latest)["version"];
  else out["version"] = nullptr;
  if (s.latest && s.latest->contains("notes")) out["notes"] = (*s.latest)["notes"];
  else out["notes"] = "";
  out["current"] = paths::VERSION;
  return out;
}

Reply update_download(Request&) {
  try {
    start_download();
  } catch (const UpdateError& e) {
    throw HttpRefusal(400, std::string(e.what()));
  }
  return api::ok();
}

// The window closes a moment after the reply, so that the page receives it first.
inline std::chrono::milliseconds QUIT_DELAY{800};

// The close is looked up when it is due, not before: a window run that was still making its
// window when the update was installed has its window's close by then.
async::awaitable<void> quit_later() {
  co_await async::sleep_for(async::scaled(QUIT_DELAY));
  if (auto quit = api::quit_app()) (*quit)();
}

// The test for running tasks, the switch of dispatching, the hold on launches and the mark of a
// running installation happen on the loop without yielding in between: the dispatcher, on the
// same loop, cannot start a task meanwhile, and none starts afterwards, not even one that a run,
// create or retry request queues during the installation (the close after it would cut that
// task's send short). The installation itself (hashing every staged file, moving the files) then
// runs on the pool, so the routes keep answering. A failed installation lets launches go on; a
// successful one keeps them held until the program has closed.
async::awaitable<Reply> update_apply(Request&) {
  std::optional<std::string> refusal;
  update_state([&](State& s) {
    if (s.installing) refusal = INSTALLING;
    else if (s.state != "ready") refusal = "Chưa tải xong bản cập nhật";
    else s.installing = true;
  });
  if (refusal) throw HttpRefusal(400, *refusal);
  auto& runner = worker::runner();
  if (runner.active_count() > 0) {
    update_state([](State& s) { s.installing = false; });
    throw HttpRefusal(400, "Đang có tác vụ chạy — bấm Dừng hoặc đợi chạy xong rồi cập nhật");
  }
  runner.dispatching.store(false);
  runner.hold_launches(true);
  // Whoever takes `claim` first ends the installation's mark: the installation when it runs (on
  // its last line, however it ends), or this route when a cancellation came before it started.
  auto claim = std::make_shared<std::atomic<bool>>(false);
  std::string failure;
  bool failed = false;
  try {
    auto op = async::offload([claim] {
      if (claim->exchange(true)) return;
      struct Unmark {
        ~Unmark() {
          update_state([](State& s) { s.installing = false; });
        }
      } unmark;
      apply_and_restart();
    });
    co_await std::move(op);
  } catch (const std::exception& e) {
    if (async::is_cancellation(e)) {
      // An installation that did run may have replaced the files: launches stay held then.
      if (!claim->exchange(true)) {
        update_state([](State& s) { s.installing = false; });
        runner.hold_launches(false);
      }
      throw;
    }
    failure = e.what();
    failed = true;
  }
  if (failed) {
    runner.hold_launches(false);
    throw HttpRefusal(500, "Không thay được file: " + failure);
  }
  db::log("[CẬP NHẬT] Đã cài bản mới, đang mở lại app…");
  async::spawn_detached(quit_later(), "the close after an update");
  co_return api::ok();
}

}  // namespace

void register_routes(api::App& app) {
  (void)UPDATE_URL();  // read once, when the application is set up
  app.get("/api/update/check", update_check);
  app.get("/api/update/status", update_status);
  app.post("/api/update/download", update_download);
  app.post("/api/update/apply", update_apply);
}

}  // namespace zrstudio::updater
