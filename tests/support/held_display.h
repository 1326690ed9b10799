// A second name for this process's X display whose connections are held, unanswered, until the
// test lets them go: a program pointed at it stops where it connects to the display (making its
// window) while the rest of it runs on. Everything after release() is passed through both ways.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zrtest::x11 {

class HeldDisplay {
 public:
  // Relays to $DISPLAY (a local display); throws when there is none or no name is free.
  HeldDisplay();
  ~HeldDisplay();
  HeldDisplay(const HeldDisplay&) = delete;
  HeldDisplay& operator=(const HeldDisplay&) = delete;

  // The program's DISPLAY and XAUTHORITY (the real display's cookie under the new name; empty
  // when the real display needs none).
  std::string display() const { return ":" + std::to_string(number_); }
  std::filesystem::path xauthority() const { return xauthority_; }

  // Connections made to it so far.
  std::size_t connections() const { return accepted_.load(); }
  // Lets every held connection, and every later one, through to the real display.
  void release();

 private:
  void accept_loop();
  void relay(int client);

  int number_ = -1;
  std::filesystem::path socket_path_;
  std::filesystem::path real_socket_;
  std::filesystem::path dir_;
  std::filesystem::path xauthority_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<bool> released_{false};
  std::atomic<std::size_t> accepted_{0};
  std::mutex mu_;
  std::vector<int> held_;
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

}  // namespace zrtest::x11
