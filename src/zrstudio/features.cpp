#include "zrstudio/features.h"

#include "zrstudio/allmedia/routes.h"
#include "zrstudio/api/hooks.h"
#include "zrstudio/film/autofilm.h"
#include "zrstudio/writer/film.h"

namespace zrstudio::features {

void wire() {
  api::add_route_group([](api::App& a) { allmedia::register_routes(a); });
  api::add_route_group([](api::App& a) { writer::register_writer(a); });   // generate, film jobs
  api::add_route_group([](api::App& a) { autofilm::register_routes(a); });  // film start, current film, status
}

}  // namespace zrstudio::features
