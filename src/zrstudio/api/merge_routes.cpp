/*
 * Hands a merge request to worker::start_join and answers with the job's id and output path. The
 * status route looks that id up in merger::JOBS and answers 404 when no such job is found.
 */
#include "zrstudio/api/merge_routes.h"
#include "zrstudio/runner/actions.h"

#include "zrstudio/merger.h"

namespace zrstudio::api {

namespace {

Reply merge_route(Request& req) { return merge_start(req.body_as<MergeIn>()); }

Reply merge_status(Request& req) {
  auto job = merger::JOBS.get(req.param("jid"));
  if (!job) throw HttpRefusal(404, "Không có lượt ghép này");
  return job->to_json();
}

}  // namespace

ojson merge_start(const MergeIn& in) {
  const auto started = worker::start_join({in.project_id, in.files, in.name, in.kind});
  return ok({{"job", started.job}, {"out", started.out}});
}

void register_merge(App& app) {
  app.post("/api/merge", merge_route).body<MergeIn>();
  app.get("/api/merge/{jid}", merge_status);
}

}  // namespace zrstudio::api
