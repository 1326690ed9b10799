// The program's features on the HTTP application: All Media, the writer and the automatic film
// bring their route groups through here. The self-update brings its own parts (update::install).
#pragma once

namespace zrstudio::features {

// Adds the features' route groups to the application that api::build_app() builds: /api/am,
// then /api/writer, then /api/autofilm. Call once, before build_app().
void wire();

}  // namespace zrstudio::features
