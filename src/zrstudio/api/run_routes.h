// Run control routes: queue a project's tasks, halt, pause and stop the whole queue.
#pragma once

#include "zrstudio/api/app.h"
#include "zrstudio/api/records.h"

namespace zrstudio::api {

// POST /api/run, /api/halt, /api/pause, /api/stop.
void register_run_routes(App& a);

// Warning written when a run finds no enabled account (the tasks stay queued).
inline constexpr const char* NO_ACCOUNT_WARNING =
    "⚠ Chưa có tài khoản nào đang dùng. Vào tab Tài khoản để thêm và đăng nhập.";

ojson run_project(const RunIn& r);

}  // namespace zrstudio::api
