// The page, the language route and the front-end files served from the compiled file map
// (built from tests/fixtures/static_site into this test).
#include <openssl/evp.h>

#include "test_routes_harness.h"
#include "zrstudio/api/page_routes.h"
#include "zrstudio/bundle.h"

using namespace routes_test;
using namespace zrstudio;

namespace {

const fs::path SITE = fs::path(ZR_TEST_SRC_DIR) / "tests/fixtures/static_site";

// Hashes the joined contents with SHA-1 and writes the first 5 bytes as 10 hex digits, so bytes 0a
// and ff become 0aff. The file order is part of the result: another order gives another stamp.
std::string stamp_of_site() {
  std::string all;
  for (const char* n : {"app.js", "favicon.png", "i18n.js", "icon.png", "index.html", "logo.png", "style.css"})
    all += slurp(SITE / n);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(all.data(), all.size(), md, &len, EVP_sha1(), nullptr);
  char b[3];
  std::string s;
  for (unsigned i = 0; i < 5; ++i) {
    snprintf(b, sizeof b, "%02x", md[i]);
    s += b;
  }
  return s;
}

class PageMap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fresh_db();
    server = new Server([](api::App& a) {
      api::register_page(a);
      api::register_frontend(a);
    });
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  // The language is stored in the shared database, so one test's choice would otherwise reach the
  // next.
  void SetUp() override { db::x("DELETE FROM settings WHERE key='lang'"); }
  static Server* server;
};
Server* PageMap::server = nullptr;

}  // namespace

TEST_F(PageMap, LanguageSwitchStampsThePage) {
  ASSERT_TRUE(bundle::available());
  auto r = server->post("/api/lang", R"({"lang":"en"})");
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(db::get_setting("lang"), "en");

  auto page = server->get("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("cache-control"), "no-cache");
  EXPECT_NE(page.body.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_EQ(page.body.find("__VER__"), std::string::npos);
  EXPECT_EQ(page.body.find("__LANG__"), std::string::npos);
  const std::string stamp = stamp_of_site();
  // The stamp built into the map must match the one computed here from the files on disk, so a map
  // built from older files fails here.
  EXPECT_EQ(bundle::STAMP, stamp);
  for (const char* a : {"/style.css?v=", "/i18n.js?v=", "/app.js?v="})
    EXPECT_NE(page.body.find(a + stamp + "\""), std::string::npos) << a;
  std::string expect = slurp(SITE / "index.html");
  // The search starts anew after each replacement and ends because the stamp, made of hex digits,
  // cannot contain the placeholder itself.
  for (size_t p; (p = expect.find("__VER__")) != std::string::npos;) expect.replace(p, 7, stamp);
  // Replaces the first placeholder and no more; the full comparison then shows that nothing else
  // in the page was changed.
  expect.replace(expect.find("__LANG__"), 8, "en");
  EXPECT_EQ(page.body, expect);
}

TEST_F(PageMap, OnlyExactlyEnglishGivesEnglish) {
  // Falling back to vi is expected for other case, another language, an empty value and, in the
  // last round, no stored value.
  for (std::optional<std::string> stored : {std::optional<std::string>("EN"), std::optional<std::string>("fr"),
                                            std::optional<std::string>(""), std::optional<std::string>()}) {
    // Needed for that last round, where nothing is written and the row of the round before must
    // not remain.
    db::x("DELETE FROM settings WHERE key='lang'");
    if (stored) db::set_setting("lang", *stored);
    EXPECT_EQ(api::app_lang(), "vi");
    EXPECT_NE(server->get("/").body.find("<html lang=\"vi\">"), std::string::npos) << stored.value_or("<none>");
  }
}

TEST_F(PageMap, OtherLanguagesAreRefused) {
  db::set_setting("lang", "en");
  // The value is not trimmed or lower-cased before the comparison, so a stray space or capitals
  // are enough for a refusal.
  for (std::string bad : {"EN", "fr", "", " vi"}) {
    auto r = server->post("/api/lang", ojson({{"lang", bad}}).dump());
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, R"({"detail":"lang"})");
  }
  EXPECT_EQ(server->post("/api/lang", "{}").status, 422);
  EXPECT_EQ(db::get_setting("lang"), "en");
}

TEST_F(PageMap, FilesComeFromTheMapWithTheirTypes) {
  struct Case {
    std::string path, file, type;
  };
  for (const auto& c : std::vector<Case>{{"/index.html", "index.html", "text/html; charset=utf-8"},
                                         {"/style.css", "style.css", "text/css; charset=utf-8"},
                                         {"/app.js?v=1", "app.js", "application/javascript"},
                                         {"/logo.png", "logo.png", "image/png"},
                                         {"/logo.png?v=1", "logo.png", "image/png"}}) {
    auto r = server->get(c.path);
    ASSERT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, slurp(SITE / c.file)) << c.path;  // placeholders of index.html left as they are
    EXPECT_EQ(r.header("content-type"), c.type) << c.path;
    // Files may be kept for a day, 24 * 3600 seconds, because the page itself is sent with
    // no-cache and names them with the stamp: new contents get a new address.
    EXPECT_EQ(r.header("cache-control"), "max-age=86400") << c.path;
  }
}

TEST_F(PageMap, NamesOutsideTheMapAreNotFound) {
  // Names are matched exactly: /INDEX.HTML and /static/app.js are refused although /index.html and
  // /app.js are served.
  for (std::string p : {"/_x", "/_index.html", "/readme.txt", "/a/b", "/static/app.js", "/engine/page_helper.js",
                        "/page_helper.js", "/INDEX.HTML"}) {
    auto r = server->get(p);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.body, R"({"detail":"Not Found"})") << p;
  }
}

TEST(MimeFor, ByLowerCasedLastExtension) {
  // The text after the last dot decides, so a.js.map is not a script. Leading dots do not start an
  // extension, which leaves .png and ..png without one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"app.js", "application/javascript"},   {"A.JS", "application/javascript"},
      {"style.css", "text/css; charset=utf-8"}, {"x.min.css", "text/css; charset=utf-8"},
      {"index.html", "text/html; charset=utf-8"}, {"favicon.ico", "image/x-icon"},
      {"logo.png", "image/png"},              {"readme.txt", "application/octet-stream"},
      {".png", "application/octet-stream"},   {"..png", "application/octet-stream"},
      {"noext", "application/octet-stream"},  {"a.js.map", "application/octet-stream"},
  };
  for (auto& [name, type] : cases) EXPECT_EQ(api::mime_for(name), type) << name;
}
