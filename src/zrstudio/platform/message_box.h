// A modal message with one OK button, and bringing a running instance's window forward.
#pragma once

#include <string>

namespace zrstudio::platform {

// Shows `text` in a modal box titled `title` and returns once it is dismissed. When no box can be
// shown (no display, no window module) the text alone, followed by a line break, goes to
// standard output. Never throws. Main thread.
void message(const std::string& text, const std::string& title);

// Brings the running instance's window (titled `title`) to the front; true when that happened.
// On Linux this always gives false: finding another process's window portably needs the window
// manager's cooperation (and does not exist at all on Wayland), so the caller shows its message.
bool focus_existing(const std::string& title);

}  // namespace zrstudio::platform
