// The page and the front-end files served from the folder on disk (no compiled map).
#include "test_routes_harness.h"
#include "zrstudio/api/page_routes.h"
#include "zrstudio/bundle.h"

using namespace routes_test;
using namespace zrstudio;

namespace {

const fs::path SITE = fs::path(ZR_TEST_SRC_DIR) / "tests/fixtures/static_site";

class PageDisk : public ::testing::Test {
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
  static Server* server;
};
Server* PageDisk::server = nullptr;

// file_clock may count from its own epoch, so the time is converted to the system clock and then
// rounded down to whole seconds, the unit of the page's version number.
long long mtime_secs(const fs::path& p) {
  auto t = std::chrono::file_clock::to_sys(fs::last_write_time(p));
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

}  // namespace

TEST_F(PageDisk, PageCarriesTheNewestModificationTimeOfItsVersionedFiles) {
  // With a compiled map the routes would not read the folder, and the checks below would test
  // something else.
  ASSERT_FALSE(bundle::available());
  // The version is the highest of the three times: 100, 250 and 180 would give v=250, also in the
  // address of app.js.
  long long newest = std::max({mtime_secs(SITE / "style.css"), mtime_secs(SITE / "app.js"), mtime_secs(SITE / "i18n.js")});
  db::set_setting("lang", "en");
  auto page = server->get("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("cache-control"), "no-cache");
  EXPECT_NE(page.body.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_EQ(page.body.find("__VER__"), std::string::npos);
  EXPECT_NE(page.body.find("/app.js?v=" + std::to_string(newest) + "\""), std::string::npos);
}

TEST_F(PageDisk, FolderFilesWithValidators) {
  auto r = server->get("/style.css?v=123");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, slurp(SITE / "style.css"));
  // No cache time is sent for files on disk; the ETag and Last-Modified checked below let a client
  // ask whether its copy is still current.
  EXPECT_FALSE(r.header("cache-control").has_value());
  auto etag = r.header("etag");
  ASSERT_TRUE(etag.has_value());
  EXPECT_TRUE(r.header("last-modified").has_value());
  // The tag goes back exactly as received, quotes included, and without the query: both addresses
  // name the same file.
  auto again = server->get("/style.css", {"If-None-Match: " + *etag});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  EXPECT_EQ(server->get("/logo.png").body, slurp(SITE / "logo.png"));
}

TEST_F(PageDisk, MissingFilesAndOtherMethods) {
  for (std::string p : {"/_x", "/nope.js", "/../CMakeLists.txt"}) {
    auto r = server->get(p);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.body, R"({"detail":"Not Found"})") << p;
  }
  // The path exists for GET, so another method gets 405 and not 404.
  EXPECT_EQ(call("POST", server->url("/style.css"), "{}").status, 405);
  auto bad = server->post("/api/lang", R"({"lang":"EN"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"detail":"lang"})");
}
