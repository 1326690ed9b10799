// The native window run on the X display: one window with the application's title, the orderly
// end when it is closed or the process is told to stop, and the dialog hooks answered by the
// scripted dialogs of the test build.
#include <gtest/gtest.h>
#include <signal.h>

#include <utility>

#include <nlohmann/json.hpp>

#include "app_harness.h"

// Last: Xlib's macros (None, Success, Bool, ...) must not reach the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace zrtest;

namespace {

const std::string kTitle = "Tarvo Video Forvex";

// Width and height of the first picture in a window's icon property, or (0, 0) without one.
std::pair<long, long> window_icon_size(unsigned long id) {
  std::pair<long, long> out{0, 0};
  Display* d = XOpenDisplay(nullptr);
  if (!d) return out;
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, id, XInternAtom(d, "_NET_WM_ICON", False), 0, 2, False, XA_CARDINAL, &type, &format, &n,
                         &after, &data) == Success &&
      data && format == 32 && n == 2) {
    const auto* v = reinterpret_cast<const unsigned long*>(data);  // 32-bit items come as longs
    out = {static_cast<long>(v[0]), static_cast<long>(v[1])};
  }
  if (data) XFree(data);
  XCloseDisplay(d);
  return out;
}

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
  // The run folder holds no icon file: the window shows the product mark the program carries
  // (256 pixels square), and nothing is printed about a missing icon.
  EXPECT_EQ(window_icon_size(wins[0].id), std::make_pair(256L, 256L));

  // The user closes the window: the server is stopped and the process ends.
  ASSERT_TRUE(x11::close_window(wins[0].id));
  auto st = app.wait_exit(8s);
  ASSERT_TRUE(st.has_value()) << "still running 8 s after the window closed";
  EXPECT_EQ(*st, 0) << app.err();
  EXPECT_FALSE(port_open(app.port()));
  EXPECT_EQ(app.err().find("icon"), std::string::npos) << app.err();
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
