// Status polling and the activity log routes.
#pragma once

namespace zrstudio::api {
class App;

// GET /api/status, GET /api/logs, DELETE /api/logs (plain handlers, in that order).
void register_core(App& app);

}  // namespace zrstudio::api
