/*
 * Starts a node HTTP or HTTPS server as a child process and scripts it over a separate admin port.
 * The constructor connects pipes to the child's stdin and stdout, waits for the line that names
 * both ports, and either finishes with them known or throws. After that url() points clients at
 * the main port, while the route and request methods go through admin(), a blocking curl call.
 * stop() ends and reaps the child, and serves both the destructor and a failed start.
 */
#include "simple_http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <vector>

extern char** environ;

#ifndef ZR_STANDIN_DIR
#error "ZR_STANDIN_DIR must name tests/standins"
#endif

namespace zrtest {

namespace {

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

}  // namespace

SimpleHttp::SimpleHttp() : SimpleHttp(Options{}) {}

SimpleHttp::SimpleHttp(const Options& opts) {
  std::vector<std::string> argv = {"node", std::string(ZR_STANDIN_DIR) + "/simple_http.js"};
  if (opts.tls) {
    tls_ = true;
    argv.insert(argv.end(), {"--cert", opts.tls->cert.string(), "--key", opts.tls->key.string()});
  }
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; the dup2 copies on 0 and 1 lack
  // the flag and survive exec. If the child inherited the write end of its own stdin, closing ours
  // would not give it end of file.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  std::vector<char*> args;
  // These pointers refer into the strings of argv, so argv must stay unchanged until the spawn
  // call returns.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "node", &fa, nullptr, args.data(), environ);
  // The child's ends are closed here as well. While the parent held the write end of the output
  // pipe, the read loop would not see end of file if node died early.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    throw std::runtime_error("cannot start node");
  }
  pid_ = pid;
  stdin_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];

  // First line: "LISTENING <port> <admin-port>".
  std::string line;
  // The line may come in pieces, so reading goes on until a newline. The 30 s limit applies to
  // each wait, not the whole loop; a time-out or end of file leaves a partial line for the check
  // below.
  while (line.find('\n') == std::string::npos) {
    pollfd p{out_fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, 30000);
    if (r <= 0) break;
    char buf[256];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  std::istringstream is(line);
  std::string word;
  is >> word >> port_ >> admin_port_;
  // A missing number leaves its port at 0, so "LISTENING 40001" alone is refused because
  // admin_port_ is not positive.
  if (word != "LISTENING" || port_ <= 0 || admin_port_ <= 0) {
    // The destructor does not run when this constructor throws, so the child and pipes are
    // released here.
    stop();
    throw std::runtime_error("stand-in did not start: " + line);
  }
}

SimpleHttp::~SimpleHttp() { stop(); }

// Resetting each field to -1 makes a second call harmless. The child is waited for so that no
// zombie remains, with the wait repeated if a signal interrupts it.
void SimpleHttp::stop() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;
}

std::string SimpleHttp::url(std::string_view path) const { return url_for_host("127.0.0.1", path); }

std::string SimpleHttp::url_for_host(std::string_view host, std::string_view path) const {
  return std::string(tls_ ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(port_) + std::string(path);
}

nlohmann::json SimpleHttp::admin(const std::string& method, const std::string& path,
                                 const std::string& body) const {
  CURL* c = curl_easy_init();
  if (!c) throw std::runtime_error("curl_easy_init failed");
  // Plain HTTP even when tls_ is set, since TLS concerns the main port.
  const std::string u = "http://127.0.0.1:" + std::to_string(admin_port_) + path;
  std::string reply;
  curl_easy_setopt(c, CURLOPT_URL, u.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  }
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  // Only status 200 counts as success, so even a 204 throws. The reply must also be JSON, because
  // an empty one fails in parse().
  if (rc != CURLE_OK || status != 200)
    throw std::runtime_error("stand-in admin call failed: " + method + " " + path + " " + reply);
  return nlohmann::json::parse(reply);
}

void SimpleHttp::add_route(const nlohmann::json& route) { admin("POST", "/routes", route.dump()); }
void SimpleHttp::clear_routes() { admin("DELETE", "/routes"); }
nlohmann::json SimpleHttp::requests() const { return admin("GET", "/requests"); }
void SimpleHttp::clear_requests() { admin("DELETE", "/requests"); }

}  // namespace zrtest
