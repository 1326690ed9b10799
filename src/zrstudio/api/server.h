// The local HTTP server: HTTP/1.1 with keep-alive on 127.0.0.1, connections on the program's one
// loop, plain handlers on a worker pool of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace zrstudio::api {
class App;

// Builds the process's application once (hooks, the route table in its fixed order, the
// front-end switch) and returns it; later calls return the same object.
App& build_app();

// Asks a running serve() to stop; may be called from any thread, before or during serve().
class StopSignal {
 public:
  void request();
  bool requested() const;
  // Used by serve(): `fn` runs (on the caller's thread) at request(), or at once when already
  // requested. Passing an empty function detaches.
  void on_request(std::function<void()> fn);

 private:
  mutable std::mutex m_;
  bool requested_ = false;
  std::function<void()> fn_;
};

struct ServeOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;              // 0: any free port (tests); read it back through on_listening
  unsigned workers = 8;           // threads running plain handlers
  // How long open connections may finish their current request after a stop.
  std::chrono::milliseconds drain{1500};
  // Idle keep-alive connections are closed after this long.
  std::chrono::milliseconds idle_timeout{30000};
  std::function<void(uint16_t port)> on_listening;  // called on the loop once listening
};

// Runs the server on the calling thread until `stop` is requested: runs the start-up hook, then
// binds and listens, serves, and after a stop drains, runs the shut-down hook and returns.
// Throws std::runtime_error with a clear message when binding fails or the start-up hook fails.
// The loop is the program's one loop (async::loop()); serve() runs it.
void serve(App& app, const ServeOptions& opts, StopSignal& stop);

// The entry point's form: build_app() on 127.0.0.1:port.
void serve(uint16_t port, StopSignal& stop);

}  // namespace zrstudio::api
