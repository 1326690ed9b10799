// The native application window: one web view on the local server's page, with its file dialogs.
// Built, run and destroyed on the main thread; close(), maximize() and the dialogs may be called
// from any thread. The toolkit lives in the window module (window_module.h), opened when the
// first window is made or the display is first asked for.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "zrstudio/platform/dialogs.h"

namespace zrstudio::platform {

// The web view could not make a window (no display, the toolkit would not start, ...).
struct WindowError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct WindowOptions {
  std::string title;
  std::string url;
  int width = 1600;
  int height = 940;
  int min_width = 1100;
  int min_height = 700;
  bool maximized = true;
  std::string background = "#0a0a1c";  // seen until the page paints
  std::string icon;                     // image file; a missing or unreadable file is ignored
  std::string icon_image;               // image bytes (PNG) shown when `icon` gives no picture
  // Called once, on the main thread, after the window has first been shown.
  std::function<void()> on_shown;
};

namespace window_module {
class View;
}

// True when the window toolkit can reach a display (false too when the window module cannot be
// opened). Safe to call more than once.
bool display_available();

class Window : public Dialogs {
 public:
  // Creates the window (not yet shown). Throws WindowError when no window can be made, the
  // window module missing included.
  explicit Window(WindowOptions opts);
  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // The window loop: shows the window and returns once it has been closed (by the user or by
  // close()). Main thread only; runs once.
  void run();
  // Closes the window, which ends run(). Any thread; a no-op once the window is gone.
  void close();
  // Maximises the window. Any thread.
  void maximize();
  // The current title as the toolkit holds it (main thread).
  std::string title() const;

  // Dialogs are modal to this window and shown one at a time: a second caller waits for the
  // first dialog to close. Once the window is gone every dialog answers "no choice".
  std::optional<std::string> pick_folder() override;
  std::vector<std::string> pick_files(bool video) override;
  std::optional<std::string> pick_save(const std::string& filename) override;

 private:
  std::unique_ptr<window_module::View> view_;
};

}  // namespace zrstudio::platform
