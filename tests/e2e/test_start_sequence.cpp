// Starting the program in a folder of its own: a bad port setting, a fresh server-only start,
// the orderly end on SIGTERM/SIGINT, and the dialog routes of a run without a window.
#include <gtest/gtest.h>
#include <signal.h>

#include "app_harness.h"

using namespace zrtest;

namespace {

void expect_data_folders(const AppHarness& app) {
  for (const char* d : {"data", "data/chrome", "data/refs", "data/characters", "data/thumbs"})
    EXPECT_TRUE(fs::is_directory(app.dir() / d)) << d;
}

}  // namespace

TEST(StartSequence, BadPortSettingEndsTheStartWithTheErrorAfterMakingTheFolders) {
  for (const char* bad : {"abc", "70000", ""}) {
    AppHarness app;
    app.env["ZR_STUDIO_PORT"] = bad;
    app.env["DISPLAY"] = std::nullopt;
    app.start({"--server"});
    auto st = app.wait_exit(20s);
    ASSERT_TRUE(st.has_value()) << bad;
    EXPECT_NE(*st, 0) << bad;
    EXPECT_NE(app.err().find("ZR_STUDIO_PORT"), std::string::npos) << bad << ": " << app.err();
    expect_data_folders(app);
    EXPECT_FALSE(fs::exists(app.data() / "studio.db")) << bad;
  }
}

TEST(StartSequence, FreshServerStartCreatesTheStoreAndEndsInOrderOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    AppHarness app;
    app.env["DISPLAY"] = std::nullopt;
    app.start({"--server"});
    ASSERT_TRUE(app.wait_port()) << app.err();
    expect_data_folders(app);
    EXPECT_TRUE(fs::is_regular_file(app.data() / "studio.db"));
    EXPECT_EQ(http(app.port(), "GET", "/api/status").status, 200);

    app.signal(sig);
    auto st = app.wait_exit(8s);
    ASSERT_TRUE(st.has_value()) << "still running 8 s after signal " << sig;
    EXPECT_EQ(*st, 0) << app.err();
    EXPECT_FALSE(port_open(app.port()));
  }
}

TEST(StartSequence, ServerOnlyRunHasNoDialogs) {
  AppHarness app;
  app.env["DISPLAY"] = std::nullopt;
  app.start({"--server"});
  ASSERT_TRUE(app.wait_port()) << app.err();
  auto r = http(app.port(), "POST", "/api/settings/pick-output");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"detail":"Không mở được hộp thoại"})");
  EXPECT_EQ(app.stop(), 0);
}
