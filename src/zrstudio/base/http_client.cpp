/*
 * Makes HTTP and HTTPS calls through libcurl, either collecting the answer in memory or streaming
 * it to a file. Both ways go through run(), which follows redirects itself and calls perform()
 * once per hop with a new curl handle. A Transfer object carries the state of the call between
 * run(), perform() and the libcurl callbacks, including the flags that say why a callback stopped
 * it. Trust settings are process-wide behind a mutex; a call copies them once at its start, so
 * later changes touch only later calls. Transport failures surface as HttpError, while an HTTP
 * error status is an exception only for downloads.
 */
#include "zrstudio/base/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>
#include <memory>
#include <mutex>
#include <system_error>

namespace zrstudio::http_client {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- Trust ----------------------------------------------------------------------------------

namespace {

// Guards the three variables below. It is not recursive, so nothing that runs under it may call
// the public setters or trust_bundle().
std::mutex g_trust_mu;
std::optional<fs::path> g_bundle;
bool g_platform_overridden = false;
std::optional<fs::path> g_platform;

// The function-local static makes concurrent first calls wait until curl_global_init has finished.
// run() calls this before any curl handle is made.
void global_init() {
  static const bool once = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)once;
}

// Adds the bundle's certificates to the connection's trusted roots. Called by libcurl for every
// TLS connection after the platform store is loaded. Reading errors are ignored on purpose: the
// connection then goes on with the platform store alone. A bundle that breaks off half-way is
// not used at all, so a damaged file never changes trust in a partial way.
CURLcode add_bundle(CURL*, void* sslctx, void* parm) {
  // Points at the bundle string of the TrustSnapshot held by run(), which outlives the curl handle
  // using it.
  const auto* path = static_cast<const std::string*>(parm);
  if (!path || path->empty()) return CURLE_OK;
  BIO* bio = BIO_new_file(path->c_str(), "r");
  if (!bio) {
    ERR_clear_error();
    return CURLE_OK;
  }
  std::vector<X509*> certs;
  for (;;) {
    // Returns null both at the normal end of the file and on damaged data; the error queue read
    // below tells the two apart.
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (!x) break;
    certs.push_back(x);
  }
  const unsigned long err = ERR_peek_last_error();
  const bool clean_end = err == 0 || (ERR_GET_LIB(err) == ERR_LIB_PEM &&
                                      ERR_GET_REASON(err) == PEM_R_NO_START_LINE);
  // OpenSSL's error queue belongs to the thread, so entries left here could be taken for a failure
  // of the TLS connection itself.
  ERR_clear_error();
  BIO_free(bio);
  if (clean_end) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    for (X509* x : certs) X509_STORE_add_cert(store, x);
    ERR_clear_error();  // a root already present is not a failure
  }
  // The store takes its own reference to a certificate it accepts, so ours is released whether or
  // not the bundle was used.
  for (X509* x : certs) X509_free(x);
  return CURLE_OK;
}

struct TrustSnapshot {
  std::string bundle;
  std::optional<std::string> platform;  // set: use exactly this file ("" for none) as the platform store
};

// A store file that is missing or empty would make libcurl fail every HTTPS call, even those
// the bundle alone can verify; such a store counts as an empty platform store instead.
bool usable_store(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && fs::file_size(p, ec) > 0 && !ec;
}

// An override that is usable gives its path, and one that is not gives "". Without an override,
// `platform` stays unset when the default store exists, which leaves libcurl's built-in locations
// in force, and becomes "" when it does not.
TrustSnapshot trust_snapshot() {
  std::lock_guard lk(g_trust_mu);
  TrustSnapshot t;
  if (g_bundle) t.bundle = g_bundle->string();
  if (g_platform_overridden) {
    t.platform = g_platform && usable_store(*g_platform) ? g_platform->string() : std::string();
  } else if (!default_platform_store()) {
    t.platform = std::string();
  }
  return t;
}

}  // namespace

// Takes no lock, because trust_snapshot() calls it while holding g_trust_mu.
std::optional<fs::path> default_platform_store() {
  const fs::path p = "/etc/ssl/certs/ca-certificates.crt";
  if (usable_store(p)) return p;
  return std::nullopt;
}

std::optional<fs::path> shipped_bundle_path() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  // The file next to the executable wins over the one in "certs".
  for (const fs::path& p : {exe.parent_path() / "cacert.pem", exe.parent_path() / "certs" / "cacert.pem"}) {
    if (fs::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

// When no bundle is found, one set earlier stays in place.
void trust_store() {
  try {
    if (auto b = shipped_bundle_path()) set_trust_bundle(*b);
  } catch (...) {
    // Never fails: without a bundle the platform store alone is used.
  }
}

void set_trust_bundle(std::optional<fs::path> bundle) {
  std::lock_guard lk(g_trust_mu);
  g_bundle = std::move(bundle);
}

std::optional<fs::path> trust_bundle() {
  std::lock_guard lk(g_trust_mu);
  return g_bundle;
}

// An empty optional ends the override and brings back the default store. A path that is missing or
// empty keeps the override on, but with no platform roots.
void set_platform_store(std::optional<fs::path> store) {
  std::lock_guard lk(g_trust_mu);
  g_platform_overridden = store.has_value();
  g_platform = std::move(store);
}

// ---- Small helpers --------------------------------------------------------------------------

namespace {

// Plain ASCII arithmetic, so the result does not depend on the process locale: 'A' (65) becomes
// 'a' (97).
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The two offsets index into the URL text given to split_url, so redact_url can cut the original
// string without rebuilding it.
struct UrlParts {
  std::string scheme;    // lower case
  std::string userinfo;  // as written
  std::string host;      // without brackets, lower case
  std::size_t authority_begin = 0, authority_end = 0;
  bool ok = false;
};

UrlParts split_url(std::string_view url) {
  UrlParts u;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return u;
  for (char c : url.substr(0, sep)) u.scheme.push_back(ascii_lower(c));
  u.authority_begin = sep + 3;
  std::size_t end = url.find_first_of("/?#", u.authority_begin);
  if (end == std::string_view::npos) end = url.size();
  u.authority_end = end;
  std::string_view auth = url.substr(u.authority_begin, end - u.authority_begin);
  // The last '@' separates the host, so an unescaped '@' inside a password stays part of userinfo.
  const auto at = auth.rfind('@');
  if (at != std::string_view::npos) {
    u.userinfo = std::string(auth.substr(0, at));
    auth = auth.substr(at + 1);
  }
  std::string_view host = auth;
  // An IPv6 host holds colons of its own, so it is cut at the bracket and not at the last colon:
  // "[::1]:80" gives "::1".
  if (!host.empty() && host[0] == '[') {
    const auto close = host.find(']');
    host = close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
  } else {
    const auto colon = host.rfind(':');
    if (colon != std::string_view::npos) host = host.substr(0, colon);
  }
  for (char c : host) u.host.push_back(ascii_lower(c));
  u.ok = true;
  return u;
}

// Decodes percent escapes only: "p%40ss" becomes "p@ss". A '+' is kept, and so is an incomplete or
// non-hex escape, exactly as written.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        c = ascii_lower(c);
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
      };
      const int h = hex(s[i + 1]), l = hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

std::string redact_url(std::string_view url) {
  const UrlParts u = split_url(url);
  if (!u.ok || u.userinfo.empty()) return std::string(url);
  std::string out(url.substr(0, u.authority_begin));
  out += url.substr(u.authority_begin + u.userinfo.size() + 1);
  return out;
}

// Judges the text alone, with no name lookup. Brackets, letter case and one trailing dot make no
// difference.
bool is_loopback_host(std::string_view host_in) {
  std::string host;
  for (char c : host_in) host.push_back(ascii_lower(c));
  if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost" || host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
  // The size test demands something before ".localhost"; that suffix on its own is refused.
  if (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0) return true;
  // 127.0.0.0/8 in dotted form.
  if (host.rfind("127.", 0) != 0) return false;
  int parts = 0, digits = 0;
  for (char c : host) {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 3) return false;
    } else {
      return false;
    }
  }
  return parts == 3 && digits > 0;
}

// Names match without regard to case. When a header is repeated, the first one received is
// returned; the others can be read from `headers`.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

HttpError::HttpError(Kind kind, std::string message, long status, std::string url)
    : std::runtime_error(std::move(message)), kind_(kind), status_(status), url_(std::move(url)) {}

// ---- One transfer ---------------------------------------------------------------------------

namespace {

// Lives for a whole call and is reused by each hop: perform() resets the headers and activity
// marks, run() the body, and download's hook the file counters. libcurl's callbacks receive it as
// their user pointer.
struct Transfer {
  CURL* curl = nullptr;
  Headers headers;
  std::string body;
  int fd = -1;                 // download target (.part) or -1
  bool to_file_only_2xx = false;
  std::uint64_t file_bytes = 0;
  // 0 means no limit.
  std::size_t max_body = 0;
  std::chrono::milliseconds idle{0};
  const std::atomic<bool>* cancel = nullptr;
  const Progress* progress = nullptr;
  Clock::time_point last_activity = Clock::now();
  // -1 never equals a real count, so the first check after connecting counts as activity and
  // starts the idle clock.
  curl_off_t last_ul = -1;
  // What the progress callback was last told; it keeps on_progress from repeating a report and
  // tells download() whether a final one is due.
  std::uint64_t reported = 0, reported_total = 0;
  // Set just before a callback or watch() stops the transfer. perform() reads them because
  // libcurl's own code would only say that a callback failed.
  bool idle_timeout = false, aborted = false, too_large = false, write_failed = false;

  // Used by the callbacks while the transfer runs, so `curl` must be set; gives 0 until a status
  // line has arrived.
  long status() const {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_activity = Clock::now();
  // libcurl passes one header line at a time, without a terminating zero. The blank line that ends
  // the headers has no colon and is skipped.
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    t->headers.clear();  // a new answer (after 100 Continue or a proxy's CONNECT reply)
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // Any other count would make libcurl fail the transfer.
  return size * n;
}

// Sends the bytes to one of three places: the file for a 2xx download, a short excerpt for other
// download answers, or the body in memory. Returning less than it was given makes libcurl stop
// with a write error.
size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_activity = Clock::now();
  const size_t len = size * n;
  const long st = t->status();
  if (t->fd >= 0 && st >= 200 && st < 300) {
    const char* p = data;
    size_t left = len;
    while (left > 0) {
      // write() may take only part of the buffer or be interrupted by a signal, so it repeats
      // until all bytes are stored.
      const ssize_t w = ::write(t->fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        t->write_failed = true;
        return 0;
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    t->file_bytes += len;
    return len;
  }
  if (t->fd >= 0) {
    // Body of a redirect or a refusal while downloading: keep a little of it for the message.
    if (t->body.size() < 4096) t->body.append(data, std::min<size_t>(len, 4096 - t->body.size()));
    return len;
  }
  // Checked before appending, so the body in memory never grows past the limit; an answer of
  // exactly max_body bytes is accepted.
  if (t->max_body && t->body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

// How often a running call looks at its cancel flag and idle limit while nothing happens.
constexpr std::chrono::milliseconds kWatchEvery{50};

// False when the call must stop: cancelled, or connected and silent for longer than `idle`.
bool watch(Transfer* t) {
  // Called from drive()'s loop and from on_progress, so the cancel flag is seen both during busy
  // transfers and silent ones.
  if (t->cancel && t->cancel->load()) {
    t->aborted = true;
    return false;
  }
  const auto now = Clock::now();
  curl_off_t pretransfer = 0, ul = 0;
  curl_easy_getinfo(t->curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  curl_easy_getinfo(t->curl, CURLINFO_SIZE_UPLOAD_T, &ul);
  if (pretransfer == 0) {
    // Still connecting (TCP, proxy tunnel, TLS): that wait has its own limit.
    t->last_activity = now;
  } else if (ul != t->last_ul) {
    // Uploaded bytes count as activity too: while a large request body goes out, neither on_header
    // nor on_write runs.
    t->last_ul = ul;
    t->last_activity = now;
  } else if (t->idle.count() > 0 && now - t->last_activity > t->idle) {
    t->idle_timeout = true;
    return false;
  }
  return true;
}

// A non-zero return makes libcurl abort. The caller hears only of 2xx bytes already written to the
// file, and only when their number has changed; a total of 0 means the size is unknown.
int on_progress(void* user, curl_off_t dltotal, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!watch(t)) return 1;
  if (t->progress && *t->progress && t->fd >= 0 && t->file_bytes != t->reported) {
    const long st = t->status();
    if (st >= 200 && st < 300) {
      t->reported = t->file_bytes;
      t->reported_total = dltotal > 0 ? static_cast<std::uint64_t>(dltotal) : 0;
      if (!(*t->progress)(t->file_bytes, t->reported_total)) {
        t->aborted = true;
        return 1;
      }
    }
  }
  return 0;
}

// Runs the transfer, waking at least every kWatchEvery to apply the cancel flag and the idle
// limit (libcurl's own progress calls come only about once a second while a peer is silent).
CURLcode drive(CURL* c, Transfer& t) {
  CURLM* m = curl_multi_init();
  if (!m) return CURLE_OUT_OF_MEMORY;
  curl_multi_add_handle(m, c);
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int queued = 0;
      // The outcome of the transfer is delivered only as a message, and must be read before the
      // handle is removed below, which discards it.
      while (CURLMsg* msg = curl_multi_info_read(m, &queued))
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      break;
    }
    if (!watch(&t)) {
      // The code is only a placeholder for perform(), which takes the real reason from the flags
      // watch() set.
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // Returns earlier when a socket is ready, so the 50 ms bound the delay of a cancel and do not
    // slow the data.
    curl_multi_poll(m, nullptr, 0, static_cast<int>(kWatchEvery.count()), nullptr);
  }
  // The easy handle must leave the multi handle before either is cleaned up; perform() frees the
  // easy one afterwards.
  curl_multi_remove_handle(m, c);
  curl_multi_cleanup(m);
  return result;
}

// A first classification only. Stops caused by our own callbacks arrive here as Io or Other, and
// perform() then replaces the kind according to the Transfer flags.
HttpError::Kind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_URL_MALFORMAT:
      return HttpError::Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return HttpError::Kind::Tls;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WRITE_ERROR:
      return HttpError::Kind::Io;
    default:
      return HttpError::Kind::Other;
  }
}

// Removes every occurrence of a secret from a message (belt and braces: credentials never go
// into URLs handed to libcurl, so its messages should not hold them anyway).
void scrub(std::string& msg, const std::string& secret) {
  // An empty secret would match everywhere and loop forever. With at least 4 characters, each
  // replacement by "***" shortens the message, so the loop must end.
  if (secret.size() < 4) return;
  for (std::size_t p; (p = msg.find(secret)) != std::string::npos;) msg.replace(p, secret.size(), "***");
}

// `redirect` stays empty when a 3xx names no target; run() then returns that answer to the caller.
struct Hop {
  long status = 0;
  std::string redirect;  // absolute target of a 3xx, as libcurl resolved it
};

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Makes one request and reads one answer. Any HTTP status is a normal result here; only a failed
// transfer throws. A `total_left` of 0 means no time limit.
Hop perform(Transfer& t, const std::string& url, const std::string& method, const std::string& body,
            const Headers& headers, const Request& req, std::chrono::milliseconds total_left,
            const TrustSnapshot& trust) {
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) throw HttpError(HttpError::Kind::Other, "cannot start an HTTP call", 0, redact_url(url));
  CURL* c = h.get();
  t.curl = c;
  t.headers.clear();
  t.last_activity = Clock::now();
  t.last_ul = -1;

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would affect the whole process when
  // several threads make calls.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // run() follows redirects instead, so that its rules on target, method and headers apply to each
  // hop.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate names the host being called.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
#if LIBCURL_VERSION_NUM >= 0x075700
  // The option exists from libcurl 7.87.0 (0x57 is 87). With caching off, add_bundle works on a
  // store loaded for this connection and not on one kept from earlier.
  curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
#endif
  if (trust.platform) {
    // A null path removes libcurl's built-in default, leaving the bundle as the only source of
    // roots.
    curl_easy_setopt(c, CURLOPT_CAINFO, trust.platform->empty() ? nullptr : trust.platform->c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_bundle);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &trust.bundle);

  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.limits.connect.count()));
  if (total_left.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total_left.count()));

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Without this libcurl never calls on_progress.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  std::string proxy_user, proxy_pass;
  if (req.proxy && !req.proxy->url.empty()) {
    const UrlParts pu = split_url(req.proxy->url);
    std::string purl = req.proxy->url;
    if (pu.ok && !pu.userinfo.empty()) {
      const auto colon = pu.userinfo.find(':');
      proxy_user = unescape(pu.userinfo.substr(0, colon));
      if (colon != std::string::npos) proxy_pass = unescape(pu.userinfo.substr(colon + 1));
      purl = redact_url(purl);
    }
    // An explicit user name replaces both values, so a password from the URL is never paired with
    // it.
    if (!req.proxy->username.empty()) {
      proxy_user = req.proxy->username;
      proxy_pass = req.proxy->password;
    }
    curl_easy_setopt(c, CURLOPT_PROXY, purl.c_str());
    if (!proxy_user.empty()) {
      curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, proxy_user.c_str());
      curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, proxy_pass.c_str());
    }
  } else {
    curl_easy_setopt(c, CURLOPT_PROXY, "");  // no proxy from the environment either
  }

  bool has_ct = false;
  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto add = [&](const std::string& line) {
    curl_slist* n = curl_slist_append(list.get(), line.c_str());
    if (!n) throw HttpError(HttpError::Kind::Other, "out of memory", 0, redact_url(url));
    // Appending to a non-empty list returns the same head, so ownership is released first; a plain
    // reset would free the list just extended. On failure the old list is still owned and gets
    // freed by the throw.
    list.release();
    list.reset(n);
  };
  for (const auto& [k, v] : headers) {
    if (iequals(k, "content-type")) has_ct = true;
    // libcurl reads "Name:" as an order to leave that header out; "Name;" is its form for sending
    // one with an empty value.
    add(v.empty() ? k + ";" : k + ": " + v);
  }
  // Removes the "Expect: 100-continue" header that libcurl may add, so a body is sent without
  // waiting for an interim answer.
  add("Expect:");

  // POST, PUT and PATCH take this path even when empty, so the server is told of a zero-length
  // body.
  const bool send_body = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    // Tells libcurl not to wait for a body; setting only the method name would leave it expecting
    // one.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (send_body) {
    if (!has_ct) add("Content-Type:");  // libcurl would claim a form otherwise
    // The size is given explicitly because the body may hold zero bytes. libcurl keeps the pointer
    // and makes no copy, so `body` must stay unchanged until drive() returns.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    // POSTFIELDS already implies POST; other methods, even a GET with a body, only change the name
    // sent.
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

  const CURLcode rc = drive(c, t);
  if (rc != CURLE_OK) {
    HttpError::Kind kind = kind_of(rc);
    std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (t.idle_timeout) {
      kind = HttpError::Kind::Timeout;
      msg = "no data received for " + std::to_string(t.idle.count()) + " ms";
    } else if (t.aborted) {
      kind = HttpError::Kind::Aborted;
      msg = "transfer aborted";
    } else if (t.too_large) {
      kind = HttpError::Kind::TooLarge;
      msg = "answer larger than " + std::to_string(t.max_body) + " bytes";
    } else if (t.write_failed) {
      kind = HttpError::Kind::Io;
      msg = "cannot write the downloaded file";
    }
    scrub(msg, proxy_user);
    scrub(msg, proxy_pass);
    throw HttpError(kind, msg, 0, redact_url(url));
  }
  Hop hop;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &hop.status);
  if (hop.status >= 300 && hop.status < 400) {
    char* loc = nullptr;
    // The string belongs to the curl handle, so it is copied before the handle is freed on return.
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &loc);
    if (loc) hop.redirect = loc;
  }
  t.curl = nullptr;
  return hop;
}

// Repeats perform() until an answer is not a redirect to follow. `on_new_hop` runs before each
// request, the first included, so that a caller can discard what an earlier hop stored.
Response run(const Request& req, Transfer& t, const std::function<void()>& on_new_hop) {
  global_init();
  const TrustSnapshot trust = trust_snapshot();
  const auto start = Clock::now();
  t.idle = req.limits.idle;
  t.cancel = req.cancel;
  t.max_body = req.max_body;

  std::string url = req.url;
  std::string method = req.method.empty() ? "GET" : req.method;
  std::string body = req.body;
  Headers headers = req.headers;
  // With max_redirects 5, hops 0 to 4 may redirect and a redirect from hop 5 throws: at most 6
  // requests.
  for (int hop_no = 0;; ++hop_no) {
    std::chrono::milliseconds left{0};
    if (req.limits.total.count() > 0) {
      // The total limit covers the whole chain: of 10000 ms, a first hop of 4000 leaves 6000. An
      // exhausted limit has to throw here, because perform() takes 0 as unlimited.
      left = req.limits.total -
             std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      if (left.count() <= 0)
        throw HttpError(HttpError::Kind::Timeout, "time limit reached", 0, redact_url(url));
    }
    t.body.clear();
    on_new_hop();
    const Hop hop = perform(t, url, method, body, headers, req, left, trust);
    // Other 3xx answers, such as 304, go back to the caller as they are.
    const bool redirect = hop.status == 301 || hop.status == 302 || hop.status == 303 ||
                          hop.status == 307 || hop.status == 308;
    if (!req.follow_redirects || !redirect || hop.redirect.empty()) {
      Response r;
      r.status = hop.status;
      r.headers = std::move(t.headers);
      r.body = std::move(t.body);
      r.url = redact_url(url);
      return r;
    }
    if (hop_no >= req.max_redirects)
      throw HttpError(HttpError::Kind::Redirect, "too many redirects", hop.status, redact_url(url));
    const UrlParts from = split_url(url);
    const UrlParts to = split_url(hop.redirect);
    // https is accepted from anywhere. Plain http is accepted only between loopback hosts and only
    // when the current hop is http too, so a call never drops from https to http.
    const bool allowed =
        to.ok && (to.scheme == "https" ||
                  (to.scheme == "http" && from.scheme == "http" && is_loopback_host(from.host) &&
                   is_loopback_host(to.host)));
    if (!allowed)
      throw HttpError(HttpError::Kind::Redirect,
                      "redirect to a non-https address refused: " + redact_url(hop.redirect),
                      hop.status, redact_url(url));
    // 303 turns everything but HEAD into GET, and 301 and 302 do so for POST only. 307 and 308
    // repeat the same method and body.
    if ((hop.status == 303 && method != "HEAD") ||
        ((hop.status == 301 || hop.status == 302) && method == "POST")) {
      method = "GET";
      body.clear();
      std::erase_if(headers, [](const auto& kv) {
        return iequals(kv.first, "content-type") || iequals(kv.first, "content-length");
      });
    }
    // These headers were meant for the first host name. Once erased they stay gone, even if a
    // later hop leads back to it.
    if (to.host != from.host) {
      std::erase_if(headers, [](const auto& kv) {
        return iequals(kv.first, "authorization") || iequals(kv.first, "cookie");
      });
    }
    url = hop.redirect;
  }
}

}  // namespace

// ---- Public calls ---------------------------------------------------------------------------

Response request(const Request& req) {
  // With no file descriptor set, on_write collects the body in memory.
  Transfer t;
  return run(req, t, [] {});
}

namespace {
Response with_body(const char* method, const std::string& url, std::string body, const Headers& headers,
                   const Limits& limits) {
  Request r;
  r.method = method;
  r.url = url;
  r.body = std::move(body);
  r.headers = headers;
  r.limits = limits;
  return request(r);
}
}  // namespace

Response get(const std::string& url, const Headers& headers, const Limits& limits) {
  return with_body("GET", url, {}, headers, limits);
}

Response post(const std::string& url, std::string body, const Headers& headers, const Limits& limits) {
  return with_body("POST", url, std::move(body), headers, limits);
}

Response put(const std::string& url, std::string body, const Headers& headers, const Limits& limits) {
  return with_body("PUT", url, std::move(body), headers, limits);
}

Response download(const Request& req, const fs::path& dest, const Progress& on_progress) {
  // The bytes go to a sibling file that is renamed at the end, so `dest` keeps its old content, or
  // stays absent, until the download is complete.
  const fs::path part = dest.string() + ".part";
  Transfer t;
  t.fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (t.fd < 0)
    throw HttpError(HttpError::Kind::Io,
                    "cannot create " + part.string() + ": " + std::generic_category().message(errno),
                    0, redact_url(req.url));
  t.progress = &on_progress;
  // Runs on failures up to the final store step; setting fd to -1 keeps the descriptor from being
  // closed twice.
  auto drop_part = [&] {
    if (t.fd >= 0) ::close(t.fd);
    t.fd = -1;
    ::unlink(part.c_str());
  };
  Response r;
  try {
    Request plain = req;
    plain.max_body = 0;  // bodies go to the file
    r = run(plain, t, [&] {
      // Each hop starts the file afresh.
      if (::ftruncate(t.fd, 0) != 0 || ::lseek(t.fd, 0, SEEK_SET) != 0) t.write_failed = true;
      t.file_bytes = 0;
      t.reported = 0;
      t.reported_total = 0;
    });
  } catch (...) {
    drop_part();
    throw;
  }
  if (!r.ok()) {
    drop_part();
    throw HttpError(HttpError::Kind::Status, "HTTP " + std::to_string(r.status), r.status, r.url);
  }
  // A last report once the size is known for sure (also when the server never announced it).
  if (on_progress && (t.file_bytes != t.reported || t.reported_total != t.file_bytes)) {
    // For 900 bytes of unannounced length the last report was (900, 0) at best, so (900, 900)
    // follows. An empty file gets no report. Returning false still cancels here, before `dest` is
    // touched.
    if (!on_progress(t.file_bytes, t.file_bytes)) {
      drop_part();
      throw HttpError(HttpError::Kind::Aborted, "transfer aborted", 0, r.url);
    }
  }
  // Data is synced before the rename, so the final name is not given to bytes still waiting in
  // memory. close() is checked as well, since some file systems report write errors only then.
  const bool synced = ::fsync(t.fd) == 0;
  const bool closed = ::close(t.fd) == 0;
  t.fd = -1;
  if (!synced || !closed || ::rename(part.c_str(), dest.c_str()) != 0) {
    // Read before unlink(), which may overwrite errno.
    const std::string why = std::generic_category().message(errno);
    ::unlink(part.c_str());
    throw HttpError(HttpError::Kind::Io, "cannot store " + dest.string() + ": " + why, 0, r.url);
  }
  r.body.clear();
  return r;
}

}  // namespace zrstudio::http_client
