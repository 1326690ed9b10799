// The program's side of the image work: the image module is opened at the first picture.
#include "zrstudio/images/images.h"

#include "zrstudio/base/module.h"
#include "zrstudio/images/images_module.h"

namespace zrstudio::images {

namespace {

// Turns a failure to open the module into ImageError, so callers of the functions below have one
// exception type to catch for both opening and picture errors.
const module_table::Table& table() {
  try {
    return module::open_table<module_table::Table>(module_table::FILE_NAME, module_table::ENTRY,
                                                   module_table::ABI);
  } catch (const module::ModuleError& e) {
    throw ImageError(e.what());
  }
}

}  // namespace

std::string png_of(const std::string& data) {
  std::string out, error;
  // The module reports failure by returning false with a reason; the exception is raised on this
  // side of its edge.
  if (!table().png_of(data, out, error)) throw ImageError(error);
  return out;
}

std::string jpeg_of(const std::string& path, int side, int quality) {
  std::string out, error;
  if (!table().jpeg_of(path, side, quality, out, error)) throw ImageError(error);
  return out;
}

// The picture goes straight to the file at `out`, so only the error text comes back.
void thumbnail(const std::string& src, int width, const std::string& out) {
  std::string error;
  if (!table().thumbnail(src, width, out, error)) throw ImageError(error);
}

}  // namespace zrstudio::images
