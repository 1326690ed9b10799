#include "zrstudio/platform/opener.h"

#include <optional>

#include "zrstudio/base/process.h"

namespace zrstudio::platform {

namespace {

// A wait of nothing starts the opener and leaves it at once.
bool open_with(const std::string& url_or_path, std::optional<std::chrono::milliseconds> wait) {
  // A leading "-" would be read as an option of the opener, not as what to open.
  if (url_or_path.empty() || url_or_path.front() == '-') return false;
  try {
    // One argument, never a command line: whatever the text holds reaches xdg-open as data.
    process::Options o;
    o.out = process::Output::discard;
    o.err = process::Output::discard;
    if (!wait) {
      process::spawn_detached({"xdg-open", url_or_path}, o);
      return true;
    }
    const std::optional<int> code = process::spawn_detached_wait({"xdg-open", url_or_path}, *wait, o);
    return !code || *code == 0;
  } catch (...) {
    return false;
  }
}

std::string folder_of(const std::filesystem::path& p) {
  std::filesystem::path abs = std::filesystem::absolute(p).lexically_normal();
  if (!abs.has_filename()) abs = abs.parent_path();  // "x/" names the folder x
  std::filesystem::path folder = abs.parent_path();
  if (folder.empty()) folder = "/";
  return folder.string();
}

}  // namespace

bool open_url(const std::string& url_or_path) { return open_with(url_or_path, std::nullopt); }

bool reveal_in_folder(const std::filesystem::path& p) { return open_with(folder_of(p), std::nullopt); }

bool open_url(const std::string& url_or_path, std::chrono::milliseconds wait) { return open_with(url_or_path, wait); }

bool reveal_in_folder(const std::filesystem::path& p, std::chrono::milliseconds wait) {
  return open_with(folder_of(p), wait);
}

}  // namespace zrstudio::platform
