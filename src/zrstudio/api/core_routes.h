// Status polling and the activity log routes.
#pragma once

namespace zrstudio::api {
class App;

// GET /api/status (answered on the loop; counting has a thread of its own), GET /api/logs and
// DELETE /api/logs (plain handlers), in that order.
void register_core(App& app);

}  // namespace zrstudio::api
