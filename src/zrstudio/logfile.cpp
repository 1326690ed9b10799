#include "zrstudio/logfile.h"

#include <fcntl.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

struct State {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::stderr_sink_mt> sink;
  std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  bool redirected = false;
  bool rotation_due = false;
  fs::path file;
};

State& st() {
  static State s;
  return s;
}

// The one destination of every technical log record: the process's standard error, which
// open() points at the log file. Records are written whole under the sink's lock.
std::shared_ptr<spdlog::sinks::stderr_sink_mt> sink_locked(State& s) {
  if (!s.sink) {
    s.sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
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
  int fd = open_append(file);
  if (!s.rotation_due) write_all(fd, banner());
  point_streams_at(fd);
  s.file = file;
  s.redirected = true;
  return true;
}

bool rotate_now() {
  auto& s = st();
  std::lock_guard lk(s.mu);
  if (!s.redirected || !s.rotation_due) return false;
  s.rotation_due = false;
  fs::path old = s.file;
  old += OLD_SUFFIX;
  std::error_code ec;
  fs::rename(s.file, old, ec);  // replaces an older ".old"
  if (ec) {
    // Refused (in use, no permission): keep appending to the large file.
    write_all(1, banner());
    return false;
  }
  int fd = -1;
  try {
    fd = open_append(s.file);
  } catch (const std::exception&) {
    write_all(1, banner());  // still the renamed file; better than losing the output
    return false;
  }
  write_all(fd, banner());
  point_streams_at(fd);
  return true;
}

std::shared_ptr<spdlog::logger> logger(const std::string& name) {
  auto& s = st();
  std::lock_guard lk(s.mu);
  return logger_locked(s, name);
}

}  // namespace zrstudio::logfile
