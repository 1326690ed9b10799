#include "zrstudio/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>

#include "zrstudio/paths.h"

namespace zrstudio::logfile {

namespace fs = std::filesystem;

namespace {

// Level names in capitals ("WARNING"), which spdlog's own %l writes in lower case.
class UpperLevel final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view s;
    switch (msg.level) {
      case spdlog::level::trace: s = "TRACE"; break;
      case spdlog::level::debug: s = "DEBUG"; break;
      case spdlog::level::info: s = "INFO"; break;
      case spdlog::level::warn: s = "WARNING"; break;
      case spdlog::level::err: s = "ERROR"; break;
      case spdlog::level::critical: s = "CRITICAL"; break;
      default: s = "NOTSET"; break;
    }
    dest.append(s.data(), s.data() + s.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevel>(); }
};

class StreamSink;

struct State {
  std::mutex mu;
  std::shared_ptr<StreamSink> sink;
  std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  bool redirected = false;
  bool rotation_due = false;
  bool live_rotation = false;  // this start owns the file: keep it under its limit while running
  fs::path file;
  fs::path pending;  // this start's own file while a rotation waits for the single-instance test
};

State& st() {
  static State s;
  return s;
}

void write_all(int fd, const std::string& text);
void rotate_running();

// Writes each record whole to the process's standard error (the log file once redirected), then
// checks the file's size so a flood of records can never fill the disk.
class StreamSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::fflush(stdout);  // lines written before this record come first
    write_all(2, std::string(buf.data(), buf.size()));
    rotate_running();
  }
  void flush_() override {}
};

// The one destination of every technical log record: the process's standard error, which
// open() points at the log file. Records are written whole under the sink's lock.
std::shared_ptr<StreamSink> sink_locked(State& s) {
  if (!s.sink) {
    s.sink = std::make_shared<StreamSink>();
    auto f = std::make_unique<spdlog::pattern_formatter>();
    f->add_flag<UpperLevel>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %n %*: %v");
    s.sink->set_formatter(std::move(f));
    s.sink->set_level(spdlog::level::warn);
  }
  return s.sink;
}

std::shared_ptr<spdlog::logger> make_logger_locked(State& s, const std::string& name);

// spdlog's own default logger (spdlog::warn(...)) becomes ours too, named "zrstudio": same
// destination, same format, warning and above. Replaces whatever destination it had before.
void ensure_default_locked(State& s) {
  static bool done = false;
  if (done) return;
  done = true;
  spdlog::set_default_logger(make_logger_locked(s, "zrstudio"));
}

std::shared_ptr<spdlog::logger> logger_locked(State& s, const std::string& name) {
  ensure_default_locked(s);
  return make_logger_locked(s, name);
}

std::shared_ptr<spdlog::logger> make_logger_locked(State& s, const std::string& name) {
  auto it = s.loggers.find(name);
  if (it != s.loggers.end()) return it->second;
  auto l = std::make_shared<spdlog::logger>(name, sink_locked(s));
  l->set_level(spdlog::level::warn);
  l->flush_on(spdlog::level::warn);
  s.loggers.emplace(name, l);
  if (!spdlog::get(name)) {
    try {
      spdlog::register_logger(l);
    } catch (const spdlog::spdlog_ex&) {
      // Registered meanwhile by someone else under the same name; ours still works.
    }
  }
  return l;
}

bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

void write_all(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Opens `file` for appending; the descriptor is kept above the standard ones so that pointing
// 1 and 2 at it never closes it by accident.
int open_append(const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "không mở được " + file.string());
  if (fd <= 2) {
    int hi = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int e = errno;
    ::close(fd);
    if (hi < 0) throw std::system_error(e, std::generic_category(), "không mở được " + file.string());
    fd = hi;
  }
  return fd;
}

// Standard output and standard error both become `fd` (same open file, so writes keep their order).
void point_streams_at(int fd) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  ::close(fd);
  // Every completed line reaches the file at once. glibc ignores a mode change without a buffer
  // once the stream has been used, so hand it one that lives as long as the process.
  static char line_buf[BUFSIZ];
  std::setvbuf(stdout, line_buf, _IOLBF, sizeof line_buf);
}

// The file a start writes to while its rotation waits: its own, so that neither its banner nor
// its first lines end up in the file about to become the ".old" one.
fs::path pending_file(const fs::path& file) {
  fs::path p = file;
  p += ".start-" + std::to_string(::getpid());
  return p;
}

// Appends the pending file to the main one and writes there from now on (a start that gives way
// to a running instance, or that ends before its single-instance test). Lock held.
void give_way_locked(State& s) {
  if (s.pending.empty()) return;
  std::fflush(stdout);
  std::fflush(stderr);
  fs::path pending = std::move(s.pending);
  s.pending.clear();
  int fd = -1;
  try {
    fd = open_append(s.file);
  } catch (const std::exception&) {
    return;  // keep writing to the pending file rather than lose the lines
  }
  int in = ::open(pending.c_str(), O_RDONLY | O_CLOEXEC);
  if (in >= 0) {
    char buf[8192];
    ssize_t n;
    while ((n = ::read(in, buf, sizeof buf)) > 0) write_all(fd, std::string(buf, static_cast<size_t>(n)));
    ::close(in);
  }
  point_streams_at(fd);
  std::error_code ec;
  fs::remove(pending, ec);
}

void give_way_at_exit() {
  auto& s = st();
  std::lock_guard lk(s.mu);
  give_way_locked(s);
}

// Moves the file aside once it passed its limit while this start runs. Called after each record.
void rotate_running() {
  auto& s = st();
  std::lock_guard lk(s.mu);
  if (!s.redirected || !s.live_rotation) return;
  struct stat sb {};
  if (::fstat(2, &sb) != 0 || static_cast<std::uintmax_t>(sb.st_size) <= ROTATE_LIMIT) return;
  fs::path old = s.file;
  old += OLD_SUFFIX;
  std::error_code ec;
  fs::rename(s.file, old, ec);
  if (ec) return;  // refused: appending goes on, tried again at the next record
  try {
    point_streams_at(open_append(s.file));
  } catch (const std::exception&) {
    // Still writing to the moved file; the next record tries again.
  }
}

}  // namespace

fs::path LOG_FILE() { return paths::DATA() / LOG_NAME; }

bool should_redirect() { return paths::FROZEN || !fd_open(1) || !fd_open(2); }

std::string banner() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string("\n===== ") + buf + " mở app =====\n";
}

bool open() { return open(LOG_FILE()); }

bool open(const fs::path& file) {
  auto& s = st();
  std::lock_guard lk(s.mu);
  ensure_default_locked(s);
  if (!should_redirect()) return false;
  fs::create_directories(file.parent_path());  // throws: the start ends here
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  // Decided on the size found now, before this start writes anything; carried out by rotate_now().
  s.rotation_due = !ec && size > ROTATE_LIMIT;
  s.file = file;
  int fd = -1;
  if (s.rotation_due) {
    // Written aside until the start may rotate; a start that ends first (refused by the
    // single-instance test, or failing early) appends it to the file at exit.
    s.pending = pending_file(file);
    fd = ::open(s.pending.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0 && fd <= 2) {
      int hi = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      ::close(fd);
      fd = hi;
    }
    static bool hooked = false;
    if (fd >= 0 && !hooked) {
      hooked = true;
      std::atexit(give_way_at_exit);
    }
    if (fd < 0) s.pending.clear();
  }
  if (fd < 0) {
    s.rotation_due = false;
    fd = open_append(file);
  }
  write_all(fd, banner());
  point_streams_at(fd);
  s.redirected = true;
  return true;
}

bool rotate_now() {
  auto& s = st();
  std::lock_guard lk(s.mu);
  if (!s.redirected) return false;
  s.live_rotation = true;
  if (!s.rotation_due) return false;
  s.rotation_due = false;
  std::fflush(stdout);
  std::fflush(stderr);
  fs::path old = s.file;
  old += OLD_SUFFIX;
  std::error_code ec;
  fs::rename(s.file, old, ec);  // replaces an older ".old"
  if (!ec) {
    // This start's file, banner and first lines included, becomes the log; the streams already
    // write to it.
    fs::rename(s.pending, s.file, ec);
    if (!ec) {
      s.pending.clear();
      return true;
    }
  }
  // Refused (in use, no permission): keep appending to the large file, this start's lines after it.
  give_way_locked(s);
  return false;
}

void give_way() {
  auto& s = st();
  std::lock_guard lk(s.mu);
  s.rotation_due = false;
  give_way_locked(s);
}

std::shared_ptr<spdlog::logger> logger(const std::string& name) {
  auto& s = st();
  std::lock_guard lk(s.mu);
  return logger_locked(s, name);
}

}  // namespace zrstudio::logfile
