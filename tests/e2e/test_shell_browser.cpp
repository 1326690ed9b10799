// The browser application window: forced with TARVO_FORCE_BROWSER, or taken when no native
// window can be made; Chromium (behind the test shim) on the local page with its own profile,
// watched over its DevTools endpoint; and the last-resort message when there is no browser either.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

#include "app_harness.h"
#include "zrstudio/platform/browser_window.h"

using namespace zrtest;
namespace platform = zrstudio::platform;

namespace {

std::string shim_path() {
  const char* p = std::getenv("PATH");
  return chrome_shim_dir().string() + ":" + (p ? p : "/usr/bin:/bin");
}

// The fallback's browser (its main process carries the profile switch), once its endpoint answers.
struct AppBrowser {
  fs::path port_file;
  int cdp = 0;
  std::vector<pid_t> pids;
};

std::optional<AppBrowser> wait_browser(const AppHarness& app, std::chrono::milliseconds timeout) {
  AppBrowser b;
  b.port_file = app.data() / "appwindow" / "DevToolsActivePort";
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    auto p = platform::cdp_port(b.port_file);
    if (p && platform::answered(platform::alive(*p))) {
      b.cdp = *p;
      b.pids = pids_with_arg("--user-data-dir=" + (app.data() / "appwindow").string());
      return b;
    }
    std::this_thread::sleep_for(200ms);
  }
  return std::nullopt;
}

std::string no_browser_message(const AppHarness& app) {
  return "Không mở được cửa sổ app và không tìm thấy Edge/Chrome.\n\nCài \"Microsoft Edge WebView2 "
         "Runtime\" tại https://go.microsoft.com/fwlink/p/?LinkId=2124703 rồi mở lại app.\n\nNhật ký: " +
         (app.data() / "app.log").string() + "\n";
}

}  // namespace

TEST(BrowserWindowRun, ForcedOpensTheAppWindowAndEndsWhenTheBrowserGoes) {
  AppHarness app;
  app.env["TARVO_FORCE_BROWSER"] = "1";
  app.env["PATH"] = shim_path();
  app.start();
  ASSERT_TRUE(app.wait_port()) << app.err();
  auto b = wait_browser(app, 60s);
  ASSERT_TRUE(b.has_value()) << app.err();
  EXPECT_NE(app.err().find("Mở giao diện bằng trình duyệt vì: TARVO_FORCE_BROWSER\n"), std::string::npos)
      << app.err();
  // Launched on the root page with its own profile under data/appwindow.
  auto with_app = pids_with_arg("--app=http://127.0.0.1:" + std::to_string(app.port()) + "/");
  EXPECT_FALSE(with_app.empty());
  EXPECT_FALSE(b->pids.empty());
  EXPECT_TRUE(fs::is_directory(app.data() / "appwindow"));
  EXPECT_TRUE(fs::is_regular_file(app.data() / "studio.db"));

  // The window goes (the user closes it, or the browser dies): the program notices within three
  // missed checks, stops its server and ends.
  // Processes the browser starts meanwhile carry the same profile switch; end them all.
  const std::string profile = "--user-data-dir=" + (app.data() / "appwindow").string();
  eventually(
      [&] {
        kill_pids(pids_with_arg(profile));
        return pids_with_arg(profile).empty();
      },
      2s, 100ms);
  EXPECT_TRUE(pids_with_arg(profile).empty());
  auto st = app.wait_exit(45s);
  ASSERT_TRUE(st.has_value()) << "still running after the browser went\n" << app.err();
  EXPECT_EQ(*st, 0) << app.err();
  EXPECT_FALSE(port_open(app.port()));
}

TEST(BrowserWindowRun, CloseCommandEndsTheBrowserAndTheProgram) {
  AppHarness app;
  app.env["TARVO_FORCE_BROWSER"] = "1";
  app.env["PATH"] = shim_path();
  app.start();
  ASSERT_TRUE(app.wait_port()) << app.err();
  auto b = wait_browser(app, 60s);
  ASSERT_TRUE(b.has_value()) << app.err();
  // What the quit hook of a browser-window run does.
  platform::close_browser_window(b->port_file);
  auto st = app.wait_exit(20s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0) << app.err();
  EXPECT_FALSE(platform::answered(platform::alive(b->cdp)));
}

TEST(BrowserWindowRun, WithoutADisplayTheBrowserTakesOverAndSigtermEndsBoth) {
  AppHarness app;
  app.env["DISPLAY"] = std::nullopt;
  app.env["WAYLAND_DISPLAY"] = std::nullopt;
  app.env["PATH"] = shim_path();
  app.start();
  ASSERT_TRUE(app.wait_port()) << app.err();
  auto b = wait_browser(app, 60s);
  ASSERT_TRUE(b.has_value()) << app.err();
  EXPECT_NE(app.err().find("Mở giao diện bằng trình duyệt vì: cửa sổ app lỗi: "), std::string::npos)
      << app.err();
  app.signal(SIGTERM);
  auto st = app.wait_exit(15s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0) << app.err();
  EXPECT_FALSE(port_open(app.port()));
  // The close command is sent before the program ends; the browser needs a moment to obey it.
  EXPECT_TRUE(eventually([&] { return !platform::answered(platform::alive(b->cdp)); }, 10s, 100ms))
      << "the browser still answers";
}

TEST(BrowserWindowRun, NeitherWindowNorBrowserShowsTheMessageAndFreesThePort) {
  for (bool forced : {false, true}) {
    AppHarness app("tarvo-video-forvex-scripted");
    fs::create_directories(app.scratch() / "nothing");
    app.env["ZR_TEST_BROWSER_PATH"] = (app.scratch() / "nothing").string();
    app.env["DISPLAY"] = std::nullopt;
    app.env["WAYLAND_DISPLAY"] = std::nullopt;
    if (forced) app.env["TARVO_FORCE_BROWSER"] = "1";
    app.start();
    auto st = app.wait_exit(30s);
    ASSERT_TRUE(st.has_value()) << forced;
    EXPECT_NE(*st, 0) << forced;
    EXPECT_EQ(app.out(), no_browser_message(app)) << forced;
    EXPECT_FALSE(port_open(app.port())) << forced;
    EXPECT_FALSE(fs::exists(app.data() / "appwindow")) << forced;
  }
}
