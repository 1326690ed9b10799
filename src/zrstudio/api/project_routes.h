// Project routes: list, create, rename, delete and renumber projects.
#pragma once

#include "zrstudio/api/app.h"

namespace zrstudio::api {

// GET/POST /api/projects, PATCH/DELETE /api/projects/{pid}, POST /api/projects/{pid}/reseq.
void register_project_routes(App& a);

// Message of the refused deletion of the last project.
inline constexpr const char* KEEP_ONE_PROJECT = "Phải giữ lại ít nhất 1 dự án";

}  // namespace zrstudio::api
