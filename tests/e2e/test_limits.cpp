// The program under hostile load, tried from outside: more connections than descriptors, bodies
// far larger than any route needs, and repeated guard headers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app_harness.h"
#include "raw_connections.h"

using namespace zrtest;

namespace {

// Sends `head` (and `body`, which may be cut short) and returns the reply's status line code.
int roundtrip(int port, const std::string& head, const std::string& body = "") {
  int fd = connect_to(port);
  if (fd < 0) return 0;
  send_all(fd, head + body);
  std::string resp;
  char buf[4096];
  for (int i = 0; i < 300 && resp.find("\r\n") == std::string::npos; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    resp.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto sp = resp.find(' ');
  return sp == std::string::npos ? 0 : std::atoi(resp.c_str() + sp + 1);
}

// CPU time (user + system) the process used so far, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto rp = stat.rfind(')');
  if (rp == std::string::npos) return -1;
  std::istringstream in(stat.substr(rp + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Starts the program with `--server` and a descriptor limit of `nofile` (0: the usual one).
void start_server(AppHarness& app, rlim_t nofile = 0) {
  app.env["DISPLAY"] = std::nullopt;
  struct rlimit saved {};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  if (nofile) {
    struct rlimit low = saved;
    low.rlim_cur = nofile;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  app.start({"--server"});  // the child keeps the limit it was started with
  if (nofile) ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(app.wait_port()) << app.err();
}

}  // namespace

TEST(Limits, MoreIdleConnectionsThanDescriptorsLeaveTheProgramIdleAndAnswering) {
  AppHarness app;
  start_server(app, 256);
  ASSERT_EQ(http(app.port(), "GET", "/api/status").status, 200);
  const std::size_t log_before = app.err().size();
  const long cpu_before = cpu_ticks(app.pid());

  IdleConnections idle;
  idle.open(app.port(), 300);
  ASSERT_EQ(idle.size(), 300u);
  std::this_thread::sleep_for(2s);
  EXPECT_LT(open_fds(app.pid()), 256u);
  // Idle means idle: well under half a second of CPU over those two seconds.
  const long ticks_per_s = ::sysconf(_SC_CLK_TCK);
  EXPECT_LT(cpu_ticks(app.pid()) - cpu_before, ticks_per_s / 2);
  // The page still gets in while they are held: the oldest idle ones make room.
  EXPECT_EQ(http(app.port(), "GET", "/api/status", "", 10s).status, 200);
  std::string added = app.err().substr(log_before);
  EXPECT_LE(count_of(added, "\n"), 3u) << added;
  idle.close();
  EXPECT_EQ(http(app.port(), "GET", "/api/status").status, 200);
  EXPECT_EQ(app.stop(), 0);
}

TEST(Limits, RunningOutOfDescriptorsPausesAcceptingAndSaysSoOnce) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  // The sanitizers' own run-time checks need descriptors too: with none left they stop the
  // program at its next virtual call, whatever the program does. The suite runs this test from
  // its optimised build instead (cmake/parts/97-optimised.cmake).
  GTEST_SKIP() << "runs from the optimised build (optimised_limits)";
#endif
#endif
  AppHarness app;
  start_server(app);
  ASSERT_EQ(http(app.port(), "GET", "/api/status").status, 200);
  // Lowered after the start: the connection ceiling follows the limit of the moment, so the
  // program either meets its ceiling or runs out of descriptors while accepting; either way it
  // makes room by closing idle connections and says so once.
  struct rlimit low {};
  low.rlim_cur = low.rlim_max = open_fds(app.pid()) + 16;
  ASSERT_EQ(::prlimit(app.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  const std::size_t log_before = app.err().size();
  const long cpu_before = cpu_ticks(app.pid());

  IdleConnections idle;
  idle.open(app.port(), 100);
  std::this_thread::sleep_for(2s);
  const long ticks_per_s = ::sysconf(_SC_CLK_TCK);
  EXPECT_LT(cpu_ticks(app.pid()) - cpu_before, ticks_per_s / 2);
  std::string added = app.err().substr(log_before);
  EXPECT_EQ(count_of(added, "http accept failed") + count_of(added, "closing idle ones"), 1u)
      << added.substr(0, 2000);
  EXPECT_LE(count_of(added, "\n"), 3u) << added.substr(0, 2000);

  // Once the connections go, the program answers again.
  idle.close();
  EXPECT_EQ(http(app.port(), "GET", "/api/status", "", 20s).status, 200);
  EXPECT_EQ(app.stop(), 0);
}

TEST(Limits, OversizedBodiesAndNamesAreRefusedAndNothingIsStored) {
  AppHarness app;
  start_server(app);
  const int port = app.port();
  auto projects = [&] { return nlohmann::json::parse(http(port, "GET", "/api/projects").body)["projects"]; };
  const std::size_t before = projects().size();
  auto post_head = [&](const std::string& target, std::uint64_t length) {
    return "POST " + target + " HTTP/1.1\r\n" + host_line(port) +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  // A 100 MB name: refused from its announced length, before the body is read.
  EXPECT_EQ(roundtrip(port, post_head("/api/projects", 100'000'012), "{\"name\":\"" + std::string(65536, 'x')), 413);
  // A name of ten thousand characters fits in the body but not in a name.
  auto r = http(port, "POST", "/api/projects", nlohmann::json({{"name", std::string(10000, 'n')}}).dump());
  EXPECT_EQ(r.status, 422);
  auto issue = nlohmann::json::parse(r.body)["detail"][0];
  EXPECT_EQ(issue["type"], "string_too_long");
  EXPECT_EQ(issue["loc"], nlohmann::json({"body", "name"}));
  EXPECT_LT(r.body.size(), 2000u) << "the refused text is not echoed whole";
  // A name at the ceiling is still a name.
  EXPECT_EQ(http(port, "POST", "/api/projects", nlohmann::json({{"name", std::string(200, 'o')}}).dump()).status, 200);
  auto list = projects();
  ASSERT_EQ(list.size(), before + 1) << list.dump().substr(0, 500);
  EXPECT_EQ(list.back()["name"], std::string(200, 'o'));

  // Files still travel as Base64 well beyond the ordinary ceiling.
  std::string b64 = std::string(12 * 1024 * 1024, 'A');
  r = http(port, "POST", "/api/refs/upload", nlohmann::json({{"name", "big.png"}, {"data", b64}}).dump());
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(app.stop(), 0);
}

TEST(Limits, RepeatedGuardHeadersAreRefused) {
  AppHarness app;
  start_server(app);
  const int port = app.port();
  const std::string h = host_line(port);
  struct Case {
    std::string head;
    int status;
  } cases[] = {
      {"GET /api/status HTTP/1.1\r\n" + h + "\r\n", 200},
      {"GET /api/status HTTP/1.1\r\n" + h + h + "\r\n", 400},
      {"GET /api/status HTTP/1.1\r\n" + h + "Host: evil.example\r\n\r\n", 400},
      {"GET /api/status HTTP/1.1\r\n" + h + "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n\r\n", 400},
      {"POST /api/pause HTTP/1.1\r\n" + h + "Origin: http://127.0.0.1:" + std::to_string(port) +
           "\r\nOrigin: http://evil.example\r\nContent-Length: 0\r\n\r\n",
       400},
  };
  for (auto& c : cases) EXPECT_EQ(roundtrip(port, c.head), c.status) << c.head;
  EXPECT_EQ(app.stop(), 0);
}
