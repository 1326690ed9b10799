// The HTTP/1.1 server on the program's one loop. Beast lives only in this file.
#include "zrstudio/api/server.h"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tuple>
#include <algorithm>
#include <list>
#include <memory>
#include <stdexcept>

#include "zrstudio/api/app.h"
#include "zrstudio/base/async.h"

namespace zrstudio::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Never more open connections than this, however high the descriptor limit.
inline constexpr std::uint64_t MAX_CONNECTIONS = 512;
// Pauses between accept attempts that failed (descriptors exhausted), growing up to the cap.
inline constexpr std::chrono::milliseconds ACCEPT_PAUSE_MIN{20};
inline constexpr std::chrono::milliseconds ACCEPT_PAUSE_MAX{2000};
// Size of one slice of a streamed file.
inline constexpr std::size_t FILE_SLICE = 256 * 1024;
// Most bytes of a reply body written by one step on the loop while other connections are busy: a
// reply of megabytes is then sent in steps, so their answers are not queued behind one long copy
// into the socket. Alone, a reply is written in as few steps as the socket takes.
inline constexpr std::size_t WRITE_STEP = 64 * 1024;
// Kept reply buffers are let go once no large reply has been written for this long.
inline constexpr std::chrono::milliseconds QUIET_AFTER_LARGE{250};

void StopSignal::request() {
  std::function<void()> fn;
  {
    std::lock_guard lk(m_);
    if (requested_) return;
    requested_ = true;
    fn = fn_;
  }
  if (fn) fn();
}

bool StopSignal::requested() const {
  std::lock_guard lk(m_);
  return requested_;
}

void StopSignal::on_request(std::function<void()> fn) {
  bool now = false;
  {
    std::lock_guard lk(m_);
    fn_ = fn;
    now = requested_;
  }
  if (now && fn) fn();
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

struct Session;

struct ServerState : std::enable_shared_from_this<ServerState> {
  App& app;
  ServeOptions opts;
  uint16_t port = 0;
  asio::thread_pool workers;
  tcp::acceptor acceptor;
  std::list<Session*> sessions;  // loop-owned, oldest first
  bool stopping = false;
  bool stop_begun = false;  // the stopping hook was started
  std::unique_ptr<asio::steady_timer> stop_wake;  // wakes the main coroutine at a stop
  std::unique_ptr<asio::steady_timer> slot_wake;  // wakes the accept loop when a connection ends
  std::size_t max_sessions = 0;
  // Letting go of kept reply buffers once large replies stop (see note_reply_done).
  std::unique_ptr<asio::steady_timer> quiet;
  std::chrono::steady_clock::time_point last_large{};
  bool quiet_armed = false;

  ServerState(App& a, const ServeOptions& o, asio::io_context& ctx)
      : app(a), opts(o), workers(o.workers ? o.workers : 1), acceptor(ctx) {}
};

struct Session {
  beast::tcp_stream stream;
  bool busy = false;
  explicit Session(tcp::socket s) : stream(std::move(s)) {}
};

// The guard against callers that are not this machine's own page: DNS rebinding (Host),
// other sites (Sec-Fetch-Site, Origin) and form posts (Content-Type).
std::optional<Reply> guard(const ServerState& st, const Request& r) {
  auto refuse = [](int status, const char* detail) {
    ojson o = ojson::object();
    o["detail"] = detail;
    return Reply(o, status);
  };
  // A second copy of a header the guard reads would let a client smuggle one past it: the guard
  // must judge the same value every other reader sees.
  for (const char* name : {"host", "origin", "sec-fetch-site"}) {
    int n = 0;
    for (const auto& [k, v] : r.headers) n += k == name;
    if (n > 1) return refuse(400, "Repeated header refused");
  }
  const std::string port = std::to_string(st.port);
  auto host = r.header("host");
  if (!host) return refuse(403, "Host not allowed");
  std::string h = lower(trim(*host));
  if (h != "127.0.0.1:" + port && h != "localhost:" + port && h != "[::1]:" + port)
    return refuse(403, "Host not allowed");
  if (auto site = r.header("sec-fetch-site")) {
    std::string s = lower(trim(*site));
    if (s == "cross-site" || s == "same-site") return refuse(403, "Cross-site request refused");
  }
  bool safe = r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS";
  if (!safe) {
    if (auto origin = r.header("origin")) {
      std::string o = lower(trim(*origin));
      if (o != "http://127.0.0.1:" + port && o != "http://localhost:" + port && o != "http://[::1]:" + port)
        return refuse(403, "Origin not allowed");
    }
  }
  if (r.has_body) {
    std::string ct = lower(r.header("content-type").value_or(""));
    auto semi = ct.find(';');
    if (semi != std::string::npos) ct = ct.substr(0, semi);
    if (trim(ct) != "application/json") return refuse(415, "Content-Type must be application/json");
  }
  return std::nullopt;
}

// Runs a plain route entirely: validation and handler, refusals and failures mapped.
Reply run_plain(const App& app, const Route& route, Request& r) {
  try {
    Issues issues = app.validate(route, r);
    if (!issues.empty()) return validation_reply(issues);
    return route.plain(r);
  } catch (const HttpRefusal& e) {
    return refusal_reply(e);
  } catch (const Refusal& e) {
    return refusal_reply(e);
  } catch (...) {
    return failure_reply(r.method, r.target, std::current_exception());
  }
}

asio::awaitable<Reply> run_coro(const App& app, const Route& route, Request& r) {
  std::exception_ptr failure;
  try {
    Issues issues = app.validate(route, r);
    if (!issues.empty()) co_return validation_reply(issues);
    co_return co_await route.coro(r);
  } catch (const HttpRefusal& e) {
    co_return refusal_reply(e);
  } catch (const Refusal& e) {
    co_return refusal_reply(e);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure_reply(r.method, r.target, failure);
}

asio::awaitable<Reply> handle(ServerState& st, Request& r) {
  if (auto refused = guard(st, r)) co_return *refused;
  Match m = st.app.match(r);
  if (!m.route) {
    if (m.static_file) co_return Reply::send_file(*m.static_file);
    ojson o = ojson::object();
    o["detail"] = std::string(reason_phrase(m.status));
    co_return Reply(o, m.status);
  }
  const Route& route = *m.route;
  if (route.is_coro()) co_return co_await run_coro(st.app, route, r);
  // Plain handlers leave the loop for the server's own pool and may block there.
  auto op = async::offload(st.workers, [&st, &route, &r] { return run_plain(st.app, route, r); });
  co_return co_await std::move(op);
}

// Every reply tells the browser to keep to the stated type: a file of the output folder must
// never be read as a page or a script because of what its bytes look like.
template <class Res>
void no_sniffing(Res& res) {
  res.set("X-Content-Type-Options", "nosniff");
}

template <class Res>
void common_headers(Res& res, const Reply& rep, bool keep_alive) {
  no_sniffing(res);
  res.set(http::field::content_type, rep.content_type);
  for (const auto& [k, v] : rep.headers) res.set(k, v);
  res.keep_alive(keep_alive);
}

struct ByteRange {
  std::uint64_t first = 0, last = 0;  // inclusive
};

// Parses a single "bytes=a-b" / "bytes=a-" / "bytes=-n". nullopt: no usable single range
// (absent, malformed or several ranges: the whole file is sent). `unsatisfiable` set when the
// range lies outside the file.
std::optional<ByteRange> parse_range(std::string_view h, std::uint64_t size, bool& unsatisfiable) {
  unsatisfiable = false;
  std::string v = lower(trim(h));
  if (v.rfind("bytes=", 0) != 0) return std::nullopt;
  std::string want = trim(std::string_view(v).substr(6));
  if (want.find(',') != std::string::npos) return std::nullopt;
  auto dash = want.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string a = trim(std::string_view(want).substr(0, dash)), b = trim(std::string_view(want).substr(dash + 1));
  auto digits = [](const std::string& s) {
    if (s.empty() || s.size() > 18) return false;
    for (char c : s)
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
  };
  if (a.empty()) {
    if (!digits(b)) return std::nullopt;
    std::uint64_t n = std::stoull(b);
    if (n == 0 || size == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    if (n > size) n = size;
    return ByteRange{size - n, size - 1};
  }
  if (!digits(a) || (!b.empty() && !digits(b))) return std::nullopt;
  std::uint64_t first = std::stoull(a);
  std::uint64_t last = b.empty() ? (size ? size - 1 : 0) : std::stoull(b);
  if (!b.empty() && last < first) return std::nullopt;
  if (first >= size) {
    unsatisfiable = true;
    return std::nullopt;
  }
  if (last >= size) last = size - 1;
  return ByteRange{first, last};
}

std::string http_date(time_t t) {
  struct tm tmv {};
  gmtime_r(&t, &tmv);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tmv.tm_wday], tmv.tm_mday,
                months[tmv.tm_mon], tmv.tm_year + 1900, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  return buf;
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

// Streams a file reply: headers first, then slices read on the worker pool.
asio::awaitable<void> write_file(ServerState& st, Session& s, const Request& r, const Reply& rep, bool keep_alive,
                                 unsigned version) {
  std::shared_ptr<std::FILE> f;
  std::uint64_t size = 0;
  struct timespec mtime {};
  std::exception_ptr open_failure;
  try {
    auto path = *rep.file;
    // Built in its own statement: g++ 12 mishandles by-value captures inside co_await.
    auto op = async::offload(st.workers, [path]() {
      std::error_code ec;
      if (!std::filesystem::is_regular_file(path, ec))
        throw std::runtime_error("No such file or directory: '" + path.string() + "'");
      std::shared_ptr<std::FILE> file(std::fopen(path.c_str(), "rb"), FileCloser{});
      if (!file) throw std::runtime_error("cannot open file: '" + path.string() + "'");
      struct stat sb {};
      if (::fstat(fileno(file.get()), &sb) != 0) throw std::runtime_error("cannot read file: '" + path.string() + "'");
      return std::make_tuple(file, static_cast<std::uint64_t>(sb.st_size), sb.st_mtim);
    });
    auto opened = co_await std::move(op);
    f = std::get<0>(opened);
    size = std::get<1>(opened);
    mtime = std::get<2>(opened);
  } catch (...) {
    open_failure = std::current_exception();
  }
  if (open_failure) {
    Reply fail = failure_reply(r.method, r.target, open_failure);
    http::response<http::string_body> res{http::status::internal_server_error, version};
    common_headers(res, fail, keep_alive);
    res.body() = fail.body;
    res.prepare_payload();
    co_await http::async_write(s.stream, res, asio::use_awaitable);
    co_return;
  }

  // Validators, so the page's files and media are fetched again only when they changed.
  char etag_buf[64];
  std::snprintf(etag_buf, sizeof etag_buf, "\"%llx-%llx\"",
                static_cast<unsigned long long>(mtime.tv_sec) * 1000000000ull + static_cast<unsigned long long>(mtime.tv_nsec),
                static_cast<unsigned long long>(size));
  const std::string etag = etag_buf;
  const std::string last_modified = http_date(mtime.tv_sec);
  bool not_modified = false;
  if (auto inm = r.header("if-none-match")) {
    not_modified = inm->find(etag) != std::string::npos || trim(*inm) == "*";
  } else if (auto ims = r.header("if-modified-since")) {
    not_modified = trim(*ims) == last_modified;
  }
  if (not_modified) {
    http::response<http::empty_body> res{http::status::not_modified, version};
    no_sniffing(res);
    res.set(http::field::etag, etag);
    res.set(http::field::last_modified, last_modified);
    res.keep_alive(keep_alive);
    http::response_serializer<http::empty_body> sr{res};
    co_await http::async_write_header(s.stream, sr, asio::use_awaitable);
    co_return;
  }

  bool unsat = false;
  std::optional<ByteRange> range;
  if (auto h = r.header("range")) range = parse_range(*h, size, unsat);
  if (unsat) {
    http::response<http::string_body> res{http::status::range_not_satisfiable, version};
    no_sniffing(res);
    res.set(http::field::content_range, "bytes */" + std::to_string(size));
    res.set(http::field::accept_ranges, "bytes");
    res.keep_alive(keep_alive);
    res.prepare_payload();
    co_await http::async_write(s.stream, res, asio::use_awaitable);
    co_return;
  }
  std::uint64_t first = range ? range->first : 0;
  std::uint64_t count = range ? range->last - range->first + 1 : size;

  http::response<http::buffer_body> res{range ? http::status::partial_content : http::status::ok, version};
  common_headers(res, rep, keep_alive);
  res.set(http::field::accept_ranges, "bytes");
  res.set(http::field::etag, etag);
  res.set(http::field::last_modified, last_modified);
  if (range)
    res.set(http::field::content_range,
            "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) + "/" + std::to_string(size));
  res.content_length(count);
  res.body().data = nullptr;
  res.body().more = true;
  http::response_serializer<http::buffer_body> sr{res};
  co_await http::async_write_header(s.stream, sr, asio::use_awaitable);
  if (r.method == "HEAD") co_return;

  std::uint64_t pos = first, left = count;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, FILE_SLICE));
    auto op = async::offload(st.workers, [f, pos, want]() {
      std::string buf(want, '\0');
      if (fseeko(f.get(), static_cast<off_t>(pos), SEEK_SET) != 0) throw std::runtime_error("seek failed");
      std::size_t got = std::fread(buf.data(), 1, want, f.get());
      buf.resize(got);
      return buf;
    });
    auto slice = co_await std::move(op);
    if (slice.empty()) throw std::runtime_error("file shrank while it was sent");  // the reply has begun
    pos += slice.size();
    left -= slice.size();
    res.body().data = slice.data();
    res.body().size = slice.size();
    res.body().more = left > 0;
    boost::system::error_code ec;
    co_await http::async_write(s.stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    if (ec && ec != http::error::need_buffer) throw boost::system::system_error(ec);
  }
  if (!sr.is_done()) {
    res.body().data = nullptr;
    res.body().size = 0;
    res.body().more = false;
    co_await http::async_write(s.stream, sr, asio::use_awaitable);
  }
}

void on_quiet(const std::weak_ptr<ServerState>& weak, const boost::system::error_code& ec) {
  auto st = weak.lock();
  if (!st) return;
  if (ec || st->stopping) {
    st->quiet_armed = false;
    return;
  }
  const auto since = std::chrono::steady_clock::now() - st->last_large;
  if (since < QUIET_AFTER_LARGE) {
    st->quiet->expires_after(QUIET_AFTER_LARGE - since);
    st->quiet->async_wait([weak](const boost::system::error_code& e) { on_quiet(weak, e); });
    return;
  }
  st->quiet_armed = false;
  // Trimming the allocator walks every heap: off the loop.
  async::post_guarded(st->workers, "the release of kept reply buffers", [] { reply_buffers::release(); });
}

// A reply is on the wire: its body goes back to the kept buffers, and once large replies stop
// for a moment the kept ones are let go, so memory returns near idle after a burst.
void note_reply_done(ServerState& st, std::string&& body) {
  if (body.capacity() < reply_buffers::LARGE) return;
  reply_buffers::give_back(std::move(body));
  st.last_large = std::chrono::steady_clock::now();
  if (st.quiet_armed || st.stopping || !st.quiet) return;
  st.quiet_armed = true;
  st.quiet->expires_after(QUIET_AFTER_LARGE);
  st.quiet->async_wait(
      [weak = st.weak_from_this()](const boost::system::error_code& e) { on_quiet(weak, e); });
}

// Takes the reply's body: a large listing is handed to the writer, not copied, and given back
// to the kept buffers once written.
asio::awaitable<void> write_reply(ServerState& st, Session& s, const Request& r, Reply& rep, bool keep_alive,
                                  unsigned version) {
  if (rep.file && rep.status == 200) {
    co_await write_file(st, s, r, rep, keep_alive, version);
    co_return;
  }
  if (r.method == "HEAD") {
    http::response<http::empty_body> res{static_cast<http::status>(rep.status), version};
    common_headers(res, rep, keep_alive);
    res.content_length(rep.body.size());
    http::response_serializer<http::empty_body> sr{res};
    co_await http::async_write_header(s.stream, sr, asio::use_awaitable);
    note_reply_done(st, std::move(rep.body));
    co_return;
  }
  http::response<http::string_body> res{static_cast<http::status>(rep.status), version};
  common_headers(res, rep, keep_alive);
  res.body() = std::move(rep.body);
  res.prepare_payload();
  http::response_serializer<http::string_body> sr{res};
  if (res.body().size() > WRITE_STEP &&
      std::any_of(st.sessions.begin(), st.sessions.end(), [&s](const Session* o) { return o != &s && o->busy; }))
    sr.limit(WRITE_STEP);
  co_await http::async_write(s.stream, sr, asio::use_awaitable);
  note_reply_done(st, std::move(res.body()));
}

// Most header fields one request may carry; a browser sends a few dozen at most.
inline constexpr std::size_t MAX_HEADER_FIELDS = 100;

// The refusal owed to a request the parser could not read (broken framing): 431 when its head
// is too large, 400 for anything else malformed, none when the peer only went away or went
// quiet (nothing to answer then).
std::optional<http::status> framing_refusal(const boost::system::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_target).category()) return std::nullopt;
  switch (static_cast<http::error>(ec.value())) {
    case http::error::end_of_stream:
    case http::error::partial_message:
    case http::error::need_more:
    case http::error::need_buffer:
    case http::error::body_limit:  // answered 413 on its own
      return std::nullopt;
    case http::error::header_limit:
      return http::status::request_header_fields_too_large;
    default:
      return http::status::bad_request;
  }
}

// Largest request head (request line and header fields) read.
inline constexpr std::size_t HEAD_LIMIT = 8 * 1024;

enum class HeadBytes { complete, bare_lf, too_large, gone };

// Reads until the buffer holds a whole request head, looking at the bytes as they come: a line
// ended by a bare LF is refused at once (the parser would only wait for a CRLF that never
// comes), and so is a head that outgrows HEAD_LIMIT. Each byte is looked at once, however slowly
// the head trickles in.
asio::awaitable<HeadBytes> read_head_bytes(Session& s, beast::flat_buffer& buf) {
  std::size_t scanned = 0;
  for (;;) {
    const std::string_view have(static_cast<const char*>(buf.data().data()), buf.size());
    for (; scanned < have.size(); ++scanned) {
      if (have[scanned] != '\n') continue;
      if (scanned == 0 || have[scanned - 1] != '\r') co_return HeadBytes::bare_lf;
      if (scanned >= 3 && have.compare(scanned - 3, 4, "\r\n\r\n") == 0) co_return HeadBytes::complete;
    }
    if (have.size() > HEAD_LIMIT) co_return HeadBytes::too_large;
    boost::system::error_code ec;
    const std::size_t n =
        co_await s.stream.async_read_some(buf.prepare(16 * 1024), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return HeadBytes::gone;
    buf.commit(n);
  }
}

// Writes a JSON refusal {"detail": reason} on a connection that is closed afterwards.
asio::awaitable<void> write_final_refusal(Session& s, http::status status, std::string_view detail) {
  http::response<http::string_body> res{status, 11};
  no_sniffing(res);
  res.set(http::field::content_type, "application/json");
  ojson o = ojson::object();
  o["detail"] = std::string(detail);
  res.body() = o.dump();
  res.keep_alive(false);
  res.prepare_payload();
  s.stream.expires_after(std::chrono::seconds(5));
  boost::system::error_code ec;
  co_await http::async_write(s.stream, res, asio::redirect_error(asio::use_awaitable, ec));
}

// The body ceiling of the route a request's head names (the default when no route takes it).
std::uint64_t body_limit_for(const App& app, const http::request<http::string_body>& head) {
  Request probe;
  probe.method = std::string(head.method_string());
  probe.target = std::string(head.target());
  parse_target(probe);
  Match m = app.match(probe);
  return m.route ? m.route->body_limit : DEFAULT_BODY_LIMIT;
}

Request to_request(http::request<http::string_body>& in) {
  Request r;
  r.method = std::string(in.method_string());
  r.target = std::string(in.target());
  for (const auto& f : in) r.headers.emplace_back(lower(f.name_string()), std::string(f.value()));
  r.body = std::move(in.body());
  r.has_body = !r.body.empty();
  parse_target(r);
  return r;
}

asio::awaitable<void> session(std::shared_ptr<ServerState> keep_state, std::shared_ptr<Session> s) {
  // The state outlives every connection, even one still held by a blocking handler at exit.
  ServerState& st = *keep_state;
  st.sessions.push_back(s.get());
  auto self = std::prev(st.sessions.end());
  beast::flat_buffer buf;
  try {
    while (!st.stopping) {
      http::request_parser<http::string_body> parser;
      // Headers first: the route decides how large a body it takes, so an oversized one is
      // refused before it is read into memory.
      parser.body_limit(FILE_BODY_LIMIT);
      parser.header_limit(static_cast<std::uint32_t>(HEAD_LIMIT));
      s->stream.expires_after(st.opts.idle_timeout);
      boost::system::error_code ec;
      const HeadBytes head = co_await read_head_bytes(*s, buf);
      if (head == HeadBytes::gone) break;
      if (head != HeadBytes::complete) {
        if (head == HeadBytes::bare_lf) co_await write_final_refusal(*s, http::status::bad_request, "Bad Request");
        else co_await write_final_refusal(*s, http::status::request_header_fields_too_large, "Request Header Fields Too Large");
        break;
      }
      co_await http::async_read_header(s->stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec && std::distance(parser.get().begin(), parser.get().end()) > static_cast<std::ptrdiff_t>(MAX_HEADER_FIELDS))
        ec = http::error::header_limit;
      if (!ec) {
        const std::uint64_t limit = body_limit_for(st.app, parser.get());
        if (parser.content_length() && *parser.content_length() > limit) {
          ec = http::error::body_limit;
        } else {
          parser.body_limit(limit);
          if (!parser.is_done())
            co_await http::async_read(s->stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
        }
      }
      if (ec) {
        if (ec == http::error::body_limit) {
          co_await write_final_refusal(*s, http::status::payload_too_large, "Content Too Large");
        } else if (auto status = framing_refusal(ec)) {
          co_await write_final_refusal(*s, *status,
                                       *status == http::status::bad_request ? "Bad Request"
                                                                            : "Request Header Fields Too Large");
        }
        break;
      }
      s->busy = true;
      s->stream.expires_never();
      auto in = parser.release();
      unsigned version = in.version();
      bool keep = in.keep_alive();
      Request r = to_request(in);
      Reply rep = co_await handle(st, r);
      keep = keep && !st.stopping;
      co_await write_reply(st, *s, r, rep, keep, version);
      s->busy = false;
      if (!keep) break;
    }
  } catch (const boost::system::system_error&) {
    // The peer went away or the server is stopping: nothing to report.
  } catch (const std::exception& e) {
    // A reply that had already begun (a streamed file) cannot be replaced by the failure reply.
    spdlog::error("Unhandled failure after the reply began: {}", e.what());
  }
  boost::system::error_code ignored;
  s->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  s->stream.socket().close(ignored);
  st.sessions.erase(self);
  if (st.slot_wake) st.slot_wake->cancel();
  if (st.stopping && st.stop_wake) st.stop_wake->cancel();
}

// Open connections are held below the descriptor limit, so the store, the browsers' sockets and
// result files always find a descriptor, and the page can still get in: at the ceiling the
// oldest idle keep-alive connection makes room for the new one.
std::size_t session_ceiling() {
  struct rlimit rl {};
  std::uint64_t soft = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) soft = rl.rlim_cur;
  std::uint64_t room = soft / 2;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(room, 8, MAX_CONNECTIONS));
}

// Closes the oldest idle keep-alive connection, which gives its descriptor back at once (its
// coroutine sees the abort and leaves the list). False when every connection is busy.
bool close_oldest_idle(ServerState& st) {
  for (Session* s : st.sessions)
    if (!s->busy && s->stream.socket().is_open()) {
      boost::system::error_code ignored;
      s->stream.socket().close(ignored);
      return true;
    }
  return false;
}

// Makes room for one more connection: closes the oldest idle one, or waits until a busy one ends.
// The ceiling is read again each time: the descriptor limit may have been lowered since the start.
asio::awaitable<void> wait_for_slot(ServerState& st, bool& at_ceiling) {
  while (!st.stopping && st.sessions.size() >= (st.max_sessions = session_ceiling())) {
    if (!at_ceiling) {
      at_ceiling = true;
      spdlog::warn("http connections at their ceiling ({}): closing idle ones", st.max_sessions);
    }
    close_oldest_idle(st);
    st.slot_wake->expires_after(std::chrono::seconds(1));
    boost::system::error_code ec;
    co_await st.slot_wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (at_ceiling && st.sessions.size() < st.max_sessions / 2) at_ceiling = false;
}

asio::awaitable<void> accept_loop(std::shared_ptr<ServerState> stp) {
  ServerState& st = *stp;
  auto ex = co_await asio::this_coro::executor;
  st.slot_wake = std::make_unique<asio::steady_timer>(ex);
  asio::steady_timer backoff(ex);
  auto pause = ACCEPT_PAUSE_MIN;
  bool failing = false, at_ceiling = false;
  std::chrono::steady_clock::time_point last_failure{};
  for (;;) {
    co_await wait_for_slot(st, at_ceiling);
    if (st.stopping) co_return;
    boost::system::error_code ec;
    tcp::socket sock = co_await st.acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (st.stopping || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors: idle keep-alive connections give theirs back, oldest first, so the
      // connection waiting to be accepted (the page's own, most likely) gets in at once. With
      // none to close (or out of memory), retrying at once would spin and flood the log: say it
      // once while it lasts and wait longer each time.
      const bool no_descriptors = ec == asio::error::no_descriptors || ec.value() == ENFILE;
      const bool made_room = no_descriptors && close_oldest_idle(st);
      if (!failing) {
        failing = true;
        spdlog::warn("http accept failed: {} (retrying)", ec.message());
      }
      last_failure = std::chrono::steady_clock::now();
      if (made_room) continue;
      backoff.expires_after(pause);
      boost::system::error_code ignored;
      co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      pause = std::min(pause * 2, ACCEPT_PAUSE_MAX);
      continue;
    }
    // Said once the failures have stopped for a while, not between two that room was made for.
    if (failing && std::chrono::steady_clock::now() - last_failure >= ACCEPT_PAUSE_MAX) {
      failing = false;
      spdlog::warn("http accept works again");
    }
    pause = ACCEPT_PAUSE_MIN;
    auto s = std::make_shared<Session>(std::move(sock));
    async::spawn_detached(st.acceptor.get_executor(), session(stp, s), "a connection of the local server");
  }
}

// Start-up hook, listening, serving until the stop, draining, shut-down hook.
asio::awaitable<void> run_server(std::shared_ptr<ServerState> stp, StopSignal& stop) {
  ServerState& st = *stp;
  auto ex = co_await asio::this_coro::executor;
  if (const auto& hook = st.app.startup_hook()) {
    try {
      co_await hook();
    } catch (const std::exception& e) {
      spdlog::error("Application startup failed: {}", e.what());
      throw std::runtime_error(std::string("start-up of the HTTP application failed: ") + e.what());
    }
  }
  try {
    tcp::endpoint ep(asio::ip::make_address(st.opts.host), st.opts.port);
    st.acceptor.open(ep.protocol());
    st.acceptor.set_option(asio::socket_base::reuse_address(true));
    st.acceptor.bind(ep);
    st.acceptor.listen(asio::socket_base::max_listen_connections);
    st.port = st.acceptor.local_endpoint().port();
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error("cannot listen on " + st.opts.host + ":" + std::to_string(st.opts.port) + ": " +
                             e.code().message());
  }
  st.max_sessions = session_ceiling();
  if (st.opts.on_listening) st.opts.on_listening(st.port);

  st.stop_wake = std::make_unique<asio::steady_timer>(ex);
  st.stop_wake->expires_at(asio::steady_timer::time_point::max());
  st.quiet = std::make_unique<asio::steady_timer>(ex);
  auto close_down = [stp] {
    ServerState& s0 = *stp;
    if (s0.stopping) return;
    s0.stopping = true;
    boost::system::error_code ignored;
    s0.acceptor.close(ignored);
    // Idle keep-alive connections go at once; busy ones finish their request.
    for (Session* s : s0.sessions)
      if (!s->busy) s->stream.socket().cancel(ignored);
    s0.stop_wake->cancel();
    if (s0.slot_wake) s0.slot_wake->cancel();
    if (s0.quiet) s0.quiet->cancel();
  };
  stop.on_request([stp, ex, close_down] {
    asio::post(ex, [stp, ex, close_down] {
      const auto& hook = stp->app.stopping_hook();
      if (!hook || stp->stop_begun) {
        if (!hook) close_down();
        return;
      }
      stp->stop_begun = true;
      // The stopping hook runs while the port is still taken; the server closes only after it.
      auto ending = [](App::Hook h, std::function<void()> then) -> asio::awaitable<void> {
        try {
          co_await h();
        } catch (const std::exception& e) {
          spdlog::error("Application stopping failed: {}", e.what());
        }
        then();
      };
      async::spawn_detached(ex, ending(hook, close_down), "the stopping hook of the local server");
    });
  });

  co_await accept_loop(stp);
  // Draining: give busy connections a short while to finish their request.
  auto deadline = std::chrono::steady_clock::now() + st.opts.drain;
  while (!st.sessions.empty() && std::chrono::steady_clock::now() < deadline) {
    st.stop_wake->expires_at(deadline);
    boost::system::error_code ec;
    co_await st.stop_wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  for (Session* s : st.sessions) {
    boost::system::error_code ignored;
    s->stream.socket().close(ignored);
  }
  stop.on_request({});
  if (const auto& hook = st.app.shutdown_hook()) {
    try {
      co_await hook();
    } catch (const std::exception& e) {
      spdlog::error("Application shutdown failed: {}", e.what());
    }
  }
}

}  // namespace

void serve(App& app, const ServeOptions& opts, StopSignal& stop) {
  auto& ctx = async::loop();
  auto st = std::make_shared<ServerState>(app, opts, ctx);
  std::exception_ptr failure;
  asio::co_spawn(ctx, run_server(st, stop), [&failure](std::exception_ptr e) {
    failure = e;
    async::stop_loop();
  });
  async::run_loop();
  // Connections still open when the loop stopped are dropped with the state; plain handlers
  // that still run finish on the pool first.
  st->workers.join();
  reply_buffers::release();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zrstudio::api
