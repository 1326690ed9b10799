// The start road's own pieces: its texts, the single-instance test over the port, the page address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "zrstudio/app_main.h"

using namespace zrstudio::app_main;
using namespace std::chrono_literals;

namespace {

// A listening loopback socket on a port chosen by the system.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Listener() { close(); }
};

}  // namespace

TEST(AppMainTexts, ExactWording) {
  EXPECT_EQ(busy_server_line(5680), "Cổng 5680 đang bận — có thể app đã mở rồi.");
  EXPECT_EQ(running_text(5680),
            "Tarvo Video Forvex đang chạy rồi (hoặc cổng 5680 đang bị chương trình khác dùng).");
  EXPECT_EQ(browser_reason_line("TARVO_FORCE_BROWSER"), "Mở giao diện bằng trình duyệt vì: TARVO_FORCE_BROWSER");
  EXPECT_EQ(std::string(REASON_WINDOW_FAILED) + "x", "cửa sổ app lỗi: x");
  EXPECT_EQ(page_url(5701), "http://127.0.0.1:5701/");
}

TEST(PortBusy, AnswersOnlyWhileSomethingListens) {
  Listener l;
  EXPECT_TRUE(port_busy(l.port));
  EXPECT_TRUE(port_busy(l.port));  // a fresh socket each time, nothing left open
  l.close();
  EXPECT_FALSE(port_busy(l.port));
}

TEST(PortBusy, WaitEndsAtTheFirstAnswerOrWhenToldToGiveUp) {
  PORT_POLL = 10ms;
  Listener probe;
  int port = probe.port;
  probe.close();
  EXPECT_FALSE(wait_for_port(port, 5));

  // The port starts answering part-way through the wait.
  std::unique_ptr<Listener> late;
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    late = std::make_unique<Listener>();
  });
  t.join();
  EXPECT_TRUE(wait_for_port(late->port, 100));

  int asked = 0;
  EXPECT_FALSE(wait_for_port(port, 1000, [&] { return ++asked == 3; }));
  EXPECT_EQ(asked, 3);
  PORT_POLL = 100ms;
}
