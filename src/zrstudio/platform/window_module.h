// The table between the program and its window module: the GTK/WebKitGTK window of
// window_linux.cpp and the message box, built as a shared module that the program opens only
// when it is about to show one of them (see base/module.h). Both sides compile this header; a
// change to anything below (or to WindowOptions) must raise ABI.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zrstudio/platform/window.h"

namespace zrstudio::platform::window_module {

inline constexpr const char* FILE_NAME = "tarvo-window.so";
inline constexpr const char* ENTRY = "zr_window_module";
inline constexpr int ABI = 2;

// One window as the module makes it; platform::Window forwards every call to it.
class View : public Dialogs {
 public:
  virtual void run() = 0;
  virtual void close() = 0;
  virtual void maximize() = 0;
  virtual std::string title() const = 0;
};

struct Table {
  int abi;
  // True when the toolkit can reach a display.
  bool (*display_available)();
  // Shows the modal message box; false when none could be shown.
  bool (*message)(const std::string& text, const std::string& title);
  // A new window, not yet shown; nullptr with `error` set when none can be made. Nothing thrown
  // crosses the module's edge.
  View* (*make_window)(const WindowOptions& opts, std::string& error);
};

}  // namespace zrstudio::platform::window_module
