// Joining result videos: the start route (also called in-process by the automatic film), the
// job status route, and the record of the joined video as a finished task of origin "merge".
#pragma once

#include <string>

#include "zrstudio/api/app.h"
#include "zrstudio/api/records.h"

namespace zrstudio::api {

// Checks the clips, picks the output name in the project's folder, starts the joining job and
// returns {"ok":true,"job":id,"out":relative output path}. Refusals are thrown as HttpRefusal
// (400 / 404 with their Vietnamese detail). Safe from any thread.
ojson merge_start(const MergeIn& in);

// The ratio label ("9:16", "16:9", "1:1", "4:3", "3:4") nearest to the frame of the video at
// `path`; "9:16" when the frame size cannot be read.
std::string merge_ratio(const std::string& path);
// The same choice for a known frame size (0 in either means unknown).
std::string nearest_ratio(int w, int h);

// POST /api/merge, GET /api/merge/{jid} (plain handlers, in that order).
void register_merge(App& app);

}  // namespace zrstudio::api
