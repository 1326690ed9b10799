// Plain loopback sockets for tests that talk to the program below HTTP: connections held idle,
// heads written by hand, and the descriptors the program has open.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace zrtest {

// A connected socket to 127.0.0.1:`port`, or -1.
inline int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::string host_line(int port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// How many descriptors the process has open.
inline std::size_t open_fds(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

// Connections opened and left idle, closed with the object.
class IdleConnections {
 public:
  IdleConnections() = default;
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;
  void open(int port, int n) {
    for (int i = 0; i < n; ++i) {
      int fd = connect_to(port);
      if (fd >= 0) fds_.push_back(fd);
    }
  }
  std::size_t size() const { return fds_.size(); }
  void close() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }
  ~IdleConnections() { close(); }

 private:
  std::vector<int> fds_;
};

}  // namespace zrtest
