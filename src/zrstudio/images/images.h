// The picture work of the program — result images stored as PNG, reference images fitted into a
// JPEG, thumbnails — done by libvips inside the image module (images_module.h), which the program
// opens at the first picture it handles: a run that handles none never loads libvips and its
// codecs.
#pragma once

#include <stdexcept>
#include <string>

namespace zrstudio::images {

// The picture could not be read or written, or the image module could not be opened; what()
// says which.
struct ImageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The picture in `data` (any format the library reads) encoded as PNG.
std::string png_of(const std::string& data);

// The picture file at `path`, turned upright by its orientation tag, flattened on white, in sRGB
// with three 8-bit bands, shrunk (Lanczos 3) so that its longer side is at most `side`, as a JPEG
// of `quality` without metadata.
std::string jpeg_of(const std::string& path, int side, int quality);

// A JPEG (quality 82) of the picture file at `src`, `width` pixels wide and at most twice as high,
// never enlarged, its orientation tag ignored, alpha dropped, written to `out` (created or
// replaced; the caller moves it into place).
void thumbnail(const std::string& src, int width, const std::string& out);

}  // namespace zrstudio::images
