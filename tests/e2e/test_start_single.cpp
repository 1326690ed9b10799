// The local port as the single-instance lock: whoever answers there counts as the running
// instance, and a start that gives way touches neither its store nor its log file.
#include <gtest/gtest.h>

#include <thread>

#include "app_harness.h"

using namespace zrtest;

namespace {

// Ends in a newline because the tests compare or search the whole line, with the port spelled in
// decimal.
std::string running_line(int port) {
  return "Tarvo Video Forvex đang chạy rồi (hoặc cổng " + std::to_string(port) +
         " đang bị chương trình khác dùng).\n";
}

}  // namespace

TEST(SingleInstance, NormalStartGivesWayToAnotherProgramOnThePort) {
  AppHarness app;
  // The port has to be taken before app.start(), otherwise the start would find it free and run on
  // as the real instance.
  PortHolder holder(app.port());
  app.env["DISPLAY"] = std::nullopt;  // the message goes to standard output
  app.start();
  auto st = app.wait_exit(20s);
  // An empty result means no exit was seen in the 20 s allowed. Stopping here keeps *st from
  // reading an empty optional.
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0);
  EXPECT_EQ(app.out(), running_line(app.port()));
  EXPECT_FALSE(fs::exists(app.data() / "studio.db"));
}

TEST(SingleInstance, RefusedStartNeverRotatesTheRunningInstancesLog) {
  AppHarness app;
  // The running instance's log, over the rotation limit.
  fs::create_directories(app.data());
  std::string big(2000001, 'x');
  write_file(app.data() / "app.log", big);
  PortHolder holder(app.port());
  app.env["DISPLAY"] = std::nullopt;
  app.close_stdout = true;  // a start without standard output writes to the log file
  app.start();
  auto st = app.wait_exit(20s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0);
  EXPECT_FALSE(fs::exists(app.data() / "app.log.old"));
  std::string log = read_file(app.data() / "app.log");
  // Growth proves that the refused start wrote here, and it leaves a non-empty tail for the substr
  // below.
  ASSERT_GT(log.size(), big.size());
  EXPECT_EQ(log.compare(0, big.size(), big), 0) << "the running instance's lines must stay";
  std::string added = log.substr(big.size());
  // rfind with position 0 only tries the very start of the text, so 0 means the banner is the
  // first thing appended.
  EXPECT_EQ(added.rfind("\n===== ", 0), 0u) << "the refused start's lines follow its banner: " << added;
  EXPECT_NE(added.find(running_line(app.port())), std::string::npos) << added;
  // Sweeps the whole data directory, since a leftover could carry any suffix after this name.
  for (auto& e : fs::directory_iterator(app.data()))
    EXPECT_EQ(e.path().filename().string().find("app.log.start"), std::string::npos) << e.path();
  EXPECT_FALSE(fs::exists(app.data() / "studio.db"));
}

TEST(SingleInstance, ServerOnlyStartOnABusyPortPrintsOneLine) {
  AppHarness app;
  PortHolder holder(app.port());
  app.env["DISPLAY"] = std::nullopt;
  app.start({"--server"});
  auto st = app.wait_exit(20s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0);
  EXPECT_EQ(app.out(), "Cổng " + std::to_string(app.port()) + " đang bận — có thể app đã mở rồi.\n");
  EXPECT_FALSE(fs::exists(app.data() / "studio.db"));
}

TEST(SingleInstance, SecondStartWhileTheFirstRunsShowsTheMessage) {
  AppHarness first;
  first.env["DISPLAY"] = std::nullopt;
  first.start({"--server"});
  ASSERT_TRUE(first.wait_port()) << first.err();

  AppHarness second;
  // Must come before start(): both harnesses then name the same port, so the second start meets
  // the first's live server.
  second.set_port(first.port());
  second.env["DISPLAY"] = std::nullopt;
  second.start();
  auto st = second.wait_exit(20s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0);
  EXPECT_EQ(second.out(), running_line(first.port()));
  EXPECT_FALSE(fs::exists(second.data() / "studio.db"));
  // Giving way must not disturb the first instance: it still runs, still answers and still ends
  // with code 0.
  EXPECT_TRUE(first.running());
  EXPECT_EQ(http(first.port(), "GET", "/api/status").status, 200);
  EXPECT_EQ(first.stop(), 0);
}

TEST(SingleInstance, AfterUpdateStartsOnceTheOldInstanceLetsGo) {
  if (!x11::available()) GTEST_SKIP() << "needs a display for the window run";
  AppHarness app;
  auto holder = std::make_unique<PortHolder>(app.port());
  app.start({"--after-update"});
  // Gives the start time to exit if it were not waiting. The two checks that follow mean something
  // only while the port is held.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(app.running()) << "gave up while the port was still held";
  EXPECT_FALSE(fs::exists(app.data() / "studio.db"));
  // This is PortHolder's own release(), not unique_ptr's; the object itself lives until the test
  // ends.
  holder->release();
  ASSERT_TRUE(wait_port_state(app.port(), true, 30s));
  EXPECT_EQ(http(app.port(), "GET", "/api/status").status, 200);
  EXPECT_TRUE(fs::exists(app.data() / "studio.db"));
  EXPECT_EQ(app.out(), "");
  auto st = app.stop(8s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0);
}

TEST(SingleInstance, WithADisplayTheMessageIsABoxThatEndsTheStartWhenDismissed) {
  if (!x11::available()) GTEST_SKIP() << "no display";
  AppHarness app;
  PortHolder holder(app.port());
  app.start();
  auto boxes = x11::wait_windows("Tarvo Video Forvex", app.pid(), 30s);
  // Exactly one box is required, because boxes[0] is closed below.
  ASSERT_EQ(boxes.size(), 1u) << app.err();
  EXPECT_TRUE(app.running()) << "the start must wait for the user";
  EXPECT_EQ(app.out(), "");
  // Closing the box is what lets the process finish, so the checks that it is still waiting come
  // first.
  ASSERT_TRUE(x11::close_window(boxes[0].id));
  auto st = app.wait_exit(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0);
  EXPECT_FALSE(fs::exists(app.data() / "studio.db"));
}
