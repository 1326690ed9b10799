// Joining result videos: the start route (also called in-process by the automatic film), the
// job status route, and the record of the joined video as a finished task of origin "merge".
#pragma once

#include <string>

#include "zrstudio/api/app.h"
#include "zrstudio/api/records.h"

namespace zrstudio::api {

// Checks the clips, picks the output name in the project's folder, starts the joining job and
// returns {"ok":true,"job":id,"out":relative output path} (worker::start_join). Refusals are
// raised as worker::Refused. Safe from any thread.
ojson merge_start(const MergeIn& in);

// POST /api/merge, GET /api/merge/{jid} (plain handlers, in that order).
void register_merge(App& app);

}  // namespace zrstudio::api
