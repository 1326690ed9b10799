// The update routes of the local HTTP API: check for a newer version and read the update state.
#pragma once

namespace zrstudio::api {
class App;
}

namespace zrstudio::updater {

// GET /api/update/check (on the loop; the check itself on the default pool),
// GET /api/update/status (plain).
void register_routes(api::App& app);

}  // namespace zrstudio::updater
