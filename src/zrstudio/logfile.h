// The technical log file `app.log` in the data folder (module zrstudio::logfile).
//
// The packaged program runs without a console, so its standard output, its standard error and
// every technical log record of level warning and above go to one file that can be read later.
// The same happens in any build started with standard output or standard error closed. A
// development run from a terminal writes no file: records then go to the terminal's stderr.
//
// Set-up is split in two steps so that a start refused by the single-instance test never takes
// the file away from the running instance:
//   1. open()        right after the paths are loaded: opens the file for appending, writes the
//                    start banner, points stdout/stderr at it and sends the technical log there.
//   2. rotate_now()  only once this start has passed the single-instance test: when the file was
//                    larger than ROTATE_LIMIT at open(), it becomes "app.log.old" (replacing an
//                    older one) and this start's own file becomes the new "app.log".
// When a rotation is due, open() writes the banner and everything after it to a file of this
// start's own beside the log, so that none of its lines land in the file about to be rotated.
// A start refused by the single-instance test calls give_way() instead of rotate_now(): its
// banner and lines are appended to the running instance's file, which is never renamed by it.
// Once rotate_now() ran, the file is also kept under ROTATE_LIMIT while the program runs: a
// technical log record that takes it past the limit moves it to "app.log.old" as at start.
//
// Record format: "2026-12-16 22:54:22,123 <logger> WARNING: <message>".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace zrstudio::logfile {

// Files larger than this (strictly) are rotated at start; two million bytes, not 2 MiB.
inline constexpr std::uintmax_t ROTATE_LIMIT = 2000000;
inline constexpr const char* LOG_NAME = "app.log";
inline constexpr const char* OLD_SUFFIX = ".old";

// paths::DATA() / "app.log".
std::filesystem::path LOG_FILE();

// Whether the output is redirected into the file: packaged build, or stdout or stderr closed.
bool should_redirect();

// Step 1. Returns true when the redirection applies (and the file is open), false when nothing
// was done. Throws when the folder cannot be made or the file cannot be opened (the start then
// ends). Call once per process.
bool open();
// Same with an explicit file (tests).
bool open(const std::filesystem::path& file);

// Step 2. Returns true when the file was rotated. Does nothing when open() did not redirect or
// no rotation was due. Rename errors are ignored (appending goes on to the large file).
bool rotate_now();

// For a start that gives way to a running instance (or ends before its single-instance test):
// appends what this start wrote so far to the log file and writes there from now on. Also done
// at exit when neither this nor rotate_now() ran.
void give_way();

// A named component logger writing, at level warning and above, to the technical log
// (the file once open() redirected, stderr otherwise). Cheap to call repeatedly. open() and the
// first logger() call also make spdlog's default logger (spdlog::warn(...)) this same
// destination under the name "zrstudio"; records below warning are dropped everywhere.
std::shared_ptr<spdlog::logger> logger(const std::string& name);

// The start banner: "\n===== <local time %Y-%m-%d %H:%M:%S> mở app =====\n".
std::string banner();

}  // namespace zrstudio::logfile
