/*
 * Builds the open dialog's filter list, the video or image types first and a catch-all last; the
 * patterns are lower case.
 */
#include "zrstudio/platform/dialogs.h"

namespace zrstudio::platform {

std::vector<FileFilter> file_filters(bool video) {
  if (video) {
    return {{"Video (*.mp4;*.mov;*.webm;*.m4v;*.mkv)", {"*.mp4", "*.mov", "*.webm", "*.m4v", "*.mkv"}},
            {"Tất cả (*.*)", {"*"}}};
  }
  return {{"Ảnh (*.png;*.jpg;*.jpeg;*.webp;*.bmp)", {"*.png", "*.jpg", "*.jpeg", "*.webp", "*.bmp"}},
          {"Tất cả (*.*)", {"*"}}};
}

}  // namespace zrstudio::platform
