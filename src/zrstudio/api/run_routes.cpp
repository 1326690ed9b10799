/*
 * Turns a run request into a database update followed by a call to the shared runner, which the
 * halt, pause and stop routes drive directly. The handlers are plain, so they may block on the
 * worker pool.
 */
#include "zrstudio/api/run_routes.h"

#include <algorithm>

#include "zrstudio/db.h"
#include "zrstudio/runner/actions.h"
#include "zrstudio/runner/worker.h"

namespace zrstudio::api {

ojson run_project(const RunIn& r) {
  std::vector<std::string> statuses;
  if (r.what == "errors") statuses = {"error"};
  else if (r.what == "failed") statuses = {"error", "stopped"};
  else statuses = {"idle", "stopped", "error"};
  std::optional<std::string> kind;
  // An unknown kind is dropped, not refused: the update and the runner then both go without a kind
  // filter.
  if (r.kind && std::find(KINDS.begin(), KINDS.end(), *r.kind) != KINDS.end()) kind = *r.kind;

  // Failed and stopped tasks start over without the conversation they were sent into; a
  // continuation keeps its own unless a fresh start is asked for.
  std::string sql = "UPDATE tasks SET session_id=NULL, " + std::string(r.fresh ? worker::FRESH_SQL : worker::KEEP_CONT_SQL) +
                    " WHERE project_id=? AND status IN ('error','stopped') AND origin='muse'";
  db::Args args{r.project_id};
  if (kind) {
    sql += " AND kind=?";
    args.push_back(*kind);
  }
  // Selects tasks by status, so it goes before run() takes them up.
  db::x(sql, args);
  std::int64_t n = worker::runner().run(std::nullopt, r.project_id, statuses, kind);
  // Checked after queueing, so a missing account changes neither the run nor the returned count.
  if (!db::one("SELECT id FROM accounts WHERE enabled=1 LIMIT 1")) db::log(NO_ACCOUNT_WARNING);
  return ok({{"n", n}});
}

void register_run_routes(App& a) {
  // The type given to body must match the one body_as reads.
  a.post("/api/run", [](Request& req) -> Reply { return run_project(req.body_as<RunIn>()); }).body<RunIn>();
  a.post("/api/halt", [](Request&) -> Reply {
    auto [pending, running] = worker::runner().halt();
    return ok({{"pending", pending}, {"running", running}});
  });
  a.post("/api/pause", [](Request&) -> Reply {
    worker::runner().pause();
    return ok();
  });
  a.post("/api/stop", [](Request&) -> Reply { return ok({{"n", worker::runner().stop()}}); });
}

}  // namespace zrstudio::api
