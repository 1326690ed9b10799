// The native window run on the X display: one window with the application's title, the orderly
// end when it is closed or the process is told to stop, and the dialog hooks answered by the
// scripted dialogs of the test build.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "app_harness.h"

using namespace zrtest;

namespace {

const std::string kTitle = "Tarvo Video Forvex";

class WindowRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x11::available()) GTEST_SKIP() << "no display";
  }
};

}  // namespace

TEST_F(WindowRun, ShowsOneWindowAndEndsWhenItIsClosed) {
  AppHarness app;
  app.start();
  ASSERT_TRUE(app.wait_port()) << app.err();
  auto wins = x11::wait_windows(kTitle, app.pid(), 30s);
  ASSERT_EQ(wins.size(), 1u) << app.err();
  EXPECT_TRUE(fs::is_regular_file(app.data() / "studio.db"));

  // The user closes the window: the server is stopped and the process ends.
  ASSERT_TRUE(x11::close_window(wins[0].id));
  auto st = app.wait_exit(8s);
  ASSERT_TRUE(st.has_value()) << "still running 8 s after the window closed";
  EXPECT_EQ(*st, 0) << app.err();
  EXPECT_FALSE(port_open(app.port()));
}

TEST_F(WindowRun, TerminationSignalClosesTheWindowInOrder) {
  AppHarness app;
  app.start();
  ASSERT_TRUE(app.wait_port()) << app.err();
  ASSERT_EQ(x11::wait_windows(kTitle, app.pid(), 30s).size(), 1u);
  app.signal(SIGTERM);
  auto st = app.wait_exit(8s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0) << app.err();
  EXPECT_TRUE(x11::windows_titled(kTitle, app.pid()).empty());
}

TEST_F(WindowRun, OutputFolderPickerAnswersWithTheChosenFolderOrNothing) {
  AppHarness app("tarvo-video-forvex-scripted");
  fs::path chosen = app.scratch() / "Kết quả";
  fs::create_directories(chosen);
  nlohmann::ordered_json script = {chosen.string(), nullptr};
  write_file(app.scratch() / "dialogs.json", script.dump());
  app.env["ZR_TEST_DIALOG_SCRIPT"] = (app.scratch() / "dialogs.json").string();
  app.env["ZR_TEST_DIALOG_JOURNAL"] = (app.scratch() / "journal.txt").string();
  app.start();
  ASSERT_TRUE(app.wait_port()) << app.err();
  // The hooks are installed once the window exists.
  ASSERT_EQ(x11::wait_windows(kTitle, app.pid(), 30s).size(), 1u);

  auto r1 = http(app.port(), "POST", "/api/settings/pick-output");
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(r1.body, nlohmann::ordered_json({{"ok", true}, {"path", chosen.string()}}).dump());
  auto r2 = http(app.port(), "POST", "/api/settings/pick-output");
  EXPECT_EQ(r2.status, 200);
  EXPECT_EQ(r2.body, R"({"ok":true,"path":""})");
  EXPECT_EQ(read_file(app.scratch() / "journal.txt"), "{\"kind\":\"folder\"}\n{\"kind\":\"folder\"}\n");
  EXPECT_EQ(app.stop(8s), 0);
}
