// Every outgoing HTTP(S) call of the program, on libcurl's blocking API. Call it from a pool
// (co_await offload(...)), never on the loop.
//
// Trust: every HTTPS call verifies the peer and its host name against the platform's store AND
// the application's CA bundle together. trust_store() is called once at start; tests call
// set_trust_bundle() / set_platform_store() with a test CA.
//
// Time limits are per wait: `connect` bounds the connection (TCP, proxy tunnel and TLS), `idle`
// fails the call when, once connected, no byte moves in either direction for that long (waiting
// for the reply counts), and an optional `total` bounds the whole call, redirects included.
// A running call also looks at its `cancel` flag every 50 ms.
//
// Proxies: only the one a call names. Proxy variables of the environment are ignored.
// Only http and https addresses are spoken.
//
// Redirects are followed by this client itself, only to https addresses. The one exception: a
// plain-http address may redirect to plain http when both are on a loopback host (127.0.0.0/8,
// ::1, localhost, *.localhost), which the local stand-ins and the browsers' local endpoints use.
// On a redirect to another host, Authorization and Cookie headers are dropped.
//
// Errors: failures to carry out the call (connection, TLS, time limit, refused redirect, write
// error, abort) throw HttpError. An answer with any status is returned, not thrown, by request();
// download() throws HttpError (kind Status) for a status outside 200-299. No message ever holds a
// password or user name: proxy credentials go through CURLOPT_PROXYUSERNAME/PROXYPASSWORD, and the
// user part of any URL is removed from texts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zrstudio::http_client {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Limits {
  std::chrono::milliseconds connect{std::chrono::seconds(15)};
  std::chrono::milliseconds idle{std::chrono::seconds(30)};
  std::chrono::milliseconds total{0};  // 0: no overall limit
};

// A proxy for one call. `url` is "http://host:port" (or socks5://...). Credentials travel
// separately; when `url` carries "user:pass@", they are taken out of it and used the same way.
struct Proxy {
  std::string url;
  std::string username;
  std::string password;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent when not empty, or always for POST/PUT
  Limits limits;
  std::optional<Proxy> proxy;
  bool follow_redirects = true;
  int max_redirects = 10;
  std::size_t max_body = 0;                     // 0: unlimited; else bigger bodies fail (kind TooLarge)
  const std::atomic<bool>* cancel = nullptr;    // set to true from elsewhere to abort (kind Aborted)
};

struct Response {
  long status = 0;
  Headers headers;        // of the final answer, names as received
  std::string body;
  std::string url;        // final address after redirects (user part removed)
  // First header of that name, compared without regard to letter case.
  std::optional<std::string> header(std::string_view name) const;
  bool ok() const { return status >= 200 && status < 300; }
};

class HttpError : public std::runtime_error {
 public:
  enum class Kind { Connect, Timeout, Tls, Redirect, Status, TooLarge, Aborted, Io, Other };
  HttpError(Kind kind, std::string message, long status = 0, std::string url = {});
  Kind kind() const { return kind_; }
  long status() const { return status_; }       // for Kind::Status
  const std::string& url() const { return url_; }  // user part removed
 private:
  Kind kind_;
  long status_;
  std::string url_;
};

// Carries out one call. Throws HttpError when no answer could be had.
Response request(const Request& req);

Response get(const std::string& url, const Headers& headers = {}, const Limits& limits = {});
Response post(const std::string& url, std::string body, const Headers& headers = {},
              const Limits& limits = {});
Response put(const std::string& url, std::string body, const Headers& headers = {},
             const Limits& limits = {});

// Progress of a download: bytes so far and the announced total (0 when unknown). Called while
// bytes arrive and once more at the end with (size, size). Return false to abort the download
// (HttpError kind Aborted).
using Progress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

// Downloads the answer body into `dest`: the bytes go to "<dest>.part" (created or truncated),
// which is renamed to `dest` (replacing it) only after a complete 2xx answer. On any failure the
// ".part" file is removed and `dest` is left as it was. The returned Response has an empty body.
Response download(const Request& req, const std::filesystem::path& dest,
                  const Progress& on_progress = {});

// ---- Trust set-up ----------------------------------------------------------------------------

// The platform's store on this system (/etc/ssl/certs/ca-certificates.crt when present).
std::optional<std::filesystem::path> default_platform_store();
// The CA bundle shipped with the application: "cacert.pem" beside the executable or in its
// "certs" folder; nothing when not found.
std::optional<std::filesystem::path> shipped_bundle_path();
// Once at start: locates the shipped bundle and adds it to the platform store for every later
// HTTPS call. Never fails; without a bundle the platform store alone is used.
void trust_store();
// Makes `bundle` (a PEM file of root certificates) the extra trusted set of every later HTTPS
// call, or removes it (nullopt). The file is read at every connection; a file that is missing,
// unreadable or malformed is ignored and the platform store alone is used.
void set_trust_bundle(std::optional<std::filesystem::path> bundle);
std::optional<std::filesystem::path> trust_bundle();
// Replaces the platform store file (tests use a test CA or an empty file); nullopt restores the default.
void set_platform_store(std::optional<std::filesystem::path> store);

// `url` without its "user:password@" part (for messages).
std::string redact_url(std::string_view url);
// True for 127.0.0.0/8, ::1, "localhost" and names ending in ".localhost".
bool is_loopback_host(std::string_view host);

}  // namespace zrstudio::http_client
