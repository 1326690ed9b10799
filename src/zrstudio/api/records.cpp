/*
 * Turns JSON request bodies into typed records and collects every problem found on the way as an
 * issue, so that one reply can report several bad fields together. read_record hands the body to
 * parse_body and the resulting value to record_from_json, where a record's `fields` list drives a
 * FieldReader; each member then passes through take or the std::optional template into one typed
 * check. The same `fields` lists drive a FieldWriter in fields_of, so names and order are kept in
 * one place for both directions. A bad value does not stop the reading or throw: the Issues object
 * shared by all steps is the sole sign of failure, and a record is fit for use only when it is
 * empty. read_proxy_ids stands apart because its body is a bare list, not an object.
 */
#include "zrstudio/api/records.h"

#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <string_view>

#include "zrstudio/api/record_reader.h"
#include "zrstudio/base/json_text.h"
#include "zrstudio/base/text.h"

namespace zrstudio::api {

namespace {

// Ceilings of the short free texts (names, labels, notes), in characters. Without them one
// request could store a name of megabytes that every later listing carries.
constexpr std::size_t NAME_LIMIT = 200;
constexpr std::size_t NOTE_LIMIT = 5000;
// Ids of rows (accounts, proxies) are short; a longer one names nothing.
constexpr std::size_t ID_LIMIT = 64;
// Longest folder path taken, in bytes (the system's own limit for a path).
constexpr std::size_t PATH_LIMIT = 4096;

// The values a task's fields may take.
constexpr Choices RATIOS = {"9:16", "16:9", "1:1", "4:3", "3:4"};
// An initializer_list merely points at its array. At namespace scope that array lasts as long as
// the constant itself, so these lists can be passed by value to the reader at no cost; a list
// built inside a function and kept past its end would dangle.
constexpr Choices MODES = {"free", "model"};
constexpr Choices REF_MODES = {"pair", "shared"};

// The reader's message without the library's "[json.exception...] " prefix.
std::string reader_message(const std::exception& e) {
  // The view points into the exception's own buffer, hence the copy on return.
  // "[json.exception.out_of_range.406] number overflow parsing '1e400'" becomes "number overflow
  // parsing '1e400'"; a text without a leading "[" or without "] " comes back whole.
  std::string_view m = e.what();
  if (!m.empty() && m.front() == '[') {
    auto close = m.find("] ");
    if (close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  return std::string(m);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// FieldReader

template <class F>
void FieldReader::take(const char* name, bool required, F&& read) {
  // An absent optional member leaves the target untouched, which is how the record's member
  // initialiser becomes the default. A member that is present as null is not absent: it goes to
  // `read`, and the plain typed checks refuse it. The bool from `read` is dropped because the
  // check has already added its issue. This template can live in the .cpp because all its calls
  // are here; the header's own template goes through read_value instead.
  auto it = obj_.find(name);
  if (it == obj_.end()) {
    if (required) issues_.add("missing", loc(name), "Field required", obj_);
    return;
  }
  read(*it);
}

void FieldReader::req(const char* name, std::string& out) { take(name, true, [&](const ojson& v) { return text(name, v, out); }); }
void FieldReader::opt(const char* name, std::string& out) { take(name, false, [&](const ojson& v) { return text(name, v, out); }); }
void FieldReader::req(const char* name, int64_t& out) { take(name, true, [&](const ojson& v) { return integer(name, v, out); }); }
void FieldReader::opt(const char* name, int64_t& out) { take(name, false, [&](const ojson& v) { return integer(name, v, out); }); }
void FieldReader::opt(const char* name, bool& out) { take(name, false, [&](const ojson& v) { return boolean(name, v, out); }); }
void FieldReader::req(const char* name, TextList& out) { take(name, true, [&](const ojson& v) { return texts(name, v, out); }); }
void FieldReader::opt(const char* name, TextList& out) { take(name, false, [&](const ojson& v) { return texts(name, v, out); }); }

void FieldReader::req(const char* name, std::string& out, std::size_t max) {
  // The order matters: text fills `out`, which short_enough then measures, and the && skips the
  // measuring when the value was no string, so one member gives one issue at most.
  take(name, true, [&](const ojson& v) { return text(name, v, out) && short_enough(name, out, max); });
}
void FieldReader::opt(const char* name, std::string& out, std::size_t max) {
  take(name, false, [&](const ojson& v) { return text(name, v, out) && short_enough(name, out, max); });
}
void FieldReader::opt(const char* name, std::optional<std::string>& out, std::size_t max) {
  // The header's template handles absent and null (both none) and the type check. What is left
  // here is the length, and a text that is too long is turned back into none.
  opt(name, out);
  if (out && !short_enough(name, *out, max)) out.reset();
}

void FieldReader::opt(const char* name, std::string& out, Choices allowed) {
  take(name, false, [&](const ojson& v) { return text(name, v, out) && one_of(name, out, allowed); });
}
void FieldReader::opt(const char* name, std::optional<std::string>& out, Choices allowed) {
  // Same two steps as for the length: read as an optional text first, then reset to none when the
  // value is not in the list. Null is therefore accepted without being one of the choices.
  opt(name, out);
  if (out && !one_of(name, *out, allowed)) out.reset();
}

void FieldReader::folder(const char* name, std::optional<std::string>& out) {
  opt(name, out);
  if (!out) return;
  // Measured in bytes, unlike short_enough, since the system's limit counts bytes: 2000 letters of
  // three bytes each make 6000 and are refused.
  if (out->size() > PATH_LIMIT) {
    ojson ctx = ojson::object();
    ctx["max_length"] = PATH_LIMIT;
    issues_.add("string_too_long", loc(name), "Đường dẫn thư mục quá dài (tối đa " + std::to_string(PATH_LIMIT) + " byte)",
                *out, ctx);
    out.reset();
    return;
  }
  // The stripped copy serves the checks alone; `out` keeps the text as sent. A blank text
  // therefore passes and stays in the record as it came, so users of the field must treat it like
  // none.
  const std::string dir = text::strip(*out);
  if (dir.empty()) return;
  const std::filesystem::path p(dir);
  const char* refusal = nullptr;
  // A NUL byte inside the text would end the path early in system calls, which would then act on
  // another folder than the one checked here. The root test compares the normalised form, so "/",
  // "/." and "/home/.." are all refused. It works on the text only: the disk is not read, links
  // are not followed and the folder need not exist.
  if (dir.find('\0') != std::string::npos || !p.is_absolute())
    refusal = "Thư mục lưu phải là đường dẫn đầy đủ (bắt đầu từ gốc ổ đĩa)";
  else if (p.lexically_normal() == p.root_path())
    refusal = "Không dùng thư mục gốc của ổ đĩa làm thư mục lưu — hãy chọn một thư mục con";
  if (refusal) {
    issues_.add("value_error", loc(name), refusal, *out);
    out.reset();
  }
}

ojson FieldReader::loc(const char* name) const { return ojson::array({"body", name}); }

// These overloads let the header's std::optional template pick the check from the member's type,
// without naming the type in the field list.
bool FieldReader::read_value(const char* n, const ojson& v, std::string& out) { return text(n, v, out); }
bool FieldReader::read_value(const char* n, const ojson& v, int64_t& out) { return integer(n, v, out); }
bool FieldReader::read_value(const char* n, const ojson& v, bool& out) { return boolean(n, v, out); }
bool FieldReader::read_value(const char* n, const ojson& v, TextList& out) { return texts(n, v, out); }
// For members held as raw JSON: only the outer list is checked, and its elements are copied as
// they are, whatever their types.
bool FieldReader::read_value(const char* n, const ojson& v, ojson& out) {
  if (!v.is_array()) {
    issues_.add("list_type", loc(n), "Input should be a valid list", v);
    return false;
  }
  out = v;
  return true;
}

// Nothing is converted or trimmed: a number is refused, not turned into text, and an empty string
// is accepted.
bool FieldReader::text(const char* n, const ojson& v, std::string& out) {
  if (!v.is_string()) {
    issues_.add("string_type", loc(n), "Input should be a valid string", v);
    return false;
  }
  out = v.get<std::string>();
  return true;
}

bool FieldReader::short_enough(const char* n, const std::string& v, std::size_t max) {
  // A text never has more characters than bytes, so a byte size within the limit settles it
  // without counting. Only longer texts are counted: 200 letters of three bytes each are 600 bytes
  // but still fit a limit of 200.
  if (v.size() <= max || text::length(v) <= max) return true;
  // The input echoed back is cut: the issue must not carry the oversized text itself.
  ojson ctx = ojson::object();
  ctx["max_length"] = max;
  issues_.add("string_too_long", loc(n), "String should have at most " + std::to_string(max) + " characters",
              text::first_chars(v, max) + "…", ctx);
  return false;
}

bool FieldReader::one_of(const char* n, const std::string& v, Choices allowed) {
  // The list for the message is built while comparing and thrown away on a match. After a full
  // pass over RATIOS it reads '9:16', '16:9', '1:1', '4:3' hoặc '3:4'; the comparison is exact,
  // including case and spaces.
  std::string listed;
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    const std::string_view a = *(allowed.begin() + i);
    if (v == a) return true;
    listed += (i == 0 ? "" : i + 1 == allowed.size() ? " hoặc " : ", ") + ("'" + std::string(a) + "'");
  }
  ojson ctx = ojson::object();
  ctx["expected"] = listed;
  issues_.add("literal_error", loc(n), "Giá trị phải là " + listed, v, ctx);
  return false;
}

bool FieldReader::integer(const char* n, const ojson& v, int64_t& out) {
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    // Above the largest signed 64-bit value.
    issues_.add("int_type", loc(n), "Input should be a valid integer", v);
    return false;
  }
  if (v.is_number_float()) {
    // JSON has one number type, so a client may send 3.0 or 1e3 for a whole number; these give 3
    // and 1000, while 3.5 is refused. The bounds lie just inside the signed 64-bit range (about
    // 9.22e18), because casting a double outside that range is undefined behaviour.
    double d = v.get<double>();
    // A whole-valued real number is taken as that integer.
    if (std::isfinite(d) && std::floor(d) == d && d >= -9.2e18 && d <= 9.2e18) {
      out = static_cast<int64_t>(d);
      return true;
    }
    issues_.add("int_from_float", loc(n), "Input should be a valid integer, got a number with a fractional part", v);
    return false;
  }
  issues_.add("int_type", loc(n), "Input should be a valid integer", v);
  return false;
}

// Only JSON true and false pass; 0, 1 and "true" are refused.
bool FieldReader::boolean(const char* n, const ojson& v, bool& out) {
  if (!v.is_boolean()) {
    issues_.add("bool_type", loc(n), "Input should be a valid boolean", v);
    return false;
  }
  out = v.get<bool>();
  return true;
}

bool FieldReader::texts(const char* n, const ojson& v, TextList& out) {
  if (!v.is_array()) {
    issues_.add("list_type", loc(n), "Input should be a valid list", v);
    return false;
  }
  // Collected apart from `out` so that a list with a bad item changes nothing. The loop goes on
  // after the first bad item to report them all: ["a", 5, "b", null] adds issues at indexes 1 and
  // 3 and leaves `out` as it was. Copying stops at the first bad item, as the result is lost by
  // then.
  TextList items;
  bool good = true;
  int idx = 0;
  for (const auto& item : v) {
    if (!item.is_string()) {
      issues_.add("string_type", ojson::array({"body", n, idx}), "Input should be a valid string", item);
      good = false;
    } else if (good) {
      items.push_back(item.get<std::string>());
    }
    ++idx;
  }
  if (good) out = std::move(items);
  return good;
}

// Reads the body text as JSON, reporting a missing body, nesting or members beyond the limits or bad
// JSON. Returns a discarded value when an issue was added.
ojson parse_body(const Request& req, Issues& issues) {
  // A body that is present but empty counts as missing, so the parser does not see it. The
  // discarded value tells read_record to stop there, which keeps a second issue about a non-object
  // from being added.
  if (!req.has_body || req.body.empty()) {
    issues.add("missing", ojson::array({"body"}), "Field required", nullptr);
    return ojson(ojson::value_t::discarded);
  }
  // Checked on the text, before a value exists that a route could copy or print.
  if (auto e = excess_at(req.body)) {
    ojson ctx = ojson::object();
    ctx["error"] = e->what();
    issues.add("json_invalid", ojson::array({"body", static_cast<int64_t>(e->at)}), "JSON decode error",
               ojson::object(), ctx);
    return ojson(ojson::value_t::discarded);
  }
  try {
    // parse_error derives from the library's general exception, so its handler has to come first;
    // it alone carries the byte position used there.
    return json_text::parse(req.body);
  } catch (const nlohmann::json::parse_error& e) {
    // Position where reading stopped, counted from 0.
    int64_t pos = e.byte > 0 ? static_cast<int64_t>(e.byte) - 1 : 0;
    // Text that breaks off early can be reported past its last byte; the clamp keeps the position
    // at the body's length at most.
    if (pos > static_cast<int64_t>(req.body.size())) pos = static_cast<int64_t>(req.body.size());
    ojson ctx = ojson::object();
    ctx["error"] = reader_message(e);
    issues.add("json_invalid", ojson::array({"body", pos}), "JSON decode error", ojson::object(), ctx);
    return ojson(ojson::value_t::discarded);
  } catch (const nlohmann::json::exception& e) {
    // Well-formed text the reader still cannot hold, such as a number beyond the range of a
    // double (1e400): as malformed as any other body. The reader names the number it stopped
    // at; its place in the body is where that text first stands.
    const std::string msg = reader_message(e);
    int64_t pos = 0;
    // For the body {"n":1e400} the quoted part is 1e400, found at position 5. When the message
    // quotes nothing, or the quoted text is not in the body, the position stays 0.
    if (auto open = msg.find('\''); open != std::string::npos) {
      auto close = msg.find('\'', open + 1);
      if (close != std::string::npos && close > open + 1) {
        auto at = req.body.find(msg.substr(open + 1, close - open - 1));
        if (at != std::string::npos) pos = static_cast<int64_t>(at);
      }
    }
    ojson ctx = ojson::object();
    ctx["error"] = msg;
    issues.add("json_invalid", ojson::array({"body", pos}), "JSON decode error", ojson::object(), ctx);
    return ojson(ojson::value_t::discarded);
  }
}

// ---------------------------------------------------------------------------------------------
// The core's field lists, in declared order. `req` marks the fields without a default. They
// stand in this namespace, beside their records, for the lookup in record_reader.h.

template <class V> void fields(V& v, SettingsIn& r) {
  // The one member read through `folder`, so it gets the path rules as well as the type check.
  v.folder("output_dir", r.output_dir);
  // Whole numbers are checked for type alone, here and in the other lists: zero and negative
  // values reach the record, as a range is not part of a field list.
  v.opt("max_retries", r.max_retries);
  v.opt("image_timeout", r.image_timeout);
  v.opt("video_timeout", r.video_timeout);
  v.opt("tour_done", r.tour_done);
  v.opt("stats_enabled", r.stats_enabled);
  v.opt("use_topup", r.use_topup);
  v.opt("video_when_out", r.video_when_out);
  v.opt("touch_vpn", r.touch_vpn);
  v.opt("vpn_location", r.vpn_location, NAME_LIMIT);
  v.opt("move_old", r.move_old);
}
template <class V> void fields(V& v, UrlIn& r) { v.req("url", r.url); }
template <class V> void fields(V& v, LangIn& r) { v.req("lang", r.lang); }
template <class V> void fields(V& v, ProjectIn& r) { v.req("name", r.name, NAME_LIMIT); }
template <class V> void fields(V& v, CreateIn& r) {
  // "Required" means present with the right type; an empty text or list satisfies it.
  v.req("project_id", r.project_id);
  v.req("kind", r.kind);
  v.req("prompts", r.prompts);
  v.opt("ratio", r.ratio, RATIOS);
  v.opt("mode", r.mode, MODES);
  v.opt("refs", r.refs);
  v.opt("ref_mode", r.ref_mode, REF_MODES);
  v.opt("ref_group", r.ref_group);
  v.opt("model_refs", r.model_refs);
  v.opt("rotate_refs", r.rotate_refs);
  v.opt("rotate_label", r.rotate_label, NAME_LIMIT);
  v.opt("videos", r.videos);
  v.opt("use_characters", r.use_characters);
  v.opt("run", r.run);
  v.opt("cont_session", r.cont_session);
  v.opt("cont_account", r.cont_account, ID_LIMIT);
  v.opt("check_only", r.check_only);
}
template <class V> void fields(V& v, TaskEdit& r) {
  // With no required member, the body {} is valid and gives a record of defaults.
  v.opt("prompt", r.prompt);
  v.opt("ratio", r.ratio, RATIOS);
  v.opt("refs", r.refs);
  v.opt("rerun", r.rerun);
}
template <class V> void fields(V& v, ContinueIn& r) {
  v.req("prompt", r.prompt);
  v.opt("kind", r.kind);
  v.opt("refs", r.refs);
  v.opt("run", r.run);
}
template <class V> void fields(V& v, LinksIn& r) {
  v.req("urls", r.urls);
  v.opt("account_id", r.account_id);
}
template <class V> void fields(V& v, ContinueLinkIn& r) {
  // Each member is read on its own, so a list cannot express a link between two of them: a body
  // with both `urls` and `url`, or with neither, passes this step.
  v.opt("urls", r.urls);
  v.opt("url", r.url);
  v.opt("account_id", r.account_id);
  v.req("prompt", r.prompt);
  v.req("project_id", r.project_id);
  v.opt("kind", r.kind);
  v.opt("ratio", r.ratio);
  v.opt("refs", r.refs);
  v.opt("run", r.run);
}
template <class V> void fields(V& v, ActionIn& r) {
  v.req("ids", r.ids);
  v.req("action", r.action);
  v.opt("fresh", r.fresh);
}
template <class V> void fields(V& v, RunIn& r) {
  v.req("project_id", r.project_id);
  v.opt("what", r.what);
  v.opt("kind", r.kind);
  v.opt("fresh", r.fresh);
}
template <class V> void fields(V& v, UploadIn& r) {
  v.req("name", r.name, NAME_LIMIT);
  v.req("data", r.data);
}
template <class V> void fields(V& v, MergeIn& r) {
  v.req("project_id", r.project_id);
  v.req("files", r.files);
  v.opt("name", r.name, NAME_LIMIT);
  v.opt("kind", r.kind);
}
template <class V> void fields(V& v, FilesIn& r) { v.req("files", r.files); }
template <class V> void fields(V& v, SaveIn& r) { v.req("file", r.file); }
template <class V> void fields(V& v, OpenIn& r) { v.opt("path", r.path); }
template <class V> void fields(V& v, CharIn& r) {
  v.req("name", r.name, NAME_LIMIT);
  v.opt("note", r.note, NOTE_LIMIT);
  v.opt("images", r.images);
}
template <class V> void fields(V& v, CharEdit& r) {
  v.opt("name", r.name, NAME_LIMIT);
  v.opt("note", r.note, NOTE_LIMIT);
  v.opt("add", r.add);
  v.opt("remove", r.remove);
}
template <class V> void fields(V& v, DetectIn& r) { v.req("prompts", r.prompts); }
template <class V> void fields(V& v, AccountIn& r) {
  // Whether null is accepted follows from the member's declared type: a std::optional takes it as
  // none, a plain member reports an issue. Changing that type in the record changes the request
  // format.
  v.opt("name", r.name, NAME_LIMIT);
  v.opt("email", r.email, NAME_LIMIT);
  v.opt("enabled", r.enabled);
  v.opt("image_threads", r.image_threads);
  v.opt("video_threads", r.video_threads);
  v.opt("proxy_id", r.proxy_id, ID_LIMIT);
}
template <class V> void fields(V& v, BulkIn& r) { v.req("action", r.action); }
template <class V> void fields(V& v, LimitsIn& r) {
  v.opt("max_parallel_accounts", r.max_parallel_accounts);
  v.opt("max_total_threads", r.max_total_threads);
}
template <class V> void fields(V& v, ModeIn& r) { v.req("mode", r.mode); }
template <class V> void fields(V& v, ProxyText& r) { v.req("text", r.text); }

// Other .cpp files see only the declarations of the four functions, so a record left out below
// still compiles where it is used and fails at link time. The lines must follow the field lists,
// which the instantiation looks up.
ZR_RECORD_READERS(SettingsIn)
ZR_RECORD_READERS(UrlIn)
ZR_RECORD_READERS(LangIn)
ZR_RECORD_READERS(ProjectIn)
ZR_RECORD_READERS(CreateIn)
ZR_RECORD_READERS(TaskEdit)
ZR_RECORD_READERS(ContinueIn)
ZR_RECORD_READERS(LinksIn)
ZR_RECORD_READERS(ContinueLinkIn)
ZR_RECORD_READERS(ActionIn)
ZR_RECORD_READERS(RunIn)
ZR_RECORD_READERS(UploadIn)
ZR_RECORD_READERS(MergeIn)
ZR_RECORD_READERS(FilesIn)
ZR_RECORD_READERS(SaveIn)
ZR_RECORD_READERS(OpenIn)
ZR_RECORD_READERS(CharIn)
ZR_RECORD_READERS(CharEdit)
ZR_RECORD_READERS(DetectIn)
ZR_RECORD_READERS(AccountIn)
ZR_RECORD_READERS(BulkIn)
ZR_RECORD_READERS(LimitsIn)
ZR_RECORD_READERS(ModeIn)
ZR_RECORD_READERS(ProxyText)

void read_proxy_ids(Request& req, Issues& issues) {
  // No body or a JSON null: every proxy. A list of texts: those. Anything else: refused.
  if (!req.has_body || req.body.empty()) {
    // The record is set only on the paths that accept the body; after a refusal it stays as it was
    // and the issues carry the answer.
    req.record = ProxyIds{};
    return;
  }
  ojson v = parse_body(req, issues);
  // An issue has been added already; going on would report the same body again as not being a
  // list.
  if (v.is_discarded()) return;
  if (v.is_null()) {
    req.record = ProxyIds{};
    return;
  }
  if (!v.is_array()) {
    issues.add("list_type", ojson::array({"body"}), "Input should be a valid list", v);
    return;
  }
  TextList ids;
  bool good = true;
  int idx = 0;
  for (const auto& item : v) {
    if (!item.is_string()) {
      // The path has no field name because the body itself is the list: ["p1", 7] is reported at
      // ["body", 1]. One bad item refuses the whole list, so a check never runs on just part of
      // the ids sent.
      issues.add("string_type", ojson::array({"body", idx}), "Input should be a valid string", item);
      good = false;
    } else {
      ids.push_back(item.get<std::string>());
    }
    ++idx;
  }
  if (good) req.record = ProxyIds{std::move(ids)};
}

}  // namespace zrstudio::api
