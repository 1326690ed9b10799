// Opening addresses and files with the user's default programs.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace zrstudio::platform {

// Opens a web address or a file with the desktop's default program (xdg-open), detached, from an
// argument list. True when the opener program could be started.
bool open_url(const std::string& url_or_path);

// Opens the folder that holds `p` in the file manager (for a folder: its parent).
bool reveal_in_folder(const std::filesystem::path& p);

// Both of the above, waiting up to `wait` for the opener to finish (blocks the caller): false when
// it could not be started or ended with an error (xdg-open exits non-zero when no program can open
// the target). An opener still running after the wait counts as opened and runs on.
bool open_url(const std::string& url_or_path, std::chrono::milliseconds wait);
bool reveal_in_folder(const std::filesystem::path& p, std::chrono::milliseconds wait);

}  // namespace zrstudio::platform
