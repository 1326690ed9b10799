// The one local HTTP application: request and reply types, the route table and its matcher,
// the refusal type handlers raise, and the success envelope.
//
// Kept free of Beast: the server (server.cpp) is the only file that speaks HTTP on the wire.
#pragma once

#include <any>
#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zrstudio/base/refusal.h"

namespace zrstudio::api {

using ojson = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// Module values shared by several route groups.

inline constexpr std::array<std::string_view, 5> IMG_EXT = {".png", ".jpg", ".jpeg", ".webp", ".bmp"};
inline constexpr std::array<std::string_view, 3> KINDS = {"image", "video", "remix"};
// At most three video poster-frame extractions at a time, over all threads.
std::counting_semaphore<3>& vthumb_gate();

// ---------------------------------------------------------------------------------------------
// Requests.

enum class ParamType { Text, Int, Bool };

struct Request {
  std::string method;      // "GET", "POST", ... (upper case as received)
  std::string target;      // raw request target, e.g. "/api/logs?since=3"
  std::string path;        // percent-decoded path, without the query
  std::string raw_query;   // text after '?', undecoded
  // Decoded query pairs in arrival order ('+' is a blank).
  std::vector<std::pair<std::string, std::string>> query;
  // Header pairs with lower-cased names.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool has_body = false;   // a body of at least one byte was sent

  // Filled by the application before the handler runs.
  std::vector<std::pair<std::string, std::string>> params;  // path parameters by name
  ojson args = ojson::object();  // declared query parameters, converted (text/int/bool)
  std::any record;               // the body record, when the route declares one

  std::optional<std::string> header(std::string_view lower_name) const;
  // Path parameter (empty text when absent).
  const std::string& param(std::string_view name) const;
  // First raw query value of that name, undeclared parameters included.
  std::optional<std::string> query_value(std::string_view name) const;
  // Declared query parameters after conversion (throw std::out_of_range when undeclared).
  std::string q_text(std::string_view name) const;
  int64_t q_int(std::string_view name) const;
  bool q_bool(std::string_view name) const;
  // The body record declared with Route::body<R>().
  template <class R>
  R& body_as() { return std::any_cast<R&>(record); }
};

// ---------------------------------------------------------------------------------------------
// Replies.

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  // A file sent from disk (content type from the name unless given), byte ranges honoured.
  std::optional<std::filesystem::path> file;

  Reply() = default;
  // A JSON value written as the compact UTF-8 text, status 200 unless given.
  Reply(const ojson& v, int status = 200);  // NOLINT: implicit on purpose, handlers return JSON
  static Reply json(const ojson& v, int status = 200);
  static Reply html(std::string text, int status = 200);
  static Reply bytes(std::string data, std::string content_type, int status = 200);
  static Reply send_file(std::filesystem::path p, std::string content_type = "");
};

// Kept buffers for large reply bodies. A handler that writes a reply of megabytes takes its body
// from here and the server gives it back once the reply is on the wire: the next large reply
// reuses the same memory (no fresh pages to fault in, no megabyte blocks left scattered over the
// allocator's per-thread heaps) and what is kept stays bounded. The server lets go of them all when
// it has been quiet for a moment.
namespace reply_buffers {
// Bodies below this capacity are not worth keeping.
inline constexpr std::size_t LARGE = 256 * 1024;
// An empty text whose capacity is at least `want`: a kept buffer when one fits (or can grow), a new
// one otherwise.
std::string take(std::size_t want);
// Keeps `body` (emptied) when it is large and there is room; frees it otherwise.
void give_back(std::string&& body);
// Frees every kept buffer and hands the allocator's free memory back to the system.
void release();
// Capacity kept now, in bytes.
std::size_t kept_bytes();
}  // namespace reply_buffers

// Content type guessed from a file name's ending ("application/octet-stream" when unknown).
std::string content_type_for(std::string_view filename);
// The picture or video type of a file name's ending, or "" for any other ending. Only these types
// are ever shown inside the page; every other file is sent as a download.
std::string media_type_for(std::string_view filename);
// A reply for a file whose content the user produced or placed: pictures and videos inline with
// their type, anything else as an attachment of unknown type, so no such file can run script in
// the page's own origin.
Reply send_user_file(std::filesystem::path p);

// The success envelope: {"ok":true} followed by the named values in the caller's order.
ojson ok();
ojson ok(std::initializer_list<std::pair<const std::string, ojson>> named);
// Same, with the members of an object appended in its order.
ojson ok_with(const ojson& members);

// A handler's refusal: answered with `status` and {"detail": detail}; a null detail becomes the
// status's reason phrase ("Not Found", ...).
struct HttpRefusal : std::exception {
  int status;
  ojson detail;
  HttpRefusal(int status, const char* detail);
  HttpRefusal(int status, std::string detail);
  HttpRefusal(int status, ojson detail = nullptr);
  const char* what() const noexcept override;

 private:
  std::string what_;
};

// Standard reason phrase of a status ("Not Found", "Method Not Allowed", ...).
std::string_view reason_phrase(int status);

// A list of validation issues (422). Each issue: {"type","loc","msg","input"[,"ctx"]}.
// A 422 stays small whatever the body: only the first MAX_LISTED issues are kept (the others are
// only counted), and every echoed text is cut to TEXT_ECHO characters.
struct Issues {
  static constexpr std::size_t MAX_LISTED = 50;
  static constexpr std::size_t TEXT_ECHO = 200;
  ojson list = ojson::array();
  void add(std::string type, ojson loc, std::string msg, ojson input, ojson ctx = nullptr);
  bool empty() const { return total_ == 0; }
  // Every issue reported, listed or not.
  std::size_t count() const { return total_; }

 private:
  std::size_t total_ = 0;
};

// A short copy of a value echoed back to the client: texts cut to Issues::TEXT_ECHO characters
// and "…", and at most a few dozen members of arrays and objects in all.
ojson echo_of(const ojson& v);

// Thrown when code builds a request record in-process from values that do not fit.
struct ValidationError : std::exception {
  ojson issues;  // the issue list
  explicit ValidationError(ojson issues);
  const char* what() const noexcept override { return "validation failed"; }
};

// ---------------------------------------------------------------------------------------------
// Handlers: a plain handler runs on the server's worker pool and may block; a coroutine handler
// runs on the loop and never blocks.

using PlainHandler = std::function<Reply(Request&)>;
using CoroHandler = std::function<boost::asio::awaitable<Reply>(Request&)>;
// Reads the body into req.record, reporting what does not fit into `issues`.
using BodyReader = std::function<void(Request&, Issues&)>;

// Body ceilings: a few MiB holds thousands of prompts; a reference file sent as Base64 gets the
// large one. A reference goes to Muse within a budget of a few MiB (larger pictures are shrunk,
// videos re-encoded), and a camera's picture or a screenshot at 8K stays well under 64 MiB: that
// much as Base64 (four characters for three bytes), with room for the name and the JSON around it.
inline constexpr std::uint64_t DEFAULT_BODY_LIMIT = 8ull * 1024 * 1024;
inline constexpr std::uint64_t MAX_UPLOAD_BYTES = 64ull * 1024 * 1024;
inline constexpr std::uint64_t FILE_BODY_LIMIT = (MAX_UPLOAD_BYTES + 2) / 3 * 4 + 64 * 1024;

struct Route {
  std::string method;
  std::string pattern;  // "/api/tasks/{tid}", "/files/{rel:path}"
  PlainHandler plain;   // exactly one of plain/coro is set
  CoroHandler coro;
  struct Query {
    std::string name;
    ParamType type;
    std::optional<ojson> def;  // none: required
  };
  std::vector<Query> queries;
  BodyReader body_reader;
  // Largest body the server reads for this route; larger ones are answered 413 unread. Only
  // routes that carry files as Base64 raise it.
  std::uint64_t body_limit = DEFAULT_BODY_LIMIT;

  // Declares a query parameter with a default (or required when `def` is none).
  Route& query(std::string name, ParamType type, std::optional<ojson> def = std::nullopt);
  // Declares the request record read from the JSON body (see records.h).
  template <class R>
  Route& body();
  Route& max_body(std::uint64_t bytes) {
    body_limit = bytes;
    return *this;
  }
  Route& body_with(BodyReader reader) {
    body_reader = std::move(reader);
    return *this;
  }

  // Matcher internals (filled when registered).
  struct Seg {
    std::string text;
    enum Kind { Literal, Param, Rest } kind;
  };
  std::vector<Seg> segs;
  bool is_coro() const { return static_cast<bool>(coro); }
};

// What the application decided for one request, before the handler runs.
struct Match {
  const Route* route = nullptr;  // null: no handler (see status)
  int status = 0;                // 404/405 when no route takes it
  std::optional<std::filesystem::path> static_file;  // a file of the mounted folder
};

class App {
 public:
  explicit App(std::string title = "Tarvo Video Forvex");
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const std::string& title() const { return title_; }

  // Routes: F takes Request& and returns Reply (plain) or awaitable<Reply> (coroutine).
  template <class F>
  Route& route(std::string method, std::string pattern, F&& f);
  template <class F> Route& get(std::string p, F&& f) { return route("GET", std::move(p), std::forward<F>(f)); }
  template <class F> Route& post(std::string p, F&& f) { return route("POST", std::move(p), std::forward<F>(f)); }
  template <class F> Route& patch(std::string p, F&& f) { return route("PATCH", std::move(p), std::forward<F>(f)); }
  template <class F> Route& put(std::string p, F&& f) { return route("PUT", std::move(p), std::forward<F>(f)); }
  template <class F> Route& del(std::string p, F&& f) { return route("DELETE", std::move(p), std::forward<F>(f)); }

  // A route group: every route registered through it gets the prefix ("" is the prefix itself).
  class Group {
   public:
    Group(App& app, std::string prefix) : app_(app), prefix_(std::move(prefix)) {}
    template <class F> Route& get(std::string p, F&& f) { return app_.get(prefix_ + p, std::forward<F>(f)); }
    template <class F> Route& post(std::string p, F&& f) { return app_.post(prefix_ + p, std::forward<F>(f)); }
    template <class F> Route& patch(std::string p, F&& f) { return app_.patch(prefix_ + p, std::forward<F>(f)); }
    template <class F> Route& del(std::string p, F&& f) { return app_.del(prefix_ + p, std::forward<F>(f)); }

   private:
    App& app_;
    std::string prefix_;
  };
  Group group(std::string prefix) { return Group(*this, std::move(prefix)); }

  // Serves the files of `dir` for every path no route took (GET/HEAD only; a folder answers
  // with its index.html). Registered last.
  void mount_static(std::filesystem::path dir);

  // Life-cycle hooks, run on the loop: start-up before the server listens, stopping when a stop
  // is asked while the server still listens (the port stays taken until it returns, so no new
  // copy of the program starts beside work that is still ending), shut-down after it stops
  // accepting.
  using Hook = std::function<boost::asio::awaitable<void>()>;
  void on_startup(Hook h) { startup_ = std::move(h); }
  void on_stopping(Hook h) { stopping_ = std::move(h); }
  void on_shutdown(Hook h) { shutdown_ = std::move(h); }
  const Hook& startup_hook() const { return startup_; }
  const Hook& stopping_hook() const { return stopping_; }
  const Hook& shutdown_hook() const { return shutdown_; }

  // Finds the route of a request and fills req.params. Never throws.
  Match match(Request& req) const;
  // Converts declared query parameters and reads the body record; returns the issues (empty: fine).
  Issues validate(const Route& r, Request& req) const;
  const std::vector<std::unique_ptr<Route>>& routes() const { return routes_; }
  const std::optional<std::filesystem::path>& static_root() const { return static_root_; }

 private:
  Route& add(std::unique_ptr<Route> r);
  std::string title_;
  std::vector<std::unique_ptr<Route>> routes_;
  std::optional<std::filesystem::path> static_root_;
  Hook startup_;
  Hook stopping_;
  Hook shutdown_;
};

// The refusal and failure envelopes.
Reply refusal_reply(const HttpRefusal& r);
// A refusal raised below the HTTP layer, answered as the HttpRefusal of its reason's status
// (invalid 400, missing 404, busy 409, upstream 502, failed 500) with its text as the detail.
int status_of(const Refusal& r);
Reply refusal_reply(const Refusal& r);
Reply validation_reply(const Issues& issues);
// The catch-all: status 500 {"ok":false,"detail":text}; the failure goes to the technical log.
Reply failure_reply(std::string_view method, std::string_view target, const std::exception_ptr& e);

// Percent-decoding ('+' as a blank only in query strings) and splitting of a request target into
// the decoded path and the decoded query pairs.
std::string percent_decode(std::string_view s, bool plus_as_space = false);
void parse_target(Request& req);

// The process's application, built once by build_app() (see server.h) before the server starts.
App& app();

// ---------------------------------------------------------------------------------------------
// Template definitions.

namespace detail {
template <class T>
struct is_awaitable_reply : std::false_type {};
template <class E>
struct is_awaitable_reply<boost::asio::awaitable<Reply, E>> : std::true_type {};
}  // namespace detail

template <class F>
Route& App::route(std::string method, std::string pattern, F&& f) {
  auto r = std::make_unique<Route>();
  r->method = std::move(method);
  r->pattern = std::move(pattern);
  using Res = std::invoke_result_t<F&, Request&>;
  if constexpr (detail::is_awaitable_reply<Res>::value) {
    r->coro = CoroHandler(std::forward<F>(f));
  } else {
    r->plain = [fn = std::forward<F>(f)](Request& q) mutable -> Reply { return Reply(fn(q)); };
  }
  return add(std::move(r));
}

// Declared in records.h for each request record.
template <class R>
R read_record(const Request& req, Issues& issues);

template <class R>
Route& Route::body() {
  body_reader = [](Request& req, Issues& issues) {
    size_t before = issues.count();
    R rec = read_record<R>(req, issues);
    if (issues.count() == before) req.record = std::move(rec);
  };
  return *this;
}

}  // namespace zrstudio::api
