/*
 * Turns a raw request target into a routed, validated request, and turns results and failures into
 * replies. parse_target splits the target into a path and query pairs, App::match picks a route, a
 * static file or a status from the path, and App::validate fills the converted arguments and the
 * body record that a handler reads. These steps depend on that order, since each reads what the
 * one before it wrote into the Request. Refusals, validation issues and unexpected exceptions
 * become JSON bodies under "detail". Process-wide state is the application object, the
 * poster-frame semaphore and a mutex-guarded pool of large reply buffers.
 */
#include "zrstudio/api/app.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <system_error>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "zrstudio/base/json_text.h"
#include "zrstudio/base/text.h"

namespace zrstudio::api {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes of 0x80 and above become where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Value of one hex digit, or -1 for any other character, which lets percent_decode leave a
// malformed escape as it stands.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The views point into the caller's text, so that text must outlive the result and stay unchanged
// while it is in use.
std::vector<std::string_view> split_path(std::string_view p) {
  // "/a/b" -> ["a","b"]; "/" -> [""]; keeps empty segments so "/a/" never equals "/a".
  std::vector<std::string_view> out;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  size_t start = 0;
  while (true) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) {
      // The last segment is pushed even when empty, so the result has at least one element: for
      // "/a/" start equals the length and substr gives "".
      out.push_back(p.substr(start));
      break;
    }
    out.push_back(p.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Turns a route pattern into segments once, at registration, so that matching needs no parsing of
// braces. "/files/{rel:path}" becomes the literal "files" and a Rest segment named "rel". Braces
// count only when they enclose the whole segment: "v{n}" stays a literal.
std::vector<Route::Seg> compile(const std::string& pattern) {
  std::vector<Route::Seg> segs;
  for (auto part : split_path(pattern)) {
    // The size test comes first because front() and back() are undefined on an empty segment,
    // which the pattern "/" produces.
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      std::string_view inner = part.substr(1, part.size() - 2);
      auto colon = inner.find(':');
      if (colon != std::string_view::npos && inner.substr(colon + 1) == "path") {
        segs.push_back({std::string(inner.substr(0, colon)), Route::Seg::Rest});
      } else {
        // A suffix other than "path" is dropped, so "{n:int}" is a plain parameter named "n" with
        // no check of its value. Without a colon, substr(0, npos) takes the whole name.
        segs.push_back({std::string(inner.substr(0, colon)), Route::Seg::Param});
      }
    } else {
      segs.push_back({std::string(part), Route::Seg::Literal});
    }
  }
  return segs;
}

// Matches a decoded path against a compiled template, collecting the parameters.
bool match_segs(const std::vector<Route::Seg>& segs, const std::vector<std::string_view>& parts,
                std::vector<std::pair<std::string, std::string>>* params) {
  // With params null this is a pure test. With params set, a mismatch found late leaves the
  // parameters already collected in place, which is why App::match tests first and collects in a
  // second call.
  size_t i = 0;
  for (; i < segs.size(); ++i) {
    const auto& s = segs[i];
    if (s.kind == Route::Seg::Rest) {
      // The rest of the path, "/" included; it must not be empty.
      if (i >= parts.size()) return false;
      std::string rest;
      for (size_t j = i; j < parts.size(); ++j) {
        if (j > i) rest += '/';
        rest.append(parts[j]);
      }
      if (rest.empty()) return false;
      // Rest ends the match at once, so segments after it in a pattern would not be looked at. For
      // "/files/{rel:path}", the path "/files/a/b" gives rel = "a/b".
      if (params) params->emplace_back(s.text, std::move(rest));
      return true;
    }
    if (i >= parts.size()) return false;
    if (s.kind == Route::Seg::Literal) {
      if (parts[i] != s.text) return false;
    } else {
      // A parameter needs text: "/api/tasks/" does not match "/api/tasks/{tid}" with an empty tid.
      if (parts[i].empty()) return false;
      if (params) params->emplace_back(s.text, std::string(parts[i]));
    }
  }
  // All segments fitted; leftover parts still mean no match, so "/a/b/c" is not taken by the
  // pattern "/a/b".
  return i == parts.size();
}

bool parse_int(std::string_view s, int64_t& out) {
  // Decimal text with an optional sign and surrounding blanks.
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // from_chars accepts a minus sign but not a plus, so the plus is removed by hand.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Both tests are needed: ec catches text with no number and values outside int64_t, while the
  // pointer test rejects trailing text such as "12x", where from_chars succeeds after "12".
  return ec == std::errc() && p == s.data() + s.size();
}

// The words are compared without regard to case. Anything else, empty text and surrounding blanks
// included, gives nullopt, which validate reports as an issue.
std::optional<bool> parse_bool(std::string_view s) {
  auto l = lower(s);
  if (l == "true" || l == "1" || l == "yes" || l == "on") return true;
  if (l == "false" || l == "0" || l == "no" || l == "off") return false;
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Percent-decoding (exposed through Request parsing in the server; kept here for the matcher).

std::string percent_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // An escape needs two more characters. A cut or malformed one is copied literally, so "100%"
    // and "%zz" come out unchanged.
    if (c == '%' && i + 2 < s.size()) {
      int h = hexval(s[i + 1]), l = hexval(s[i + 2]);
      if (h >= 0 && l >= 0) {
        // For "%41" this gives 4 * 16 + 1 = 65, the letter A. The continue below also skips the
        // plus test, so "%2B" yields a real plus sign even in a query string.
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    if (c == '+' && plus_as_space) c = ' ';
    out.push_back(c);
  }
  return out;
}

// Splits first and decodes after, so an escaped separator stays part of its value.
// "/x%20y?a=1%262&b" gives the path "/x y" and the pairs ("a", "1&2") and ("b", "").
void parse_target(Request& req) {
  std::string_view t = req.target;
  auto q = t.find('?');
  std::string_view path = t.substr(0, q);
  req.raw_query = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
  req.path = percent_decode(path, false);
  req.query.clear();
  // This view reads req.raw_query, which must not change during the loop; the pairs stored are
  // decoded copies.
  std::string_view rq = req.raw_query;
  while (!rq.empty()) {
    auto amp = rq.find('&');
    std::string_view pair = rq.substr(0, amp);
    rq = amp == std::string_view::npos ? std::string_view() : rq.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first "=" separates, so "a=b=c" gives the value "b=c".
    auto eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    req.query.emplace_back(percent_decode(k, true), percent_decode(v, true));
  }
}

// ---------------------------------------------------------------------------------------------

App& app() {
  // Built on the first call; the language makes that initialization happen once even when several
  // threads arrive together.
  static App the_app;
  return the_app;
}

std::counting_semaphore<3>& vthumb_gate() {
  // One gate for the whole process. Each acquire must be paired with a release on failure paths
  // too, because a lost slot lowers the limit until the program ends.
  static std::counting_semaphore<3> gate(3);
  return gate;
}

std::optional<std::string> Request::header(std::string_view lower_name) const {
  // The comparison is exact, so the caller must pass the name in lower case; "Content-Type" would
  // find nothing. Of repeated headers the first is returned.
  for (const auto& [k, v] : headers)
    if (k == lower_name) return v;
  return std::nullopt;
}

const std::string& Request::param(std::string_view name) const {
  // Static because the function returns a reference, which must stay valid after the call when no
  // parameter matched.
  static const std::string empty;
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return empty;
}

std::optional<std::string> Request::query_value(std::string_view name) const {
  // For "?a=1&a=2" this returns "1"; validate goes through here too, so later duplicates do not
  // reach args.
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return std::nullopt;
}

std::string Request::q_text(std::string_view name) const {
  // at() throws for a name missing from args, so a handler may read these only after validate
  // filled them without issues.
  return args.at(std::string(name)).get<std::string>();
}
int64_t Request::q_int(std::string_view name) const { return args.at(std::string(name)).get<int64_t>(); }
bool Request::q_bool(std::string_view name) const { return args.at(std::string(name)).get<bool>(); }

// ---------------------------------------------------------------------------------------------
// Replies.

namespace {
// JSON has no not-a-number or infinity; a reply holding one is a fault, not a "null".
void refuse_non_finite(const ojson& v) {
  if (v.is_number_float()) {
    if (!std::isfinite(v.get<double>())) throw std::domain_error("Out of range float values are not JSON compliant");
  } else if (v.is_structured()) {
    // Iterating a JSON object yields its values, so this reaches numbers at any depth of arrays
    // and objects.
    for (const auto& e : v) refuse_non_finite(e);
  }
}
}  // namespace

Reply::Reply(const ojson& v, int st) : status(st) {
  refuse_non_finite(v);
  body = json_text::compact(v);
}

Reply Reply::json(const ojson& v, int status) { return Reply(v, status); }

Reply Reply::html(std::string text, int status) {
  Reply r;
  r.status = status;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::move(text);
  return r;
}

Reply Reply::bytes(std::string data, std::string content_type, int status) {
  Reply r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(data);
  return r;
}

Reply Reply::send_file(std::filesystem::path p, std::string content_type) {
  Reply r;
  // The type must be worked out before the next line moves p away, since the fallback reads its
  // file name.
  r.content_type = content_type.empty() ? content_type_for(p.filename().string()) : std::move(content_type);
  r.file = std::move(p);
  return r;
}

namespace reply_buffers {
namespace {
// Enough for every connection of a busy page and a few clients at once, never more than this.
constexpr std::size_t MAX_KEPT = 16;
// 64 MiB in total, on top of the count limit: sixteen buffers of several megabytes each could
// otherwise hold far more.
constexpr std::size_t MAX_KEPT_BYTES = 64u << 20;

// The mutex guards both members. bytes is the sum of the capacities in bufs, not of their lengths,
// so the two must change under the same lock.
struct Kept {
  std::mutex m;
  std::vector<std::string> bufs;
  std::size_t bytes = 0;
};
Kept& kept() {
  static Kept* k = new Kept;  // outlives threads still writing replies at exit
  return *k;
}
}  // namespace

// With 512 KiB, 2 MiB and 4 MiB kept, a request for 1 MiB takes the 2 MiB buffer, and one for 8
// MiB takes the 4 MiB buffer and grows it. The buffer leaves the pool, so its user owns it until
// give_back.
std::string take(std::size_t want) {
  std::string out;
  {
    Kept& k = kept();
    std::lock_guard lk(k.m);
    if (!k.bufs.empty()) {
      // The smallest that fits; failing that the largest, which grows the least.
      auto fit = k.bufs.end(), largest = k.bufs.begin();
      for (auto it = k.bufs.begin(); it != k.bufs.end(); ++it) {
        if (it->capacity() >= want && (fit == k.bufs.end() || it->capacity() < fit->capacity())) fit = it;
        if (it->capacity() > largest->capacity()) largest = it;
      }
      auto best = fit != k.bufs.end() ? fit : largest;
      out = std::move(*best);
      k.bufs.erase(best);
      // The capacity moved along with the buffer, so this subtracts the amount give_back added.
      k.bytes -= out.capacity();
    }
  }
  // Emptied before reserve so that growing does not copy the old reply's text. Both steps run
  // after the lock is released, keeping a large allocation from holding up other threads.
  out.clear();
  out.reserve(want);
  return out;
}

void give_back(std::string&& body) {
  // Taking the buffer over here leaves the caller's text empty whatever happens next. As b is
  // declared before the lock, a refused buffer is freed after the mutex is released.
  std::string b = std::move(body);
  body.clear();
  if (b.capacity() < LARGE) return;
  b.clear();
  Kept& k = kept();
  std::lock_guard lk(k.m);
  if (k.bufs.size() >= MAX_KEPT || k.bytes + b.capacity() > MAX_KEPT_BYTES) return;  // freed on leaving
  k.bytes += b.capacity();
  k.bufs.push_back(std::move(b));
}

void release() {
  // The buffers are swapped out under the lock and freed outside it, so threads calling take or
  // give_back do not wait for the frees. They must be gone before the trim, or their pages could
  // not be handed back.
  std::vector<std::string> gone;
  {
    Kept& k = kept();
    std::lock_guard lk(k.m);
    gone.swap(k.bufs);
    k.bytes = 0;
  }
  gone.clear();
#if defined(__GLIBC__)
  // Megabyte blocks freed on several threads stay in the allocator's per-thread heaps; this hands
  // their pages back.
  ::malloc_trim(0);
#endif
}

std::size_t kept_bytes() {
  Kept& k = kept();
  std::lock_guard lk(k.m);
  return k.bytes;
}
}  // namespace reply_buffers

std::string content_type_for(std::string_view filename) {
  // Only the last ending counts: "a.tar.gz" is looked up as ".gz", which the table lacks, and
  // falls back to the unknown type.
  auto dot = filename.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext = lower(filename.substr(dot));
  static const std::pair<const char*, const char*> table[] = {
      {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},    {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},  {".svg", "image/svg+xml"},
      {".png", "image/png"},                  {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                {".webp", "image/webp"},
      {".bmp", "image/bmp"},                  {".gif", "image/gif"},
      {".ico", "image/vnd.microsoft.icon"},   {".mp4", "video/mp4"},
      {".m4v", "video/mp4"},                  {".mov", "video/quicktime"},
      {".webm", "video/webm"},                {".mkv", "video/x-matroska"},
      {".mp3", "audio/mpeg"},                 {".wav", "audio/x-wav"},
      {".m4a", "audio/mp4"},                  {".woff", "font/woff"},
      {".woff2", "font/woff2"},               {".ttf", "font/ttf"},
      {".zip", "application/zip"},            {".pdf", "application/pdf"},
  };
  for (const auto& [e, t] : table)
    if (ext == e) return t;
  return "application/octet-stream";
}

std::string media_type_for(std::string_view filename) {
  auto dot = filename.rfind('.');
  if (dot == std::string_view::npos) return "";
  const std::string ext = lower(filename.substr(dot));
  // This list decides what send_user_file shows inline. SVG and HTML are absent because both can
  // carry script; adding an ending here also stops files of that kind from being sent as
  // attachments.
  static const std::pair<const char*, const char*> table[] = {
      {".png", "image/png"},   {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},  {".webp", "image/webp"},
      {".gif", "image/gif"},   {".bmp", "image/bmp"},       {".avif", "image/avif"},  {".mp4", "video/mp4"},
      {".m4v", "video/x-m4v"}, {".mov", "video/quicktime"}, {".webm", "video/webm"},  {".mkv", "video/x-matroska"},
  };
  for (const auto& [e, t] : table)
    if (ext == e) return t;
  return "";
}

Reply send_user_file(std::filesystem::path p) {
  // Both name and type are copied out before p is moved into the reply.
  const std::string name = p.filename().string();
  const std::string type = media_type_for(name);
  if (!type.empty()) return Reply::send_file(std::move(p), type);
  Reply r = Reply::send_file(std::move(p), "application/octet-stream");
  // The name travels percent-encoded: it may hold quotes, line ends or any UTF-8.
  std::string enc;
  static const char* hex = "0123456789ABCDEF";
  // unsigned char keeps the shift below from going negative. A blank (0x20) becomes "%20", and the
  // two UTF-8 bytes C3 A9 become "%C3%A9".
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      enc.push_back(static_cast<char>(c));
    } else {
      enc.push_back('%');
      enc.push_back(hex[c >> 4]);
      enc.push_back(hex[c & 15]);
    }
  }
  r.headers.emplace_back("Content-Disposition", "attachment; filename*=UTF-8''" + enc);
  // Tells the browser to keep to the declared type instead of guessing one from the content.
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

ojson ok() {
  ojson o = ojson::object();
  o["ok"] = true;
  return o;
}

ojson ok(std::initializer_list<std::pair<const std::string, ojson>> named) {
  ojson o = ok();
  // Assignment by key: a repeated name keeps its first position and takes the last value, and a
  // member named "ok" replaces the true set above.
  for (const auto& [k, v] : named) o[k] = v;
  return o;
}

ojson ok_with(const ojson& members) {
  ojson o = ok();
  // A value that is not an object adds nothing, leaving the bare envelope.
  if (members.is_object())
    for (auto it = members.begin(); it != members.end(); ++it) o[it.key()] = it.value();
  return o;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

// This overload lets handlers pass a literal; without it the string and JSON constructors would be
// equally good candidates and the call ambiguous.
HttpRefusal::HttpRefusal(int st, const char* d) : HttpRefusal(st, std::string(d)) {}
HttpRefusal::HttpRefusal(int st, std::string d) : status(st), detail(std::move(d)) {
  // Read back from detail because d has already been moved from.
  what_ = detail.get<std::string>();
}
HttpRefusal::HttpRefusal(int st, ojson d) : status(st), detail(std::move(d)) {
  // Filled in before what_ is built, so the exception text and the reply agree. A status unknown
  // to reason_phrase gives an empty detail.
  if (detail.is_null()) detail = std::string(reason_phrase(status));
  what_ = detail.is_string() ? detail.get<std::string>() : json_text::compact(detail);
}
const char* HttpRefusal::what() const noexcept { return what_.c_str(); }

namespace {
// Members of arrays and objects an echoed value keeps, over all its levels together.
constexpr std::size_t ECHO_MEMBERS = 40;

std::string cut_text(const std::string& s) {
  // A quick test in bytes: a character takes at least one byte, so text of up to 200 bytes cannot
  // exceed 200 characters. Longer text may still fit, as 150 two-byte letters do at 300 bytes,
  // hence the second comparison before the ellipsis is added.
  if (s.size() <= Issues::TEXT_ECHO) return s;
  std::string out = text::first_chars(s, Issues::TEXT_ECHO);
  if (out.size() == s.size()) return s;
  return out + "…";
}

// left is one budget shared by reference over all levels, spent before going down. From 40, two
// inner arrays of 30 numbers come out with 30 and 8: the first costs 1 + 30, the second 1 + 8.
// Since each level down costs one, the budget also bounds the recursion depth.
ojson echo_within(const ojson& v, std::size_t& left) {
  if (v.is_string()) return cut_text(v.get_ref<const std::string&>());
  if (!v.is_structured()) return v;
  ojson out = v.is_array() ? ojson::array() : ojson::object();
  for (auto it = v.begin(); it != v.end() && left > 0; ++it) {
    --left;
    if (v.is_array()) out.push_back(echo_within(*it, left));
    else out[cut_text(it.key())] = echo_within(*it, left);
  }
  return out;
}
}  // namespace

ojson echo_of(const ojson& v) {
  std::size_t left = ECHO_MEMBERS;
  return echo_within(v, left);
}

void Issues::add(std::string type, ojson loc, std::string msg, ojson input, ojson ctx) {
  // Counted before the cap is tested, so empty() and count() stay right for issues that are not
  // listed.
  ++total_;
  if (list.size() >= MAX_LISTED) return;
  ojson i = ojson::object();
  i["type"] = std::move(type);
  // The location is shortened as well as the input, so long names in it cannot swell the reply.
  i["loc"] = echo_of(loc);
  i["msg"] = cut_text(msg);
  i["input"] = echo_of(input);
  if (!ctx.is_null()) i["ctx"] = echo_of(ctx);
  list.push_back(std::move(i));
}

// Parentheses matter here: with braces, nlohmann::json can take the list as the single element of
// a new array.
ValidationError::ValidationError(ojson i) : issues(std::move(i)) {}

Reply refusal_reply(const HttpRefusal& r) {
  ojson o = ojson::object();
  o["detail"] = r.detail;
  return Reply(o, r.status);
}

int status_of(const Refusal& r) {
  // No default case, so compilers can warn when a new reason lacks a status; the return after the
  // switch covers values outside the enumerators.
  switch (r.reason()) {
    case Refusal::Reason::invalid: return 400;
    case Refusal::Reason::missing: return 404;
    case Refusal::Reason::busy: return 409;
    case Refusal::Reason::upstream: return 502;
    case Refusal::Reason::failed: return 500;
  }
  return 400;
}

Reply refusal_reply(const Refusal& r) { return refusal_reply(HttpRefusal(status_of(r), std::string(r.what()))); }

Reply validation_reply(const Issues& issues) {
  ojson o = ojson::object();
  o["detail"] = issues.list;
  // With 53 issues reported, 50 are listed and one closing entry gives 3 as the number left out,
  // making 51 entries in "detail".
  if (issues.count() > issues.list.size()) {
    // The ones not listed are only counted.
    const std::size_t more = issues.count() - issues.list.size();
    ojson i = ojson::object();
    i["type"] = "too_many_issues";
    i["loc"] = ojson::array({"body"});
    i["msg"] = "Còn " + std::to_string(more) + " lỗi khác không liệt kê";
    i["input"] = nullptr;
    ojson ctx = ojson::object();
    ctx["more"] = more;
    i["ctx"] = std::move(ctx);
    o["detail"].push_back(std::move(i));
  }
  return Reply(o, 422);
}

Reply failure_reply(std::string_view method, std::string_view target, const std::exception_ptr& e) {
  std::string text;
  try {
    // Rethrowing is the way to get at the text behind an exception_ptr. The pointer must hold an
    // exception, since rethrowing a null one is undefined.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    text = ex.what();
  } catch (...) {
    text = "unknown failure";
  }
  // Technical log only: never the activity log.
  spdlog::error("Unhandled failure in {} {}: {}", method, target, text);
  ojson o = ojson::object();
  o["ok"] = false;
  o["detail"] = text;
  return Reply(o, 500);
}

// ---------------------------------------------------------------------------------------------
// Route table.

Route& Route::query(std::string name, ParamType type, std::optional<ojson> def) {
  // validate walks the parameters in the order they are declared, which is also the order of their
  // issues.
  queries.push_back({std::move(name), type, std::move(def)});
  return *this;
}

App::App(std::string title) : title_(std::move(title)) {}

Route& App::add(std::unique_ptr<Route> r) {
  r->segs = compile(r->pattern);
  // Routes are held by pointer so that their addresses survive growth of the vector; the reference
  // returned for chaining and Match::route both rely on this.
  routes_.push_back(std::move(r));
  return *routes_.back();
}

// Besides serving files, a mounted folder changes the answer for unknown paths: methods other than
// GET and HEAD then get 405 instead of 404.
void App::mount_static(std::filesystem::path dir) { static_root_ = std::move(dir); }

// The first registered route that fits both path and method wins, so a literal path must be
// registered before a parameter pattern of the same method that would also take it. On success
// status stays 0 and either route or static_file is set.
Match App::match(Request& req) const {
  Match m;
  auto parts = split_path(req.path);
  bool path_seen = false;
  // HEAD is answered by GET routes (without the body).
  const std::string& method = req.method;
  for (const auto& r : routes_) {
    if (!match_segs(r->segs, parts, nullptr)) continue;
    if (r->method == method || (method == "HEAD" && r->method == "GET")) {
      // Cleared so that parameters of an earlier match on the same request do not remain in front
      // of the new ones, where param would find them first.
      req.params.clear();
      match_segs(r->segs, parts, &req.params);
      m.route = r.get();
      return m;
    }
    // Remembered rather than answered at once, because a later route may take the same path with
    // the right method.
    path_seen = true;
  }
  // Tested before the folder, so a known API path with the wrong method gets 405 and is not looked
  // up as a file.
  if (path_seen) {
    m.status = 405;
    return m;
  }
  if (static_root_) {
    // The folder takes every path no route took; it only reads.
    if (method != "GET" && method != "HEAD") {
      m.status = 405;
      return m;
    }
    std::filesystem::path rel;
    for (auto p : parts) {
      // Empty segments are skipped, so "/" leads to the root folder itself and "/a//b" to a/b.
      if (p.empty()) continue;
      // The path is already decoded, so "%2e%2e" arrives here as ".." and would otherwise climb
      // out of the folder.
      if (p == ".." || p == "." || p.find('\\') != std::string_view::npos || p.find('\0') != std::string_view::npos) {
        m.status = 404;
        return m;
      }
      rel /= std::string(p);
    }
    std::error_code ec;
    auto full = *static_root_ / rel;
    // The error_code overloads report a failed lookup as false instead of throwing, so an
    // unreadable entry ends as 404.
    if (std::filesystem::is_directory(full, ec)) full /= "index.html";
    if (!std::filesystem::is_regular_file(full, ec)) {
      m.status = 404;
      return m;
    }
    m.static_file = full;
    return m;
  }
  m.status = 404;
  return m;
}

// Collects the issues of all query parameters and of the body in one pass, so the client sees them
// together. The handler must not run when there are any, because args or record may then be
// incomplete.
Issues App::validate(const Route& r, Request& req) const {
  Issues issues;
  req.args = ojson::object();
  for (const auto& q : r.queries) {
    auto raw = req.query_value(q.name);
    ojson loc = ojson::array({"query", q.name});
    if (!raw) {
      if (!q.def) {
        issues.add("missing", loc, "Field required", nullptr);
      } else {
        // The default is stored as given, without conversion, so its JSON type must match the
        // declared one.
        req.args[q.name] = *q.def;
      }
      continue;
    }
    // A parameter sent without a value counts as present: "?since=" gives empty text for Text but
    // an issue for Int and Bool, not the default.
    switch (q.type) {
      case ParamType::Text:
        req.args[q.name] = *raw;
        break;
      case ParamType::Int: {
        int64_t v = 0;
        if (parse_int(*raw, v)) {
          req.args[q.name] = v;
        } else {
          issues.add("int_parsing", loc, "Input should be a valid integer, unable to parse string as an integer",
                     *raw);
        }
        break;
      }
      case ParamType::Bool: {
        auto b = parse_bool(*raw);
        if (b) {
          req.args[q.name] = *b;
        } else {
          issues.add("bool_parsing", loc, "Input should be a valid boolean, unable to interpret input", *raw);
        }
        break;
      }
    }
  }
  // Runs even when query parameters failed. Route::body compares the issue count before and after
  // its reader, so earlier query issues do not keep a good record from being stored.
  if (r.body_reader) r.body_reader(req, issues);
  return issues;
}

}  // namespace zrstudio::api
