// Read access to the web page's files and the page-helper script.
//
// A build whose front-end folder holds files compiles them into the program as one zlib
// stream per file (the "map"); the program then never reads them from disk. A build without
// them reads the real files from the source tree, so that they can be edited without a rebuild.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zrstudio::bundle {

// True when the front-end file map is compiled into the program. Never fails.
bool available();

// 10 lower-case hex digits identifying the embedded front end (first digits of the SHA-1 of
// the files' contents concatenated in key order); nothing when the map is absent.
std::optional<std::string> stamp();
// The same value, read directly (filled before main() runs).
extern const std::optional<std::string> STAMP;

// `name` is "static/<file>" or "engine/page_helper.js". With the map: the inflated entry of
// exactly that name (a damaged entry throws), or nothing. Without it: the file on disk, or nothing.
std::optional<std::string> get(std::string_view name);

// get(name) decoded as UTF-8; throws std::runtime_error on bytes that are not valid UTF-8.
std::optional<std::string> text(std::string_view name);

// A file of the engine folder ("page_helper.js"): the copy compiled into the program when the
// build had it, else the file in the source tree's engine folder, else nothing.
std::optional<std::string> engine_file(std::string_view name);

// The on-disk front-end folder used without the map (and for the page's stamp in that mode).
std::string static_dir();

}  // namespace zrstudio::bundle
