// The bundle without a compiled map: files come from the folder on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "zrstudio/bundle.h"

namespace fs = std::filesystem;
using namespace zrstudio;

namespace {
// Checks lookups when no file map is compiled in, so content is read from the fixture folder. The
// expected bytes are read from the same folder by slurp, in binary mode, and compared whole. Names
// that lead to no file must give an empty result, while text that cannot be decoded must throw.
const fs::path SITE = fs::path(ZR_TEST_SRC_DIR) / "tests/fixtures/static_site";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

TEST(BundleDisk, NotAvailableAndNoStamp) {
  EXPECT_FALSE(bundle::available());
  EXPECT_FALSE(bundle::STAMP.has_value());
  EXPECT_FALSE(bundle::stamp().has_value());
  EXPECT_EQ(fs::path(bundle::static_dir()), SITE);
}

TEST(BundleDisk, ReadsFilesOfTheFolder) {
  EXPECT_EQ(bundle::get("static/app.js"), slurp(SITE / "app.js"));
  EXPECT_EQ(bundle::get("static/logo.png"), slurp(SITE / "logo.png"));
  // Sub-folders are allowed without the map.
  EXPECT_EQ(bundle::get("static/engine/page_helper.js"), slurp(SITE / "engine/page_helper.js"));
  EXPECT_EQ(bundle::get("engine/page_helper.js"), slurp(SITE / "engine/page_helper.js"));
  EXPECT_EQ(bundle::engine_file("page_helper.js"), slurp(SITE / "engine/page_helper.js"));
}

TEST(BundleDisk, NamesWithoutAFileGiveNothing) {
  // "index.html" and "app.js" do exist in the folder but lack the "static/" prefix, and
  // "static/engine" is a folder, not a file.
  for (const char* n : {"static/", "static/engine", "static/nope.js", "index.html", "engine/other.js", "app.js", ""})
    EXPECT_FALSE(bundle::get(n).has_value()) << n;
  EXPECT_FALSE(bundle::engine_file("missing.js").has_value());
  // One level above the engine folder there is an index.html, so a plain path join would find it.
  EXPECT_FALSE(bundle::engine_file("../index.html").has_value());
}

TEST(BundleDisk, TextRefusesBytesThatAreNotUtf8) {
  EXPECT_THROW(bundle::text("static/favicon.png"), std::runtime_error);
  EXPECT_EQ(bundle::text("static/i18n.js"), slurp(SITE / "i18n.js"));
}
