// The bundle with the file map compiled in (built from tests/fixtures/static_site).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "zrstudio/bundle.h"

namespace fs = std::filesystem;
using namespace zrstudio;

namespace {
// Checks the bundle whose front-end files were compiled into the program. The fixture folder they
// were built from serves as the reference: each entry must inflate to the same bytes, and the
// stamp is worked out again here from the files. Lookups go by exact key, and the engine script
// sits in a table of its own.
const fs::path SITE = fs::path(ZR_TEST_SRC_DIR) / "tests/fixtures/static_site";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string sha1_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  std::string s;
  // Two hex digits and the terminating zero that snprintf writes.
  char b[3];
  for (unsigned i = 0; i < len; ++i) {
    snprintf(b, sizeof b, "%02x", md[i]);
    s += b;
  }
  return s;
}
}  // namespace

TEST(BundleMap, AvailableWithStampOfFilesInKeyOrder) {
  ASSERT_TRUE(bundle::available());
  // The stamp hashes the contents joined together, so this list must stay in key order: the same
  // files in another order give another digest.
  std::string all;
  for (const char* n : {"app.js", "favicon.png", "i18n.js", "icon.png", "index.html", "logo.png", "style.css"})
    all += slurp(SITE / n);
  ASSERT_TRUE(bundle::STAMP.has_value());
  // Ten hex digits are the first 5 of SHA-1's 20 bytes.
  EXPECT_EQ(*bundle::STAMP, sha1_hex(all).substr(0, 10));
  EXPECT_EQ(bundle::stamp(), bundle::STAMP);
}

TEST(BundleMap, EveryEntryInflatesToTheFileBytes) {
  for (const char* n : {"app.js", "favicon.png", "i18n.js", "icon.png", "index.html", "logo.png", "style.css"}) {
    auto got = bundle::get(std::string("static/") + n);
    ASSERT_TRUE(got.has_value()) << n;
    EXPECT_EQ(*got, slurp(SITE / n)) << n;
  }
}

TEST(BundleMap, NamesAreLookedUpExactly) {
  // Nothing is normalised: a missing prefix, a leading or doubled slash, a "./" step or a change
  // of case each miss, although index.html itself is in the map.
  for (const char* n : {"index.html", "/static/index.html", "STATIC/INDEX.HTML", "static/Index.html", "static/",
                        "static//index.html", "static/./index.html", "static/readme.txt"})
    EXPECT_FALSE(bundle::get(n).has_value()) << n;
}

TEST(BundleMap, PageHelperIsNeverInTheFrontEndMap) {
  // The file exists in the fixture's engine folder, but the front-end map never holds it.
  ASSERT_TRUE(fs::exists(SITE / "engine/page_helper.js"));
  EXPECT_FALSE(bundle::get("engine/page_helper.js").has_value());
  // It is carried by the separate engine table instead.
  EXPECT_EQ(bundle::engine_file("page_helper.js"), slurp(SITE / "engine/page_helper.js"));
}

TEST(BundleMap, TextDecodesStrictly) {
  auto page = bundle::text("static/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->find("Xưởng video"), std::string::npos);
  // A file that exists but is not UTF-8 throws, whereas an unknown name gives an empty result, so
  // callers can tell the two apart.
  EXPECT_THROW(bundle::text("static/logo.png"), std::runtime_error);
  EXPECT_FALSE(bundle::text("static/missing.js").has_value());
}
