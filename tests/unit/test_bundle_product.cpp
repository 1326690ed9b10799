// The program's own bundle: the page-helper script travels inside the program, and the map is
// present exactly when the front-end folder holds some of its seven files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "zrstudio/bundle.h"

namespace fs = std::filesystem;
using namespace zrstudio;

namespace {
const fs::path SRC = fs::path(ZR_TEST_SRC_DIR) / "src/zrstudio";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

TEST(BundleProduct, PageHelperIsCarriedByTheProgram) {
  if (!fs::exists(SRC / "engine/page_helper.js")) GTEST_SKIP() << "no page helper in this tree yet";
  auto js = bundle::engine_file("page_helper.js");
  ASSERT_TRUE(js.has_value());
  EXPECT_EQ(*js, slurp(SRC / "engine/page_helper.js"));
}

TEST(BundleProduct, MapFollowsTheFrontEndFolder) {
  bool any = false;
  for (const char* n : {"app.js", "favicon.png", "i18n.js", "icon.png", "index.html", "logo.png", "style.css"})
    any = any || fs::exists(SRC / "static" / n);
  EXPECT_EQ(bundle::available(), any);
  EXPECT_EQ(bundle::STAMP.has_value(), any);
  if (any) {
    EXPECT_EQ(bundle::STAMP->size(), 10u);
    EXPECT_EQ(bundle::STAMP->find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}
