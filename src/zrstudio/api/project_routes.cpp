/*
 * Each handler turns a request into SQL on the projects and tasks tables and keeps nothing in
 * memory between calls. Deletion also involves the task runner, which is told to stop the
 * project's tasks before the row goes.
 */
#include "zrstudio/api/project_routes.h"

#include <chrono>

#include "zrstudio/api/records.h"
#include "zrstudio/base/text.h"
#include "zrstudio/db.h"
#include "zrstudio/runner/worker.h"

namespace zrstudio::api {

namespace {

// Seconds since the epoch with their fraction, so projects made within one second can still be
// ordered by created_at.
double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

Reply projects(Request&) {
  ojson list = ojson::array();
  // The count is a subquery, so a project without tasks is still listed, with n = 0.
  for (auto& r : db::q("SELECT p.id, p.name, p.created_at, (SELECT COUNT(*) FROM tasks t WHERE t.project_id=p.id) n "
                       "FROM projects p ORDER BY p.created_at"))
    list.push_back(std::move(r));
  ojson out = ojson::object();
  out["projects"] = std::move(list);
  return out;
}

Reply project_new(Request& req) {
  const auto& in = req.body_as<ProjectIn>();
  std::string id = db::new_id();
  std::string name = text::strip(in.name);
  if (name.empty()) name = "Dự án mới";
  db::x("INSERT INTO projects(id, name, created_at) VALUES(?,?,?)", {id, name, now_seconds()});
  return ok({{"id", id}});
}

Reply project_rename(Request& req) {
  const auto& in = req.body_as<ProjectIn>();
  std::string name = text::strip(in.name);
  if (name.empty()) name = "Dự án";
  db::update("projects", req.param("pid"), {{"name", name}});
  return ok();
}

Reply project_delete(Request& req) {
  const std::string pid = req.param("pid");
  auto c = db::one("SELECT COUNT(*) n FROM projects");
  // A count that cannot be read becomes 0, which refuses the deletion.
  std::int64_t count = c && (*c)["n"].is_number() ? (*c)["n"].get<std::int64_t>() : 0;
  if (count <= 1) throw HttpRefusal(400, KEEP_ONE_PROJECT);
  std::vector<std::string> ids;
  for (auto& r : db::q("SELECT id FROM tasks WHERE project_id=?", {pid})) ids.push_back(r["id"].get<std::string>());
  // An empty list stops nothing (no list at all would mean every task).
  worker::runner().stop(ids);
  db::x("DELETE FROM projects WHERE id=?", {pid});
  return ok();
}

Reply project_reseq(Request& req) {
  std::vector<db::Args> rows;
  std::int64_t pos = 0;
  // Numbers run from 1 without gaps, equal seq values being ordered by created_at: 2, 5, 5 become
  // 1, 2, 3.
  for (auto& r : db::q("SELECT id FROM tasks WHERE project_id=? ORDER BY seq, created_at", {req.param("pid")}))
    rows.push_back({++pos, r["id"]});
  // The order was read in full first, so these writes cannot disturb it.
  if (!rows.empty()) db::many("UPDATE tasks SET seq=? WHERE id=?", rows);
  return ok();
}

}  // namespace

void register_project_routes(App& a) {
  a.get("/api/projects", projects);
  a.post("/api/projects", project_new).body<ProjectIn>();
  a.patch("/api/projects/{pid}", project_rename).body<ProjectIn>();
  a.del("/api/projects/{pid}", project_delete);
  a.post("/api/projects/{pid}/reseq", project_reseq);
}

}  // namespace zrstudio::api
