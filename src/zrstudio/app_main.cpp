#include "zrstudio/app_main.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "zrstudio/api/hooks.h"
#include "zrstudio/api/server.h"
#include "zrstudio/base/async.h"
#include "zrstudio/base/ffmpeg.h"
#include "zrstudio/base/http_client.h"
#include "zrstudio/base/process.h"
#include "zrstudio/bundle.h"
#include "zrstudio/db.h"
#include "zrstudio/logfile.h"
#include "zrstudio/paths.h"
#include "zrstudio/platform/message_box.h"
#include "zrstudio/platform/secret_store.h"
#include "zrstudio/platform/window.h"
#include "zrstudio/runner/worker.h"

namespace zrstudio::app_main {

// ---- Texts ----------------------------------------------------------------------------------

std::string busy_server_line(int port) {
  return "Cổng " + std::to_string(port) + " đang bận — có thể app đã mở rồi.";
}

std::string running_text(int port) {
  return std::string(paths::APP_NAME) + " đang chạy rồi (hoặc cổng " + std::to_string(port) +
         " đang bị chương trình khác dùng).";
}

std::string no_browser_text() {
  return std::string(
             "Không mở được cửa sổ app và không tìm thấy Edge/Chrome.\n\nCài \"Microsoft Edge "
             "WebView2 Runtime\" tại ") +
         WEBVIEW2_URL + " rồi mở lại app.\n\nNhật ký: " + logfile::LOG_FILE().string();
}

std::string browser_reason_line(const std::string& reason) {
  return "Mở giao diện bằng trình duyệt vì: " + reason;
}

std::string page_url(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

// ---- Port -----------------------------------------------------------------------------------

bool port_busy(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } while (rc != 0 && errno == EINTR);
  ::close(fd);
  return rc == 0;
}

bool port_busy() { return port_busy(paths::PORT()); }

bool wait_for_port(int port, int tries, const std::function<bool()>& give_up) {
  for (int i = 0; i < tries; ++i) {
    if (give_up && give_up()) return false;
    if (port_busy(port)) return true;
    std::this_thread::sleep_for(PORT_POLL);
  }
  return false;
}

namespace {

// ---- Termination signals ----------------------------------------------------------------------
// SIGTERM and SIGINT are turned into the orderly stop of whatever runs at that moment (the
// server, the window, the browser window). A handler only writes a byte into a pipe; a small
// thread reads it and acts. With nothing to stop yet, the process simply ends.

int g_sig_pipe[2] = {-1, -1};

extern "C" void on_term_signal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(g_sig_pipe[1], &b, 1);
  errno = saved;
}

class SignalRelay {
 public:
  static SignalRelay& get() {
    static SignalRelay r;  // its thread is joined by close(), at the latest when r goes
    return r;
  }
  void set(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    action_ = std::move(fn);
  }
  void clear() { set({}); }

  // The end of the run: a further signal changes nothing (nothing is started after this), and
  // the thread is joined.
  void close() {
    if (!th_.joinable()) return;
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    closing_ = true;
    unsigned char b = 0;
    [[maybe_unused]] auto n = ::write(g_sig_pipe[1], &b, 1);
    th_.join();
  }
  ~SignalRelay() { close(); }

 private:
  SignalRelay() {
    if (::pipe2(g_sig_pipe, O_CLOEXEC) != 0) return;
    th_ = std::thread([this] { loop(); });
    struct sigaction sa {};
    sa.sa_handler = on_term_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
  }
  void loop() {
    for (;;) {
      unsigned char b = 0;
      ssize_t n = ::read(g_sig_pipe[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || closing_) return;
      std::function<void()> fn;
      {
        std::lock_guard lk(mu_);
        fn = action_;
      }
      if (fn) {
        // Whatever the action throws is one line in the log; the relay goes on.
        async::run_guarded("the action of a termination signal", fn);
      } else {
        std::fflush(nullptr);
        process::kill_all_children();
        std::_Exit(128 + b);
      }
    }
  }
  std::mutex mu_;
  std::function<void()> action_;
  std::atomic<bool> closing_{false};
  std::thread th_;
};

// Ends the process at once (see below).
[[noreturn]] void exit_now(int code);

// How long a stop waits for the server thread: the sends to Muse under way may take their whole
// wait to be answered before the server closes.
std::chrono::milliseconds server_stop_wait() { return STOP_WAIT + worker::SEND_DRAIN_WAIT; }

// ---- The local server on a thread of its own ------------------------------------------------

class ServerThread {
 public:
  explicit ServerThread(int port) {
    th_ = std::thread([this, port] {
      std::string err;
      try {
        api::serve(static_cast<uint16_t>(port), stop_);
      } catch (const std::exception& e) {
        err = e.what();
        if (err.empty()) err = "lỗi không rõ";
      } catch (...) {
        err = "lỗi không rõ";
      }
      std::lock_guard lk(mu_);
      done_ = true;
      error_ = err;
      cv_.notify_all();
    });
  }
  // A server still running here (a start left by an exception) is stopped first; one that will
  // not stop within the wait ends the process, as stop_server() does.
  ~ServerThread() {
    if (!th_.joinable()) return;
    if (!finished() && !stop(server_stop_wait())) exit_now(0);
    if (th_.joinable()) th_.join();
  }
  bool finished() {
    std::lock_guard lk(mu_);
    return done_;
  }
  std::string error() {
    std::lock_guard lk(mu_);
    return error_;
  }
  // Asks the server to exit and waits at most `wait` for its thread; true when it ended.
  bool stop(std::chrono::milliseconds wait) {
    stop_.request();
    std::unique_lock lk(mu_);
    bool ok = cv_.wait_for(lk, wait, [&] { return done_; });
    lk.unlock();
    if (ok && th_.joinable()) th_.join();
    return ok;
  }

 private:
  std::thread th_;
  api::StopSignal stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::string error_;
};

// Starts the server thread and waits for the port. A server that ended while we waited could
// not start (port taken since the test, failed start-up hook): the start must not go on to show
// a page nobody serves, so that is reported and the caller ends the start.
struct ServerStart {
  std::unique_ptr<ServerThread> server;
  std::string failure;  // non-empty: the server could not start
};

ServerStart start_server(int port, const std::atomic<bool>* stop_asked = nullptr) {
  ServerStart s;
  s.server = std::make_unique<ServerThread>(port);
  bool up = wait_for_port(port, SERVER_WAIT_TRIES, [&] {
    return s.server->finished() || (stop_asked && stop_asked->load());
  });
  if (!up && s.server->finished()) {
    s.failure = s.server->error();
    if (s.failure.empty()) s.failure = "máy chủ dừng ngay khi khởi động";
  }
  return s;
}

std::string server_failed_text(int port, const std::string& why) {
  return "Không khởi động được máy chủ nội bộ của " + std::string(paths::APP_NAME) + " (cổng " +
         std::to_string(port) + "): " + why;
}

void report_server_failure(int port, const std::string& why) {
  std::string text = server_failed_text(port, why);
  std::cerr << text << std::endl;
  platform::message(text, paths::APP_NAME);
}

// Ends the process when the server thread would not stop within the wait: that thread must not
// keep the process alive, nor run into objects that the normal exit destroys.
[[noreturn]] void exit_now(int code) {
  std::fflush(nullptr);
  std::cout.flush();
  std::cerr.flush();
  process::kill_all_children();
  std::_Exit(code);
}

void stop_server(std::unique_ptr<ServerThread>& server) {
  if (!server) return;
  if (!server->stop(server_stop_wait())) exit_now(0);
  server.reset();
}

// The web view starts helper processes of its own, which would inherit every descriptor that is
// not marked close-on-exec, the server's listening socket included: a helper that outlives the
// program would then keep the port answering, and the next start would take it for a running
// instance. So before the window is made, every descriptor above the standard three is marked.
void mark_descriptors_close_on_exec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  std::error_code ec;
  std::vector<int> fds;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(e.path().filename().c_str());
    if (fd > 2) fds.push_back(fd);
  }
  for (int fd : fds) {
    int fl = ::fcntl(fd, F_GETFD);
    if (fl >= 0) ::fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
  }
}

void clear_dialog_hooks() {
  api::set_pick_folder({});
  api::set_pick_files({});
  api::set_pick_save({});
}

// ---- Browser-window run ---------------------------------------------------------------------

int run_in_browser_window(const std::string& reason, const Seams& seams) {
  std::cerr << browser_reason_line(reason) << std::endl;
  const int port = paths::PORT();
  auto lookup = seams.browsers ? *seams.browsers : platform::default_browser_lookup();
  auto exe = platform::find_app_browser(lookup);
  if (!exe) {
    platform::message(no_browser_text(), paths::APP_NAME);
    return 1;
  }

  std::unique_ptr<ServerThread> own;
  if (!port_busy(port)) {
    auto s = start_server(port);
    if (!s.failure.empty()) {
      report_server_failure(port, s.failure);
      stop_server(s.server);
      return 1;
    }
    own = std::move(s.server);
  }

  const fs::path udir = paths::DATA() / "appwindow";
  const fs::path port_file = udir / "DevToolsActivePort";
  {
    std::error_code ec;
    fs::remove(port_file, ec);  // only a file written by this launch counts
  }

  std::vector<std::string> argv{exe->string()};
  for (auto& a : platform::app_window_args(port, udir)) argv.push_back(std::move(a));
  try {
    process::Options o;
    o.out = process::Output::discard;
    o.err = process::Output::discard;
    process::spawn_detached(argv, o);
  } catch (const std::exception& e) {
    std::string text = "Không mở được trình duyệt " + exe->string() + ": " + e.what();
    std::cerr << text << std::endl;
    platform::message(text, paths::APP_NAME);
    stop_server(own);
    return 1;
  }

  api::set_quit_app([port_file] { platform::close_browser_window(port_file); });
  auto quitting = std::make_shared<std::atomic<bool>>(false);
  SignalRelay::get().set([port_file, quitting] {
    quitting->store(true);
    platform::close_browser_window(port_file);
  });

  std::optional<int> p;
  for (int i = 0; i < CDP_WAIT_TRIES && !quitting->load(); ++i) {
    p = platform::cdp_port(port_file);
    if (p && platform::answered(platform::alive(*p))) break;
    std::this_thread::sleep_for(CDP_WAIT_STEP);
  }
  if (p && !quitting->load()) {
    int misses = 0;
    while (misses < WATCH_MISSES) {
      misses = platform::answered(platform::alive(*p)) ? 0 : misses + 1;
      std::this_thread::sleep_for(WATCH_STEP);
    }
  }

  // From here on the run only winds down; a further signal changes nothing.
  SignalRelay::get().set([] {});
  stop_server(own);
  return 0;
}

// ---- Runs -----------------------------------------------------------------------------------

bool has_arg(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] && flag == argv[i]) return true;
  return false;
}

int server_only(int port) {
  if (port_busy(port)) {
    logfile::give_way();
    std::cout << busy_server_line(port) << std::endl;
    return 0;
  }
  logfile::rotate_now();
  db::init();
  api::StopSignal stop;
  SignalRelay::get().set([&stop] { stop.request(); });
  // An installed update ends this run as closing the window ends a window run: the new copy,
  // started as a server too, waits for the port this run lets go of.
  api::set_quit_app([&stop] { stop.request(); });
  struct ForgetQuit {
    ~ForgetQuit() { api::set_quit_app({}); }
  } forget_quit;
  try {
    api::serve(static_cast<uint16_t>(port), stop);
  } catch (const std::exception& e) {
    SignalRelay::get().set([] {});
    std::cerr << server_failed_text(port, e.what()) << std::endl;
    return 1;
  }
  SignalRelay::get().set([] {});
  return 0;
}

int window_run(int port, const Seams& seams) {
  // Until the window exists a termination signal stops the server and ends the start, and a
  // close asked by the application (an update installed while the window was still being made)
  // is kept and carried out as soon as the window is there.
  std::atomic<bool> stop_asked{false};
  SignalRelay::get().set([&stop_asked] { stop_asked = true; });
  auto quit_asked = std::make_shared<std::atomic<bool>>(false);
  api::set_quit_app([quit_asked] { *quit_asked = true; });
  struct ForgetQuit {
    ~ForgetQuit() { api::set_quit_app({}); }
  } forget_quit;
  auto s = start_server(port, &stop_asked);
  if (!s.failure.empty()) {
    SignalRelay::get().set([] {});
    report_server_failure(port, s.failure);
    stop_server(s.server);
    return 1;
  }
  std::unique_ptr<ServerThread> server = std::move(s.server);
  if (stop_asked) {
    SignalRelay::get().set([] {});
    stop_server(server);
    return 0;
  }

  platform::Window* wp = nullptr;
  platform::WindowOptions opts;
  opts.title = paths::APP_NAME;
  opts.url = page_url(port);
  opts.icon = paths::ICON_ICO().string();
  // A run folder holds only the program and its modules: without the icon file the window shows
  // the product mark the page carries.
  try {
    opts.icon_image = bundle::get("static/icon.png").value_or("");
  } catch (const std::exception&) {
  }
  opts.on_shown = [&wp] {
    if (wp) wp->maximize();
  };
  std::unique_ptr<platform::Window> win;
  std::string window_error;
  mark_descriptors_close_on_exec();
  try {
    win = std::make_unique<platform::Window>(std::move(opts));
  } catch (const std::exception& e) {
    window_error = e.what();
  }
  if (!win) {
    std::cerr << "Không tạo được cửa sổ app: " << window_error << std::endl;
    clear_dialog_hooks();
    int rc = 0;
    if (!stop_asked && !*quit_asked) rc = run_in_browser_window(REASON_WINDOW_FAILED + window_error, seams);
    SignalRelay::get().set([] {});
    stop_server(server);
    return rc;
  }
  wp = win.get();

  std::shared_ptr<platform::Dialogs> dialogs = seams.dialogs;
  if (dialogs) {
    api::set_pick_folder([dialogs] { return dialogs->pick_folder(); });
    api::set_pick_files([dialogs](bool video) { return dialogs->pick_files(video); });
    api::set_pick_save([dialogs](const std::string& name) { return dialogs->pick_save(name); });
  } else {
    api::set_pick_folder([wp] { return wp->pick_folder(); });
    api::set_pick_files([wp](bool video) { return wp->pick_files(video); });
    api::set_pick_save([wp](const std::string& name) { return wp->pick_save(name); });
  }
  api::set_quit_app([wp] { wp->close(); });
  SignalRelay::get().set([wp] { wp->close(); });
  if (stop_asked || *quit_asked) wp->close();

  int rc = 0;
  try {
    win->run();
  } catch (const std::exception& e) {
    std::cerr << "Cửa sổ app lỗi: " << e.what() << std::endl;
    clear_dialog_hooks();
    rc = run_in_browser_window(REASON_WINDOW_FAILED + std::string(e.what()), seams);
  }
  // The window is gone: nothing may reach it any more. The dialogs already answer "no choice".
  clear_dialog_hooks();
  api::set_quit_app({});
  SignalRelay::get().set([] {});
  stop_server(server);
  win.reset();
  return rc;
}

int start(int argc, char** argv, const Seams& seams) {
  const int port = paths::PORT();
  if (has_arg(argc, argv, "--after-update")) {
    // The replaced instance is still closing; give it time to let go of the port.
    for (int i = 0; i < AFTER_UPDATE_TRIES && port_busy(port); ++i)
      std::this_thread::sleep_for(PORT_POLL);
  }
  if (has_arg(argc, argv, "--server")) {
    api::set_server_only(true);
    return server_only(port);
  }

  if (port_busy(port)) {
    logfile::give_way();
    if (!platform::focus_existing(paths::APP_NAME))
      platform::message(running_text(port), paths::APP_NAME);
    return 0;
  }

  // Only a start that owns the port may rotate the log and open the store: a refused start
  // must leave the running instance's file and rows alone.
  logfile::rotate_now();
  db::init();

  const char* forced = std::getenv("TARVO_FORCE_BROWSER");
  if (forced && std::string_view(forced) == "1") return run_in_browser_window(REASON_FORCED, seams);

  return window_run(port, seams);
}

}  // namespace

int run(int argc, char** argv, const Seams& seams) {
  ::signal(SIGPIPE, SIG_IGN);
  try {
    paths::get();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  // ffmpeg is looked for first in bin/ beside the program.
  ffmpeg::set_app_folders(paths::BASE().string(), paths::RES().string());
  try {
    logfile::open();
  } catch (const std::exception& e) {
    std::cerr << "Không mở được nhật ký " << logfile::LOG_FILE().string() << ": " << e.what()
              << std::endl;
    return 1;
  }
  // Only now: the relay's pipe must not take the place of a standard stream that the process was
  // started without (the log file set-up tells a closed stream from an open one).
  SignalRelay::get();
  http_client::trust_store();
  // The store keeps the proxy passwords of the accounts with the platform's secret store.
  platform::provide_store_secrets();
  int rc = 1;
  try {
    api::build_app();
    rc = start(argc, argv, seams);
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    rc = 1;
  }
  // Every background thread (joins, a download, the start-up writer) and pool is told to stop
  // and joined before anything that they use is destroyed by the exit; one that would not end
  // within the wait must not keep the process alive nor outlive those objects.
  if (!async::background().stop_and_join(STOP_WAIT)) {
    spdlog::error("background work did not end within {} ms of the shut-down", STOP_WAIT.count());
    exit_now(rc);
  }
  SignalRelay::get().close();
  std::cout.flush();
  std::cerr.flush();
  process::kill_all_children();
  return rc;
}

}  // namespace zrstudio::app_main
