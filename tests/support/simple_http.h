// A real loopback HTTP or HTTPS server for tests (tests/standins/simple_http.js run by node),
// scripted over its own plain-HTTP admin port.
//
// Usage (link zr_testsupport):
//   zrtest::SimpleHttp srv;                              // plain HTTP on 127.0.0.1, port 0
//   zrtest::SimpleHttp tls({.tls = zrtest::CertPair{ca.server_cert(), ca.server_key()}});
//   srv.add_route({{"path", "/guides"}, {"body", "[]"},
//                  {"headers", {{"Content-Type", "application/json"}}}});
//   srv.url("/guides")   → "http://127.0.0.1:<port>/guides"   (https:// for a TLS server)
//   srv.requests()       → every request received so far, oldest first:
//                          [{"method","path","url","headers"{lower-case names},"body","body_base64"}]
//
// A route is a JSON object; routes added later win; unmatched requests get 404 "not found".
//   "path": exact path (query ignored)    | "prefix": path prefix
//   "method": only this method (any when missing)
//   "status": status code (200; 302 when "redirect" is given)
//   "headers": {name: value}
//   "body": text  | "body_base64": bytes  | "size": N bytes of a repeating pattern "0123456789"
//   "redirect": value of Location
//   "delay_ms": wait before the status line is sent
//   "chunk_size" + "chunk_delay_ms": send the body in pieces with a pause between them
//   "hang": true  — read the request and never answer
//   "echo": true  — answer 200 with the request as JSON ({"method","url","headers","body"})
//   "times": N    — the route serves N requests, then drops out (a sequence of answers)
//   "no_length": true — no Content-Length (chunked transfer)
//
// The server process is killed when the object is destroyed.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "testca.h"

namespace zrtest {

class SimpleHttp {
 public:
  struct Options {
    std::optional<CertPair> tls;  // serve HTTPS with this certificate
  };
  SimpleHttp();
  explicit SimpleHttp(const Options& opts);
  ~SimpleHttp();
  SimpleHttp(const SimpleHttp&) = delete;
  SimpleHttp& operator=(const SimpleHttp&) = delete;

  int port() const { return port_; }
  int admin_port() const { return admin_port_; }
  bool tls() const { return tls_; }
  // Scheme, 127.0.0.1 and port, then `path`.
  std::string url(std::string_view path = "/") const;
  // Same with another host name ("localhost", "x.localhost").
  std::string url_for_host(std::string_view host, std::string_view path = "/") const;

  void add_route(const nlohmann::json& route);
  void clear_routes();
  nlohmann::json requests() const;
  void clear_requests();

 private:
  nlohmann::json admin(const std::string& method, const std::string& path,
                       const std::string& body = {}) const;
  void stop();
  int pid_ = -1;
  int stdin_fd_ = -1;
  int out_fd_ = -1;
  int port_ = 0;
  int admin_port_ = 0;
  bool tls_ = false;
};

}  // namespace zrtest
