// Saved characters over HTTP: list, create, edit, delete, and which saved characters a batch of
// prompts names.
#pragma once

#include "zrstudio/api/app.h"

namespace zrstudio::api {

// GET/POST /api/characters, PATCH/DELETE /api/characters/{cid}, POST /api/characters/detect
// (plain handlers, in that order).
void register_character_routes(App& app);

}  // namespace zrstudio::api
