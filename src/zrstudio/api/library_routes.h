// The output library: every result file of every finished task, serving a result, deleting
// results, saving a copy through the save dialog, and showing a file or folder in the file manager.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace zrstudio::api {
class App;

// How long POST /api/open waits for the desktop opener to report failure. One that still runs
// after it has found a program to show the folder with; tests shorten it.
inline std::chrono::milliseconds OPEN_WAIT{5000};

// GET /api/library, GET /files/{rel:path}, POST /api/library/delete, POST /api/save-as,
// POST /api/open (plain handlers, in that order).
void register_library(App& app);

}  // namespace zrstudio::api
