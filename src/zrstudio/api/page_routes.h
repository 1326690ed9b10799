// Interface language, the index page and the front-end files.
#pragma once

#include <string>

namespace zrstudio::api {
class App;

// "en" when the stored setting `lang` is exactly "en", else "vi".
std::string app_lang();

// POST /api/lang, then GET / (plain handlers, in that order; registered after the catch-all).
void register_page(App& app);

// The front-end switch, registered last: GET /{name} from the compiled map when it is present,
// else the on-disk static folder at "/" (with ETag / Last-Modified and 304 answers).
void register_frontend(App& app);

// Content type of a front-end file name (from its last "." on, lower-cased).
std::string mime_for(const std::string& name);

}  // namespace zrstudio::api
