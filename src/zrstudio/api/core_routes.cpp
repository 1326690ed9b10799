#include "zrstudio/api/core_routes.h"

#include "zrstudio/api/app.h"
#include "zrstudio/db.h"
#include "zrstudio/paths.h"
#include "zrstudio/runner/worker.h"

namespace zrstudio::api {

namespace {

Reply status(Request&) {
  ojson counts = ojson::object();
  // Counted on a connection of their own and kept until the file changes: a poll never waits
  // behind the statements of other requests or the runner.
  for (const auto& row : db::task_counts())
    counts[row["status"].is_string() ? row["status"].get<std::string>() : row["status"].dump()] = row["n"];
  auto& r = worker::runner();
  ojson out = ojson::object();
  out["version"] = paths::VERSION;
  out["dispatching"] = r.dispatching.load();
  out["active"] = r.active_count();
  out["counts"] = std::move(counts);
  return out;
}

Reply logs(Request& req) {
  ojson list = ojson::array();
  for (auto& row : db::logs_since(req.q_int("since"))) list.push_back(std::move(row));
  ojson out = ojson::object();
  out["logs"] = std::move(list);
  return out;
}

Reply clear_logs(Request&) {
  // Ids keep growing after a clear, so a reader polling with its last id sees only new entries.
  db::x("DELETE FROM logs");
  return ok();
}

}  // namespace

void register_core(App& app) {
  app.get("/api/status", status);
  app.get("/api/logs", logs).query("since", ParamType::Int, ojson(0));
  app.del("/api/logs", clear_logs);
}

}  // namespace zrstudio::api
