// The program opens its window module, its image module, libcurl and libarchive only when it
// first needs them: a --server run maps none of them until a picture is asked for or a call goes
// out, and a program copied without its modules still serves, refusing only what needs them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "app_harness.h"

using namespace zrtest;

namespace {

// A 4 x 2 RGB PNG.
const std::string TINY_PNG(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x04\x00\x00\x00\x02\x08\x02"
    "\x00\x00\x00\xf0\xca\xea\x34\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\x68\x70\x50\x80\x23\x06\x64\x0e"
    "\x00\x5e\x1a\x07\x01\xcd\x2c\x70\x35\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    73);

std::string maps_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool mapped(const std::string& maps, const std::string& lib) { return maps.find(lib) != std::string::npos; }

// Whether a library opened on first use is still unmapped at start. Sanitizer builds load the
// modules' libraries at start on purpose (LeakSanitizer cannot scan those that came in later),
// so there only the modules themselves are checked.
bool lazy(const std::string& maps, const std::string& lib) {
#ifdef ZR_LIBS_AT_START
  if (lib.rfind("lib", 0) == 0) return true;
#endif
  return !mapped(maps, lib);
}

std::string picture_url(const fs::path& png) { return "/api/local-image?w=240&path=" + png.string(); }

}  // namespace

TEST(AppModules, ServerRunLoadsTheImageLibraryAtTheFirstPictureAndNeverTheToolkit) {
  AppHarness app;
  const pid_t pid = app.start({"--server"});
  ASSERT_TRUE(app.wait_port()) << app.err();
  ASSERT_EQ(http(app.port(), "GET", "/api/status").status, 200);
  std::string maps = maps_of(pid);
  for (const char* lib : {"libgtk-3", "libwebkit2gtk", "libvips", "tarvo-window.so", "tarvo-images.so",
                          "libcurl", "libarchive"})
    EXPECT_TRUE(lazy(maps, lib)) << lib;

  const fs::path png = app.scratch() / "a.png";
  std::ofstream(png, std::ios::binary) << TINY_PNG;
  auto r = http(app.port(), "GET", picture_url(png));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.substr(0, 2), "\xFF\xD8");
  maps = maps_of(pid);
  EXPECT_TRUE(mapped(maps, "libvips")) << maps;
  EXPECT_TRUE(mapped(maps, (app.dir() / "tarvo-images.so").string())) << maps;
  EXPECT_TRUE(lazy(maps, "libgtk-3"));
  EXPECT_EQ(app.stop(), 0);
}

TEST(AppModules, LibcurlIsOpenedAtTheFirstOutgoingCall) {
  // A one-answer loopback server for the guides list.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(lfd, 4);
  std::string request;
  std::thread server([&] {
    int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    ssize_t n;
    while (request.find("\r\n\r\n") == std::string::npos && (n = ::recv(c, buf, sizeof buf, 0)) > 0)
      request.append(buf, static_cast<std::size_t>(n));
    const std::string body = R"({"guides": []})";
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  });

  AppHarness app;
  app.env["TARVO_GUIDES_URL"] = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/guides.json";
  const pid_t pid = app.start({"--server"});
  if (!app.wait_port()) {
    ::shutdown(lfd, SHUT_RDWR);
    server.join();
    ::close(lfd);
    FAIL() << app.err();
  }
  EXPECT_TRUE(lazy(maps_of(pid), "libcurl"));
  auto r = http(app.port(), "GET", "/api/guides");
  EXPECT_EQ(r.status, 200) << r.body;
  ::shutdown(lfd, SHUT_RDWR);
  server.join();
  ::close(lfd);
  // The call went out through libcurl and its answer was kept.
  EXPECT_NE(request.find("GET /guides.json HTTP/1.1"), std::string::npos) << request;
  EXPECT_NE(request.find("User-Agent: TarvoVideoForvex/"), std::string::npos) << request;
  EXPECT_EQ(zrtest::read_file(app.data() / "guides.json"), "{\"guides\": []}");
  EXPECT_TRUE(mapped(maps_of(pid), "libcurl"));
  EXPECT_EQ(app.stop(), 0);
}

TEST(AppModules, WithoutItsModulesTheServerServesAndAPictureIsAnErrorNotACrash) {
  AppHarness app("tarvo-video-forvex", false);
  app.start({"--server"});
  ASSERT_TRUE(app.wait_port()) << app.err();
  const fs::path png = app.scratch() / "a.png";
  std::ofstream(png, std::ios::binary) << TINY_PNG;
  for (int round = 0; round < 2; ++round) {
    auto r = http(app.port(), "GET", picture_url(png));
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_NE(r.body.find("tarvo-images.so"), std::string::npos) << r.body;
  }
  EXPECT_EQ(http(app.port(), "GET", "/api/status").status, 200);
  EXPECT_TRUE(app.running());
  EXPECT_EQ(app.stop(), 0);
}

TEST(AppModules, WithoutTheWindowModuleTheStartFallsBackAndTheMessageGoesToOutput) {
  AppHarness app("tarvo-video-forvex-scripted", false);
  fs::create_directories(app.scratch() / "nothing");
  app.env["ZR_TEST_BROWSER_PATH"] = (app.scratch() / "nothing").string();
  app.start();
  auto st = app.wait_exit(30s);
  ASSERT_TRUE(st.has_value());
  EXPECT_NE(*st, 0);
  EXPECT_NE(app.err().find("Không tạo được cửa sổ app: cannot open " + (app.dir() / "tarvo-window.so").string()),
            std::string::npos)
      << app.err();
  EXPECT_NE(app.err().find("Mở giao diện bằng trình duyệt vì: cửa sổ app lỗi: "), std::string::npos);
  EXPECT_EQ(app.out(),
            "Không mở được cửa sổ app và không tìm thấy Edge/Chrome.\n\nCài \"Microsoft Edge WebView2 "
            "Runtime\" tại https://go.microsoft.com/fwlink/p/?LinkId=2124703 rồi mở lại app.\n\nNhật ký: " +
                (app.data() / "app.log").string() + "\n");
  EXPECT_FALSE(port_open(app.port()));
}
