// Opening addresses and files with the user's default programs.
#pragma once

#include <filesystem>
#include <string>

namespace zrstudio::platform {

// Opens a web address or a file with the desktop's default program (xdg-open), detached, from an
// argument list. True when the opener program could be started.
bool open_url(const std::string& url_or_path);

// Opens the folder that holds `p` in the file manager (for a folder: its parent).
bool reveal_in_folder(const std::filesystem::path& p);

}  // namespace zrstudio::platform
