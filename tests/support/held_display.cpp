/*
 * Stands a second X display socket in front of the real one. The constructor claims a free display
 * number, copies the real display's authority entries under that number and starts the accepting
 * thread. That thread parks accepted connections in held_ until release() has run; later ones go
 * straight to relay(), which connects to the real socket and gives the pair a thread running
 * pump(). mu_ guards held_, relays_ and the switch to released, and one byte written to stop_pipe_
 * and left unread there ends the acceptor and the pumps at destruction.
 */
#include "held_display.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace zrtest::x11 {

namespace {

const fs::path SOCKET_DIR = "/tmp/.X11-unix";

// The display number of a local display name (":99", ":99.0", "unix:99"), or -1.
int display_number(const std::string& name) {
  auto colon = name.rfind(':');
  if (colon == std::string::npos) return -1;
  const std::string host = name.substr(0, colon);
  if (!host.empty() && host != "unix") return -1;
  char* end = nullptr;
  // strtol stops at the dot, so ":99.0" gives 99 and the screen part is dropped. A name such as
  // "box:0" was already refused above, because only a socket under SOCKET_DIR can be relayed to.
  long n = std::strtol(name.c_str() + colon + 1, &end, 10);
  if (end == name.c_str() + colon + 1 || n < 0) return -1;
  return static_cast<int>(n);
}

int unix_socket(const fs::path& path, bool listen_on) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  // bind() fails when the path already exists, which is what lets the constructor treat a failure
  // as "number taken" and move on.
  int rc = listen_on ? ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a))
                     : ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  if (rc == 0 && listen_on) rc = ::listen(fd, 16);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Big-endian 16-bit length and bytes, as the authority file keeps its fields.
bool read_field(std::istream& in, std::string& out) {
  unsigned char len[2];
  if (!in.read(reinterpret_cast<char*>(len), 2)) return false;
  // Bytes 01 02 give 1 << 8 | 2 = 258. A zero length is valid and leaves an empty field.
  out.assign(static_cast<std::size_t>(len[0] << 8 | len[1]), '\0');
  return static_cast<bool>(in.read(out.data(), static_cast<std::streamsize>(out.size())));
}

void write_field(std::ostream& out, const std::string& s) {
  const char len[2] = {static_cast<char>(s.size() >> 8 & 0xff), static_cast<char>(s.size() & 0xff)};
  out.write(len, 2);
  out.write(s.data(), static_cast<std::streamsize>(s.size()));
}

// Copies the entries of display `from` in the authority file `in` to `out` under number `to`.
bool copy_authority(const fs::path& in_path, int from, int to, const fs::path& out_path) {
  std::ifstream in(in_path, std::ios::binary);
  if (!in) return false;
  std::ostringstream out;
  bool any = false;
  for (;;) {
    unsigned char family[2];
    // The end of the file and an entry cut short both end the loop; the entries copied before that
    // are kept.
    if (!in.read(reinterpret_cast<char*>(family), 2)) break;
    std::string address, number, name, data;
    if (!read_field(in, address) || !read_field(in, number) || !read_field(in, name) || !read_field(in, data)) break;
    if (number != std::to_string(from)) continue;
    out.write(reinterpret_cast<const char*>(family), 2);
    write_field(out, address);
    write_field(out, std::to_string(to));
    write_field(out, name);
    write_field(out, data);
    any = true;
  }
  // With no matching entry no file is written, and the constructor leaves xauthority_ empty.
  if (!any) return false;
  std::ofstream(out_path, std::ios::binary) << out.str();
  return true;
}

// Copies both ways until either side closes or `stop` becomes readable.
void pump(int a, int b, int stop) {
  char buf[65536];
  for (;;) {
    pollfd p[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[2].revents) return;
    for (int i = 0; i < 2; ++i) {
      // A hang-up or error without POLLIN gets past this test too; the read() below then returns 0
      // or -1 and ends the pump.
      if (!p[i].revents) continue;
      const int from = i == 0 ? a : b, to = i == 0 ? b : a;
      ssize_t n = ::read(from, buf, sizeof(buf));
      if (n <= 0) return;
      // write() may take only part of the data: if it takes 60 of 100 bytes, the next turn sends
      // the remaining 40 from offset 60.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(to, buf + off, static_cast<std::size_t>(n - off));
        if (w <= 0) return;
        off += w;
      }
    }
  }
}

}  // namespace

HeldDisplay::HeldDisplay() {
  const char* env = std::getenv("DISPLAY");
  const int real = env ? display_number(env) : -1;
  if (real < 0) throw std::runtime_error("no local X display to relay");
  real_socket_ = SOCKET_DIR / ("X" + std::to_string(real));
  for (int n = 500; n < 1000 && listen_fd_ < 0; ++n) {
    const fs::path path = SOCKET_DIR / ("X" + std::to_string(n));
    std::error_code ec;
    if (fs::exists(path, ec) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock", ec)) continue;
    // Another process may claim the number after the check above; the bind then fails, listen_fd_
    // stays -1 and the loop tries the next one.
    listen_fd_ = unix_socket(path, true);
    if (listen_fd_ >= 0) {
      number_ = n;
      socket_path_ = path;
    }
  }
  if (listen_fd_ < 0) throw std::runtime_error("no free display name for the held display");
  std::string tmpl = (fs::temp_directory_path() / "zr-held-display-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  const char* auth = std::getenv("XAUTHORITY");
  const char* home = std::getenv("HOME");
  const fs::path auth_in = auth && *auth ? fs::path(auth) : fs::path(home ? home : "/") / ".Xauthority";
  if (copy_authority(auth_in, real, number_, dir_ / "Xauthority")) xauthority_ = dir_ / "Xauthority";
  // The pipe has to exist before the thread starts, since accept_loop() polls its read end at
  // once.
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  acceptor_ = std::thread([this] { accept_loop(); });
}

HeldDisplay::~HeldDisplay() {
  if (stop_pipe_[1] >= 0) {
    char c = 0;
    (void)!::write(stop_pipe_[1], &c, 1);
  }
  // Joining the acceptor first means it can add nothing more to held_ or relays_ when they are
  // emptied below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> relays;
  {
    std::lock_guard lk(mu_);
    relays.swap(relays_);
    for (int fd : held_) ::close(fd);
    held_.clear();
  }
  for (auto& t : relays) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  // The pipe is closed only after every join, because the relay threads poll its read end until
  // they finish.
  for (int fd : stop_pipe_)
    if (fd >= 0) ::close(fd);
  std::error_code ec;
  fs::remove(socket_path_, ec);
  fs::remove_all(dir_, ec);
}

void HeldDisplay::release() {
  std::vector<int> held;
  {
    // Setting the flag and taking the descriptors under one lock leaves no gap: accept_loop()
    // either stored its connection before this, and it is swapped out here, or sees released_ and
    // relays it itself. relay() locks mu_ too, so it is called after the lock is dropped.
    std::lock_guard lk(mu_);
    released_ = true;
    held.swap(held_);
  }
  for (int fd : held) relay(fd);
}

// Takes ownership of client: it is closed here when the real display cannot be reached, otherwise
// by the relay thread once pump() returns.
void HeldDisplay::relay(int client) {
  int server = unix_socket(real_socket_, false);
  if (server < 0) {
    ::close(client);
    return;
  }
  std::lock_guard lk(mu_);
  relays_.emplace_back([client, server, stop = stop_pipe_[0]] {
    pump(client, server, stop);
    ::close(client);
    ::close(server);
  });
}

void HeldDisplay::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (!p[0].revents) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    bool pass;
    {
      std::lock_guard lk(mu_);
      pass = released_;
      if (!pass) held_.push_back(fd);
    }
    if (pass) relay(fd);
  }
}

}  // namespace zrtest::x11
