// Folder and file locations, platform flags, name, version and local port of the application.
//
// Everything is counted from the application's own folder (BASE): the folder that holds the
// running executable. A copy of the program in an empty folder therefore keeps its `data` and
// `outputs` beside itself. The values are computed once, on the first call of any accessor below,
// which also creates the data folders (DATA, CHROME_PROFILES, REFS, CHARACTERS, THUMBS, in that
// order). They never change afterwards.
//
// The first call throws when a folder cannot be created or when ZR_STUDIO_PORT is not a decimal
// integer in 1..65535; the entry point turns that into a failed start. A later call retries.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zrstudio::paths {

namespace fs = std::filesystem;

// Packaged application (the installed program) versus a development build, tests and CI.
#ifdef ZR_FROZEN
inline constexpr bool FROZEN = true;
#else
inline constexpr bool FROZEN = false;
#endif

#if defined(__APPLE__)
inline constexpr bool IS_MAC = true;
#else
inline constexpr bool IS_MAC = false;
#endif
#if defined(_WIN32)
inline constexpr bool IS_WIN = true;
#else
inline constexpr bool IS_WIN = false;
#endif

inline constexpr const char* APP_NAME = "Tarvo Video Forvex";
inline constexpr const char* VERSION = "0.3.22";
inline constexpr int DEFAULT_PORT = 5680;
inline constexpr const char* PORT_ENV = "ZR_STUDIO_PORT";

// Every computed value, as one record.
struct Paths {
  fs::path BASE;            // folder of the running executable
  fs::path RES;             // resources; equals BASE in this build
  fs::path USER_BASE;       // where user data lives; BASE except packaged on macOS
  fs::path DEFAULT_OUTPUT;  // BASE/"outputs" (not created here)
  fs::path STATIC;          // RES/"zrstudio"/"static"
  fs::path DATA;            // USER_BASE/"data"
  fs::path DB_FILE;         // DATA/"studio.db"
  fs::path CHROME_PROFILES; // DATA/"chrome"
  fs::path REFS;            // DATA/"refs"
  fs::path CHARACTERS;      // DATA/"characters"
  fs::path THUMBS;          // DATA/"thumbs"
  fs::path ICON_ICO;        // RES/"assets"/"app.ico"
  fs::path ICON_PNG;        // RES/"assets"/"icon_1024.png"
  int PORT = DEFAULT_PORT;
};

// The process-wide values (computed and folders created on the first call).
const Paths& get();

// Accessors for the single values, same as get().X.
const fs::path& BASE();
const fs::path& RES();
const fs::path& USER_BASE();
const fs::path& DEFAULT_OUTPUT();
const fs::path& STATIC();
const fs::path& DATA();
const fs::path& DB_FILE();
const fs::path& CHROME_PROFILES();
const fs::path& REFS();
const fs::path& CHARACTERS();
const fs::path& THUMBS();
const fs::path& ICON_ICO();
const fs::path& ICON_PNG();
int PORT();

// Tests only: count everything from `base` instead of the executable's folder. Must be called
// before the first use of the values; calling it again with the same folder is harmless, with
// another folder after first use throws std::logic_error.
void init_for_tests(const fs::path& base);

// The computation itself, for a given application folder and port text (nullopt = variable not
// set). Creates the data folders. Used by get(); public so tests can run it on many folders.
Paths compute(const fs::path& base, const std::optional<std::string>& port_text);

// Reads a port text: optional blanks around an optional sign and decimal digits, 1..65535.
// Throws std::invalid_argument with a message naming ZR_STUDIO_PORT otherwise.
int parse_port(const std::string& text);

// The folder of the running executable as it was started (argv[0] made absolute, links not
// resolved); falls back to /proc/self/exe when the start path does not name the program.
fs::path executable_dir();

}  // namespace zrstudio::paths
