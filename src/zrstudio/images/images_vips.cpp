// The image module: the picture work of images.h on libvips, built as a shared module of its own
// so that only a run that handles pictures loads the library and its codecs.
#include <vips/vips8>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "zrstudio/images/images_module.h"

namespace zrstudio::images {

namespace {

void ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("zrstudio") != 0) throw std::runtime_error("cannot start the image library");
    // Results and thumbnails are kept on disk; decoded images held in memory would only cost
    // memory.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    // One worker per picture: a large PNG decodes in one stream anyway, and requests for a
    // result grid come several at once, so parallel pictures use the cores; more workers per
    // picture only multiply the line buffers each holds.
    vips_concurrency_set(1);
  });
}

std::string blob_text(VipsBlob* blob) {
  std::size_t len = 0;
  const void* bytes = vips_blob_get(blob, &len);
  std::string out(static_cast<const char*>(bytes), len);
  vips_area_unref(VIPS_AREA(blob));
  return out;
}

// Runs fn, turning whatever it throws into `error`.
template <class F>
bool guarded(std::string& error, F&& fn) {
  try {
    ready();
    fn();
    return true;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "image library failure";
  }
  return false;
}

bool png_of(const std::string& data, std::string& out, std::string& error) {
  return guarded(error, [&] {
    vips::VImage img = vips::VImage::new_from_buffer(data.data(), data.size(), "");
    out = blob_text(img.pngsave_buffer());
  });
}

bool jpeg_of(const std::string& path, int side, int quality, std::string& out, std::string& error) {
  return guarded(error, [&] {
    using vips::VImage;
    VImage img = VImage::new_from_file(path.c_str());
    img = img.autorot();
    if (img.has_alpha()) {
      std::vector<double> white(static_cast<std::size_t>(img.bands() - 1), 255.0);
      if (img.interpretation() == VIPS_INTERPRETATION_RGB16 ||
          img.interpretation() == VIPS_INTERPRETATION_GREY16)
        std::fill(white.begin(), white.end(), 65535.0);
      img = img.flatten(VImage::option()->set("background", white));
    }
    img = img.colourspace(VIPS_INTERPRETATION_sRGB);
    if (img.bands() > 3) img = img.extract_band(0, VImage::option()->set("n", 3));
    if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
    const int longest = std::max(img.width(), img.height());
    if (longest > side) {
      const double scale = static_cast<double>(side) / longest;
      img = img.resize(scale, VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3));
    }
    out = blob_text(img.jpegsave_buffer(
        VImage::option()->set("Q", quality)->set("optimize_coding", true)->set("strip", true)));
  });
}

bool thumbnail(const std::string& src_path, int width, const std::string& out, std::string& error) {
  return guarded(error, [&] {
    using vips::VImage;
    // Read through a file source: a file name given to the loader would be parsed for options.
    vips::VSource src = vips::VSource::new_from_file(src_path.c_str());
    VImage img = VImage::thumbnail_source(src, width,
                                          VImage::option()
                                              ->set("height", 2 * width)
                                              ->set("size", VIPS_SIZE_DOWN)
                                              ->set("no_rotate", true));
    if (img.interpretation() != VIPS_INTERPRETATION_sRGB) img = img.colourspace(VIPS_INTERPRETATION_sRGB);
    if (img.bands() > 3) img = img.extract_band(0, VImage::option()->set("n", 3));  // alpha dropped
    if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
    vips::VTarget target = vips::VTarget::new_to_file(out.c_str());
    img.jpegsave_target(target, VImage::option()->set("Q", 82));
  });
}

const module_table::Table TABLE{module_table::ABI, png_of, jpeg_of, thumbnail};

}  // namespace

}  // namespace zrstudio::images

extern "C" __attribute__((visibility("default"))) const void* zr_images_module() {
  return &zrstudio::images::TABLE;
}
