#include "zrstudio/platform/opener.h"

#include "zrstudio/base/process.h"

namespace zrstudio::platform {

bool open_url(const std::string& url_or_path) {
  // A leading "-" would be read as an option of the opener, not as what to open.
  if (url_or_path.empty() || url_or_path.front() == '-') return false;
  try {
    // One argument, never a command line: whatever the text holds reaches xdg-open as data.
    process::Options o;
    o.out = process::Output::discard;
    o.err = process::Output::discard;
    process::spawn_detached({"xdg-open", url_or_path}, o);
    return true;
  } catch (...) {
    return false;
  }
}

bool reveal_in_folder(const std::filesystem::path& p) {
  std::filesystem::path abs = std::filesystem::absolute(p).lexically_normal();
  if (!abs.has_filename()) abs = abs.parent_path();  // "x/" names the folder x
  std::filesystem::path folder = abs.parent_path();
  if (folder.empty()) folder = "/";
  return open_url(folder.string());
}

}  // namespace zrstudio::platform
