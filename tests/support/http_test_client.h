// A tiny blocking HTTP/1.1 client for tests, over loopback only. One object is one connection
// (keep-alive); it reconnects when the server closed it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zrtest {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-cased names
  std::string body;
  bool keep_alive = true;
  std::optional<std::string> header(const std::string& lower_name) const;
};

class HttpTestClient {
 public:
  explicit HttpTestClient(uint16_t port, std::string host = "127.0.0.1");
  ~HttpTestClient();
  HttpTestClient(const HttpTestClient&) = delete;
  HttpTestClient& operator=(const HttpTestClient&) = delete;

  // Sends one request. Unless given in `headers`, Host is "127.0.0.1:<port>", and a non-empty
  // body gets Content-Type application/json. `headers` with an empty value removes that header.
  HttpReply request(const std::string& method, const std::string& target, const std::string& body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {});
  HttpReply get(const std::string& target) { return request("GET", target); }
  HttpReply post(const std::string& target, const std::string& body = "") { return request("POST", target, body); }

  // Number of TCP connections opened so far (1 while keep-alive holds).
  int connects() const { return connects_; }
  uint16_t port() const { return port_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_;
  std::string host_;
  int connects_ = 0;
};

}  // namespace zrtest
