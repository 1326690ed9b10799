// The start road of the program: what this start is (server only, a second start that gives way,
// a browser-window run or the normal window run), the single-instance test over the local port,
// the local server's thread and the orderly stop. src/main.cpp only calls run().
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zrstudio/platform/browser_window.h"
#include "zrstudio/platform/dialogs.h"

namespace zrstudio::app_main {

namespace fs = std::filesystem;

// ---- Fixed waits (tests shorten them) -------------------------------------------------------
// The port is polled every PORT_POLL while waiting for the server (SERVER_WAIT_TRIES times) and,
// after an update, for the replaced instance to let go (AFTER_UPDATE_TRIES times).
inline std::chrono::milliseconds PORT_POLL{100};
inline int SERVER_WAIT_TRIES = 150;
inline int AFTER_UPDATE_TRIES = 200;
// How long the stop waits for the server thread, beyond the wait the sends to Muse under way
// have (worker::SEND_DRAIN_WAIT), before the process ends anyway.
inline std::chrono::milliseconds STOP_WAIT{8000};
// Browser-window run: attempts to read the DevTools endpoint, the pause between them; the watch
// interval and the number of consecutive misses that end it.
inline int CDP_WAIT_TRIES = 300;
inline std::chrono::milliseconds CDP_WAIT_STEP{100};
inline std::chrono::milliseconds WATCH_STEP{1000};
inline int WATCH_MISSES = 3;

// ---- Texts ----------------------------------------------------------------------------------
// "--server" while the port answers.
std::string busy_server_line(int port);
// A normal start while the port answers (message box, or standard output without a display).
std::string running_text(int port);
// Neither a native window nor a browser to show the page in.
std::string no_browser_text();
// Reasons of the browser-window run.
inline constexpr const char* REASON_FORCED = "TARVO_FORCE_BROWSER";
inline constexpr const char* REASON_WINDOW_FAILED = "cửa sổ app lỗi: ";
// The line written to standard error when the browser-window run starts.
std::string browser_reason_line(const std::string& reason);

// Microsoft's download link of the web-view runtime, named in the no-browser message.
inline constexpr const char* WEBVIEW2_URL = "https://go.microsoft.com/fwlink/p/?LinkId=2124703";
inline constexpr const char* APP_ID = "Forvex.TarvoVideo";

// ---- Operations -----------------------------------------------------------------------------
// True when a TCP connection to 127.0.0.1:port succeeds (a fresh socket each call).
bool port_busy(int port);
// Same on paths::PORT().
bool port_busy();

// Polls port_busy(port) up to `tries` times, PORT_POLL apart; true as soon as it answers.
// `give_up`, when given, is asked before each try and ends the wait (false) when it says so.
bool wait_for_port(int port, int tries, const std::function<bool()>& give_up = {});

// The page address: "http://127.0.0.1:<port>/".
std::string page_url(int port);

// What a test build may put in place of the real thing. The shipping program passes nothing.
struct Seams {
  // Answers the three dialog hooks of a window run instead of the window's own dialogs.
  std::shared_ptr<platform::Dialogs> dialogs;
  // Where the browser-window run looks for a browser.
  std::optional<platform::BrowserLookup> browsers;
};

// The whole start: paths, log file, trust, application, then the kind of run. Returns the exit
// status (0 for every orderly end, a refused second start included).
int run(int argc, char** argv, const Seams& seams = {});

}  // namespace zrstudio::app_main
