// The picture work as the program calls it: through the image module opened on first use.
// Results are read back with libvips here (the test links it; the program does not).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <vips/vips8>

#include <filesystem>
#include <fstream>

#include "zrstudio/images/images.h"

namespace fs = std::filesystem;
namespace images = zrstudio::images;
using vips::VImage;

namespace {

// Gives each test its own folder and helpers to make source pictures and read results back as raw
// bytes.
class Images : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(VIPS_INIT("test"), 0);
    // mkdtemp writes the final name over the six X characters, so it needs a writable buffer
    // rather than a constant.
    std::string tmpl = (fs::temp_directory_path() / "zr-images-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A w x h picture with `bands` bands, written as `name`.
  std::string picture(const std::string& name, int w, int h, int bands = 3) {
    // Adding 90 turns the pixels into floats, so they are cast back to 8 bits before saving. The
    // format follows from the suffix in the name.
    VImage img = (VImage::black(w, h, VImage::option()->set("bands", bands)) + 90).cast(VIPS_FORMAT_UCHAR);
    const std::string p = (dir_ / name).string();
    img.write_to_file(p.c_str());
    return p;
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path dir_;
};

// The image refers to the given bytes without copying them and decodes pixels on demand. Once the
// string is gone, only header values such as the width may be used.
VImage decoded(const std::string& bytes) { return VImage::new_from_buffer(bytes.data(), bytes.size(), ""); }

}  // namespace

TEST_F(Images, PngOfAnyPictureKeepsItsSize) {
  const std::string jpg = read(picture("a.jpg", 37, 21));
  const std::string png = images::png_of(jpg);
  ASSERT_GT(png.size(), 8u);
  // Skips the first signature byte, which is not text.
  EXPECT_EQ(png.substr(1, 3), "PNG");
  VImage img = decoded(png);
  EXPECT_EQ(img.width(), 37);
  EXPECT_EQ(img.height(), 21);
}

TEST_F(Images, JpegOfFitsTheLongerSideAndDropsAlpha) {
  // 400x100 with a limit of 200 is scaled by one half, giving 200x50. The fourth band is there to
  // be dropped.
  const std::string out = images::jpeg_of(picture("wide.png", 400, 100, 4), 200, 80);
  VImage img = decoded(out);
  EXPECT_EQ(img.width(), 200);
  EXPECT_EQ(img.height(), 50);
  EXPECT_EQ(img.bands(), 3);
  // Never enlarged.
  VImage small = decoded(images::jpeg_of(picture("small.png", 30, 20), 200, 80));
  EXPECT_EQ(small.width(), 30);
}

TEST_F(Images, ThumbnailIsTheWidthAtMostTwiceAsHighNeverEnlarged) {
  struct Case {
    // Second case: the height may be at most 2 x 100 = 200, so 1000 is scaled by 0.2 and the width
    // falls to 20.
    int w, h, width, want_w, want_h;
  } cases[] = {
      {300, 150, 120, 120, 60},   // shrunk to the width
      {100, 1000, 100, 20, 200},  // a tall picture held to twice the width
      {50, 40, 320, 50, 40},      // never enlarged
  };
  for (const auto& c : cases) {
    const std::string out = (dir_ / "t.jpg").string();
    images::thumbnail(picture("src.png", c.w, c.h, 4), c.width, out);
    VImage img = VImage::new_from_file(out.c_str());
    EXPECT_EQ(img.width(), c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(img.height(), c.want_h) << c.w << "x" << c.h;
    EXPECT_EQ(img.bands(), 3);
    // The bytes that open a JPEG file, checked on the raw file because libvips would load other
    // formats as well.
    EXPECT_EQ(read(out).substr(0, 2), "\xFF\xD8");
  }
}

TEST_F(Images, UnreadablePicturesAreErrorsNotCrashes) {
  const std::string junk = (dir_ / "junk.png").string();
  std::ofstream(junk) << "not a picture at all";
  const std::string missing = (dir_ / "missing.png").string();
  const std::string out = (dir_ / "t.jpg").string();
  // Covers bad bytes, empty input, an undecodable file and a missing one, so decoding and opening
  // both get to fail.
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { images::png_of("not a picture at all"); },
           [&] { images::png_of(""); },
           [&] { images::jpeg_of(junk, 100, 80); },
           [&] { images::jpeg_of(missing, 100, 80); },
           [&] { images::thumbnail(junk, 100, out); },
           [&] { images::thumbnail(missing, 100, out); },
       }) {
    // Caught by hand instead of with EXPECT_THROW so that the message can be checked as well. An
    // exception of another type leaves the loop and fails the test.
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const images::ImageError& e) {
      EXPECT_NE(std::string(e.what()), "");
    }
  }
  // The module still works after its errors.
  EXPECT_EQ(decoded(images::png_of(read(picture("ok.png", 5, 5)))).width(), 5);
}
