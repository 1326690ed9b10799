// Native file dialogs as the HTTP routes see them: a folder, several files, a save path.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zrstudio::platform {

// One file-type filter of the open dialog: the label shown ("Ảnh (*.png;...)") and its patterns.
struct FileFilter {
  std::string label;
  std::vector<std::string> patterns;  // "*.png", ...; "*" admits every file
};

// The filters of the multiple-file dialog, in the order offered: images (or videos), then all files.
std::vector<FileFilter> file_filters(bool video);

// The three dialogs. Called from any thread other than the window's; each call blocks only its
// caller until the user closes the dialog.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The chosen folder, or nothing when cancelled.
  virtual std::optional<std::string> pick_folder() = 0;
  // The chosen files in the order the dialog reports them; empty when cancelled.
  virtual std::vector<std::string> pick_files(bool video) = 0;
  // The chosen path, or nothing when cancelled; `filename` is the proposed name.
  virtual std::optional<std::string> pick_save(const std::string& filename) = 0;
};

}  // namespace zrstudio::platform
