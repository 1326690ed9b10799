// The application's life-cycle hooks (start-up and shut-down, run on the loop) and the four window
// hooks that the desktop shell fills in once its window exists.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zrstudio::api {

class App;

// ---------------------------------------------------------------------------------------------
// Window hooks. Empty until the shell sets them; each is read and replaced as one whole value,
// so a reader on any thread sees either no hook or the complete one. A route reads a hook at the
// moment it needs it (and refuses the call when it is empty).

using PickFolderFn = std::function<std::optional<std::string>()>;
using PickFilesFn = std::function<std::vector<std::string>(bool video)>;
using PickSaveFn = std::function<std::optional<std::string>(const std::string& suggested_name)>;
using QuitAppFn = std::function<void()>;

void set_pick_folder(PickFolderFn fn);  // an empty function clears the hook
void set_pick_files(PickFilesFn fn);
void set_pick_save(PickSaveFn fn);
void set_quit_app(QuitAppFn fn);

std::shared_ptr<const PickFolderFn> pick_folder();  // null when unset
std::shared_ptr<const PickFilesFn> pick_files();
std::shared_ptr<const PickSaveFn> pick_save();
std::shared_ptr<const QuitAppFn> quit_app();

// The kind of run: true in a server-only run (--server), which never opens a window of any kind.
// Set by the entry point before serving; a copy of the program started in this run's place (the
// update's new copy) is started the same kind.
void set_server_only(bool on);
bool server_only();

// ---------------------------------------------------------------------------------------------
// Start-up and shut-down.

// Result of an update check as the start-up check reads it.
struct UpdateCheckResult {
  bool available = false;
  std::string version;
};

// The background machinery the start-up hook brings up that belongs to later subsystems
// (self-update and usage counts). Each owner plugs its function in here before the server starts;
// an empty entry is skipped. Set once, before serving; read on the loop.
struct StartupParts {
  std::function<void()> cleanup_old;                      // blocking, short; packaged build only
  std::function<void()> stats_init;                       // blocking, short; may throw
  std::function<boost::asio::awaitable<void>()> stats_loop;  // started, never awaited
  std::function<UpdateCheckResult()> update_check;        // blocking, networked; run off the loop
  std::function<void(App&)> update_routes;                // registers the update routes in place
};
StartupParts& startup_parts();

// The route groups of the program's features (All Media, the writer, the film), added by the
// program's entry before build_app() builds the application; they are registered after the index
// page and before the front-end files, in the order added. The HTTP core knows none of them.
using RouteGroup = std::function<void(App&)>;
void add_route_group(RouteGroup group);

// Wait before the one update check after start (tests shorten it).
inline std::chrono::milliseconds UPDATE_CHECK_DELAY{5000};

// Run once on the loop before the server listens: starts the runner, the clean-up, the usage
// counts, the delayed update check, resumes queued work and hands the resume and ready lines to
// a thread that stores them (ahead of any later log entry). Throws on a failing step (the
// later steps do not run).
boost::asio::awaitable<void> _startup();
// Scheduled by _startup; waits UPDATE_CHECK_DELAY, then checks for a newer version once.
boost::asio::awaitable<void> _update_check_once();
// Run once on the loop when a stop is asked, while the server still listens: the runner winds
// down (no launch any more, the sends under way answered and recorded within a bounded wait).
boost::asio::awaitable<void> _stopping();
// Run once on the loop after the server stopped accepting: stores start-up lines not stored yet,
// then lets the runner end its work.
boost::asio::awaitable<void> _shutdown();

// The ready line written at the end of start-up.
std::string ready_line();

}  // namespace zrstudio::api
