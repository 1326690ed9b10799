#include "zrstudio/api/hooks.h"
#include "zrstudio/api/account_routes.h"
#include "zrstudio/api/character_routes.h"
#include "zrstudio/api/continue_routes.h"
#include "zrstudio/api/project_routes.h"
#include "zrstudio/api/run_routes.h"
#include "zrstudio/api/task_routes.h"
#include "zrstudio/api/library_routes.h"
#include "zrstudio/api/media_routes.h"
#include "zrstudio/api/merge_routes.h"
#include "zrstudio/api/proxy_routes.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zrstudio/api/app.h"
#include "zrstudio/api/core_routes.h"
#include "zrstudio/api/guides.h"
#include "zrstudio/api/page_routes.h"
#include "zrstudio/api/server.h"
#include "zrstudio/api/settings_routes.h"
#include "zrstudio/base/async.h"
#include "zrstudio/characters.h"
#include "zrstudio/merger.h"
#include "zrstudio/db.h"
#include "zrstudio/paths.h"
#include "zrstudio/runner/worker.h"

namespace zrstudio::api {

namespace {
template <class F>
struct HookSlot {
  std::atomic<std::shared_ptr<const F>> fn;
  void set(F f) { fn.store(f ? std::make_shared<const F>(std::move(f)) : nullptr); }
  std::shared_ptr<const F> get() const { return fn.load(); }
};
HookSlot<PickFolderFn> g_pick_folder;
HookSlot<PickFilesFn> g_pick_files;
HookSlot<PickSaveFn> g_pick_save;
HookSlot<QuitAppFn> g_quit_app;
std::atomic<bool> g_server_only{false};
}  // namespace

void set_server_only(bool on) { g_server_only.store(on); }
bool server_only() { return g_server_only.load(); }

void set_pick_folder(PickFolderFn fn) { g_pick_folder.set(std::move(fn)); }
void set_pick_files(PickFilesFn fn) { g_pick_files.set(std::move(fn)); }
void set_pick_save(PickSaveFn fn) { g_pick_save.set(std::move(fn)); }
void set_quit_app(QuitAppFn fn) { g_quit_app.set(std::move(fn)); }
std::shared_ptr<const PickFolderFn> pick_folder() { return g_pick_folder.get(); }
std::shared_ptr<const PickFilesFn> pick_files() { return g_pick_files.get(); }
std::shared_ptr<const PickSaveFn> pick_save() { return g_pick_save.get(); }
std::shared_ptr<const QuitAppFn> quit_app() { return g_quit_app.get(); }

StartupParts& startup_parts() {
  static StartupParts parts;
  return parts;
}

namespace {
std::vector<RouteGroup>& route_groups() {
  static std::vector<RouteGroup> groups;
  return groups;
}
}  // namespace

void add_route_group(RouteGroup group) {
  if (group) route_groups().push_back(std::move(group));
}

std::string ready_line() {
  return std::string("[HỆ THỐNG] ") + paths::APP_NAME + " v" + paths::VERSION + " đã sẵn sàng.";
}

namespace {
// Stores the activity-log lines handed over for later; a failure is only reported.
void store_pending_lines(const char* when) {
  std::exception_ptr failure;
  try {
    db::store_pending_logs();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    spdlog::warn("{}: cannot write the activity log: {}", when, e.what());
  } catch (...) {
    spdlog::warn("{}: cannot write the activity log", when);
  }
}
}  // namespace

boost::asio::awaitable<void> _startup() {
  // Everything here is short and local: the server starts listening only after this returns.
  worker::runner().start();
  try {
    characters::sweep_orphans();
  } catch (const std::exception& e) {
    spdlog::warn("start-up: cannot tidy the characters folder: {}", e.what());
  }
  std::vector<std::string> lines;
  // No join runs yet: a join folder found now belongs to a join that a kill or a crash cut short.
  try {
    if (const std::size_t n = merger::sweep_leftovers(worker::output_root()))
      lines.push_back("[HỆ THỐNG] Đã xoá " + std::to_string(n) + " thư mục tạm của lượt ghép video bị ngắt.");
  } catch (const std::exception& e) {
    spdlog::warn("start-up: cannot tidy the join folders: {}", e.what());
  }
  auto& parts = startup_parts();
  if (parts.cleanup_old) parts.cleanup_old();
  if (parts.stats_init) parts.stats_init();
  if (parts.stats_loop) async::spawn_detached(parts.stats_loop(), "the usage counts");
  async::spawn_detached(_update_check_once(), "the update check after start");
  if (db::one("SELECT id FROM tasks WHERE status='queued' LIMIT 1")) {
    worker::runner().dispatching.store(true);
    lines.push_back("[HỆ THỐNG] Có tác vụ chạy dở từ lần trước, tự chạy tiếp.");
  }
  lines.push_back(ready_line());
  // The lines are stored by a thread of their own while the server starts listening: the first
  // answer does not wait for the disk. They still come first in the log (see db::log_soon). Not
  // the shared pool: making its threads would cost the start more than this one thread. The
  // thread is the shut-down's to join; without one the lines are stored here.
  db::log_soon(std::move(lines));
  try {
    async::background().start("the start-up log writer", [](std::stop_token) { store_pending_lines("start-up"); });
  } catch (...) {
    store_pending_lines("start-up");
  }
  co_return;
}

boost::asio::awaitable<void> _update_check_once() {
  try {
    co_await async::sleep_for(async::scaled(UPDATE_CHECK_DELAY));
  } catch (const std::exception& e) {
    if (async::is_cancellation(e)) co_return;
    throw;
  }
  auto check = startup_parts().update_check;
  if (!check) co_return;
  std::string failure;
  bool failed = false;
  try {
    auto op = async::offload(async::outside_pool(), check);
    UpdateCheckResult res = co_await std::move(op);
    if (res.available)
      db::log("[CẬP NHẬT] Có bản mới " + res.version + " — bấm nút Cập nhật ở góc trên để cài.");
  } catch (const std::exception& e) {
    if (async::is_cancellation(e)) co_return;
    failure = e.what();
    failed = true;
  }
  if (failed) {
    try {
      db::log("[CẬP NHẬT] Chưa kiểm tra được bản mới: " + failure);
    } catch (const std::exception& e) {
      spdlog::warn("update check: cannot write the activity log: {}", e.what());
    }
  }
}

boost::asio::awaitable<void> _stopping() {
  // Still listening: a copy of the program started now (the update's new copy, or the user
  // opening it again) waits for the port instead of taking up tasks whose sends are under way.
  co_await worker::runner().wind_down();
}

boost::asio::awaitable<void> _shutdown() {
  // A start stopped at once still leaves its lines in the log.
  store_pending_lines("shut-down");
  co_await worker::runner().shutdown();
}

App& build_app() {
  static std::once_flag once;
  std::call_once(once, [] {
    App& a = app();
    // The order below is the order in which routes are tried; it never changes while serving.
    // Life-cycle hooks first.
    a.on_startup([] { return _startup(); });
    a.on_stopping([] { return _stopping(); });
    a.on_shutdown([] { return _shutdown(); });
    register_core(a);  // status, activity log (read and clear)
    register_project_routes(a);      // projects
    register_task_routes(a);         // task list, creation and edit
    register_continue_routes(a);     // continue, open chat, link check, continue from links
    register_task_action_routes(a);  // task actions
    register_run_routes(a);          // run, halt, pause, stop
    register_media(a);  // reference upload and pickers, local image/video, output thumbnails
    register_merge(a);  // joining jobs
    register_character_routes(a);  // characters: list, create, edit, delete, detect
    register_library(a);  // library, output files, save-as and open
    register_account_routes(a);  // list, add, edit, delete, login, check, quota, refresh,
                                 // test-proxy, bulk, stop, limits, browser, mode
    register_proxy_routes(a);    // list, add, delete, delete-dead, check, assign
    register_settings(a);  // settings read and save, pick-output
    register_guides(a);    // guides, open-url
    // Update check, status, download and apply.
    if (startup_parts().update_routes) startup_parts().update_routes(a);
    // Unexpected failures of every route above and below are answered by the application's
    // catch-all (500 {"ok":false,"detail":...}); it needs no registration of its own.
    register_page(a);  // language, then the index page
    // The features' route groups, as the entry added them (/api/am, /api/writer, /api/autofilm).
    for (const auto& group : route_groups()) group(a);
    // The front-end files, last.
    register_frontend(a);
  });
  return app();
}

void serve(uint16_t port, StopSignal& stop) {
  ServeOptions o;
  o.port = port;
  serve(build_app(), o, stop);
}

}  // namespace zrstudio::api
