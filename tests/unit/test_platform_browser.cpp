// The browser-window lookup and its DevTools port file, on real files in a scratch folder.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <cstdlib>
#include <fstream>

#include "zrstudio/platform/browser_window.h"

namespace fs = std::filesystem;
using namespace zrstudio::platform;

namespace {

struct Scratch {
  fs::path dir;
  Scratch() {
    // mkdtemp writes the final name into this buffer, so it has to be writable.
    std::string t = (fs::temp_directory_path() / "zr-brw-XXXXXX").string();
    dir = ::mkdtemp(t.data());
  }
  ~Scratch() {
    // With an error code remove_all reports a failure without throwing; an exception leaving a
    // destructor would end the program.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Creates missing parent folders and replaces the text of an existing file, which lets a loop
  // reuse one name for many contents.
  fs::path file(const std::string& rel, const std::string& text = "", bool exec = false) {
    fs::path p = dir / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    // A new file has no execute permission, so a file counts as a program in these tests only when
    // it is set here.
    if (exec) fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
    return p;
  }
};

}  // namespace

TEST(BrowserLookup, SearchPathOrderThenNamesThenInstallLocations) {
  Scratch s;
  s.file("a/google-chrome", "#!/bin/sh\n", true);
  s.file("b/chromium", "#!/bin/sh\n", true);
  s.file("c/chrome", "not executable");   // a plain file is no program
  fs::create_directories(s.dir / "d/chromium");  // nor is a folder
  auto installed = s.file("opt/chrome", "#!/bin/sh\n", true);

  BrowserLookup lk;
  // chromium is named before google-chrome, yet the first case expects google-chrome from folder
  // a: the folder order decides before the name order.
  lk.names = {"chromium", "google-chrome", "chrome"};
  // The first location does not exist, so the lookup has to go on to the second.
  lk.install_paths = {s.dir / "opt/missing", installed};

  struct Case {
    std::string path;
    std::optional<fs::path> want;
  } cases[] = {
      // The first folder on the search path that holds any of the names wins.
      {(s.dir / "a").string() + ":" + (s.dir / "b").string(), s.dir / "a/google-chrome"},
      {(s.dir / "b").string() + ":" + (s.dir / "a").string(), s.dir / "b/chromium"},
      // Non-programs are passed over.
      {(s.dir / "c").string() + ":" + (s.dir / "d").string() + ":" + (s.dir / "b").string(),
       s.dir / "b/chromium"},
      // Empty entries (the current folder for a shell) are never searched.
      {"::", installed},
      // Nothing on the search path: the install locations, in order.
      {(s.dir / "c").string(), installed},
  };
  for (const auto& c : cases) {
    lk.search_path = c.path;
    EXPECT_EQ(find_app_browser(lk), c.want) << c.path;
  }

  // With no program in the search path and no existing install location, the answer is empty.
  lk.search_path = (s.dir / "c").string();
  lk.install_paths = {s.dir / "opt/missing"};
  EXPECT_EQ(find_app_browser(lk), std::nullopt);
}

TEST(BrowserLookup, DefaultLookupUsesPathAndTheUsualNames) {
  auto lk = default_browser_lookup();
  const char* path = std::getenv("PATH");
  // An unset PATH becomes an empty search path.
  EXPECT_EQ(lk.search_path, path ? path : "");
  for (const char* n : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "chrome"})
    EXPECT_NE(std::find(lk.names.begin(), lk.names.end(), n), lk.names.end()) << n;
  EXPECT_FALSE(lk.install_paths.empty());
}

TEST(BrowserWindow, LaunchArgumentsInOrder) {
  // Debugging port 0 lets the browser choose a free port, which it writes to DevToolsActivePort in
  // its user data folder; 5712 appears only in the page address.
  std::vector<std::string> want = {
      "--app=http://127.0.0.1:5712/",
      "--user-data-dir=/x/data/appwindow",
      "--remote-debugging-port=0",
      "--remote-debugging-address=127.0.0.1",
      "--no-first-run",
      "--no-default-browser-check",
      "--start-maximized",
  };
  EXPECT_EQ(app_window_args(5712, "/x/data/appwindow"), want);
}

TEST(BrowserWindow, CloseCommandText) {
  EXPECT_EQ(browser_close_command(), R"({"id": 1, "method": "Browser.close"})");
}

TEST(BrowserWindow, PortFileFirstTokenIsThePort) {
  Scratch s;
  // Only the first token counts and it must be a whole number from 1 to 65535. In "abc\n123" the
  // second line is not tried, and "12x" is refused, not read as 12.
  struct Case {
    std::string text;
    std::optional<int> want;
  } cases[] = {
      {"41235\n/devtools/browser/abc\n", 41235},
      {"  9222 rest", 9222},
      {"65535", 65535},
      {"", std::nullopt},
      {"\n\n", std::nullopt},
      {"abc\n123", std::nullopt},
      {"12x\n", std::nullopt},
      {"-5\n", std::nullopt},
      {"0\n", std::nullopt},
      {"70000\n", std::nullopt},
      {"99999999999999999999\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file in the scratch folder.
    auto f = s.file("DevToolsActivePort", c.text);
    EXPECT_EQ(cdp_port(f), c.want) << "[" << c.text << "]";
  }
  EXPECT_EQ(cdp_port(s.dir / "missing"), std::nullopt);
  EXPECT_EQ(cdp_port(s.dir), std::nullopt);  // a folder, not a file
}

TEST(BrowserWindow, AnswerCountsOnlyWhenNotEmpty) {
  using J = nlohmann::ordered_json;
  // Besides a missing record, the empty JSON values count as no answer: null, {}, [], an empty
  // text, 0 and false.
  EXPECT_FALSE(answered(std::nullopt));
  EXPECT_FALSE(answered(J(nullptr)));
  EXPECT_FALSE(answered(J::object()));
  EXPECT_FALSE(answered(J::array()));
  EXPECT_FALSE(answered(J("")));
  EXPECT_FALSE(answered(J(0)));
  EXPECT_FALSE(answered(J(false)));
  EXPECT_TRUE(answered(J{{"Browser", "Chrome/1"}}));
  EXPECT_TRUE(answered(J("x")));
}

TEST(BrowserWindow, NothingAnswersOnAClosedPort) {
  // A port nobody listens on: no record, and closing does nothing (and does not throw).
  ALIVE_TIMEOUT = std::chrono::milliseconds(300);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays 0 from the initializer, so bind picks a free one, which is then read back. The
  // socket never listens and is closed before the checks.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The address holds the port in network byte order.
  int port = ntohs(a.sin_port);
  ::close(fd);
  EXPECT_EQ(alive(port), std::nullopt);
  Scratch s;
  auto f = s.file("DevToolsActivePort", std::to_string(port) + "\n/devtools/browser/x\n");
  // This file is well formed, so the port is read and only the connection fails; with the missing
  // file below there is no port to try.
  close_browser_window(f);
  close_browser_window(s.dir / "missing");
}
