// The program itself, with its default settings (`--server`), answers the All Media routes.
#include <gtest/gtest.h>

#include "app_harness.h"
#include "test_routes_harness.h"

using routes_test::call;

TEST(AllMediaProgram, RoutesAnswerInTheRealProgram) {
  zrtest::AppHarness app;
  app.start({"--server"});
  ASSERT_TRUE(app.wait_port());
  auto r = call("GET", app.url("/api/am/accounts"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"accounts":[]})");
  r = call("GET", app.url("/api/am/sessions?account_id=ghost"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"detail":"Không có tài khoản này"})");
  r = call("POST", app.url("/api/am/session"), R"({"account_id":"ghost","session_id":"t","op":"archive"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"detail":"Thao tác không hợp lệ"})");
  r = call("POST", app.url("/api/am/send"), R"({"account_id":"ghost","text":"  "})");
  EXPECT_EQ(r.body, R"({"detail":"Chưa nhập nội dung"})");
  r = call("GET", app.url("/api/am/media?account_id=ghost&path=/a.mp4"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(call("POST", app.url("/api/am/save"), R"({"name":"x"})").status, 422);
  // The media cache folder is made at start-up in the data folder.
  EXPECT_TRUE(std::filesystem::is_directory(app.data() / "media_cache"));
  EXPECT_EQ(app.stop(), 0);
}
