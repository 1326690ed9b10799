/*
 * Turns the JSON body of a request into a typed record, or into a list of issues saying why it
 * could not. Each public reader hands a lambda to `read`, which parses the text, insists on an
 * object at the top and runs the lambda over a `Fields` reader. A bad member does not end the
 * reading: it adds an issue and the next one is tried, so one reply can name several mistakes. The
 * record is stored in the request only if reading its members added no issue.
 */
#include "zrstudio/allmedia/records.h"

#include <cmath>
#include <utility>

#include "zrstudio/api/records.h"
#include "zrstudio/base/json_text.h"

namespace zrstudio::allmedia {

namespace {

using api::Issues;
using api::Request;
using ojson = nlohmann::ordered_json;

// Reads the members of one JSON object into a record, reporting each field that is missing or
// of the wrong type under `loc` (["body", ...]).
class Fields {
 public:
  // Keeps references to `obj` and `issues`, so both must outlive the reader; only the location is
  // owned.
  Fields(const ojson& obj, ojson loc, Issues& issues) : obj_(obj), loc_(std::move(loc)), issues_(issues) {}

  // Checks the type, not the content: "" passes even when required. An absent optional member
  // leaves `out` at the record's default, but an explicit null is reported, since null is not a
  // string.
  void text(const char* name, std::string& out, bool required) {
    const ojson* v = find(name, required);
    if (!v) return;
    if (!v->is_string()) return bad("string_type", name, "Input should be a valid string", *v);
    out = v->get<std::string>();
  }
  // Unlike `text`, takes null as absent; both leave `out` untouched.
  void text_or_none(const char* name, std::optional<std::string>& out) {
    const ojson* v = find(name, false);
    if (!v || v->is_null()) return;
    if (!v->is_string()) return bad("string_type", name, "Input should be a valid string", *v);
    out = v->get<std::string>();
  }
  // Accepts whole numbers written as floats: 200.0 is stored as 200, while 2.5 is reported.
  // Strings and booleans are not converted and end in the last branch.
  void integer(const char* name, std::int64_t& out) {
    const ojson* v = find(name, false);
    if (!v) return;
    if (v->is_number_integer()) {
      out = v->get<std::int64_t>();
      return;
    }
    if (v->is_number_float()) {
      const double d = v->get<double>();
      // The bound sits just under 2^63 (about 9.223e18), so the cast below cannot overflow, which
      // would be undefined behaviour.
      if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) <= 9.2e18) {
        out = static_cast<std::int64_t>(d);
        return;
      }
      return bad("int_from_float", name, "Input should be a valid integer, got a number with a fractional part", *v);
    }
    bad("int_type", name, "Input should be a valid integer", *v);
  }
  void real(const char* name, double& out) {
    const ojson* v = find(name, false);
    if (!v) return;
    if (!v->is_number()) return bad("float_type", name, "Input should be a valid number", *v);
    out = v->get<double>();
  }
  void texts(const char* name, std::vector<std::string>& out, bool required) {
    const ojson* v = find(name, required);
    if (!v) return;
    if (!v->is_array()) return bad("list_type", name, "Input should be a valid list", *v);
    // Collected aside so that `out` is replaced as a whole or not at all: ["a", 1, "b"] reports
    // index 1 and leaves `out` as it was.
    std::vector<std::string> items;
    int idx = 0;
    bool good = true;
    for (const auto& item : *v) {
      if (!item.is_string()) {
        issues_.add("string_type", at(name, idx), "Input should be a valid string", item);
        good = false;
      } else {
        items.push_back(item.get<std::string>());
      }
      // Counts rejected items too, so a reported index is the position in the array as sent.
      ++idx;
    }
    if (good) out = std::move(items);
  }
  // A list of media references.
  void refs(const char* name, std::vector<MediaRef>& out, bool required);

  // Builds the location of a member, or of one list element when `idx` is not negative:
  // `at("refs", 2)` on the body gives ["body", "refs", 2].
  ojson at(const char* name, int idx = -1) const {
    ojson l = loc_;
    l.push_back(name);
    if (idx >= 0) l.push_back(idx);
    return l;
  }

 private:
  // Null means there is nothing to read; a required member has already been reported by then, so
  // callers just return. The pointer refers into `obj_`.
  const ojson* find(const char* name, bool required) {
    auto it = obj_.find(name);
    if (it == obj_.end()) {
      if (required) issues_.add("missing", at(name), "Field required", obj_);
      return nullptr;
    }
    return &*it;
  }
  void bad(const char* type, const char* name, const char* msg, const ojson& v) { issues_.add(type, at(name), msg, v); }

  const ojson& obj_;
  ojson loc_;
  Issues& issues_;
};

bool is_object(const ojson& v, const ojson& loc, Issues& issues) {
  if (v.is_object()) return true;
  issues.add("model_attributes_type", loc, "Input should be a valid dictionary or object to extract fields from", v);
  return false;
}

// Shared by a body that is itself a reference, by a frame request and by each element of a list,
// so all three follow the same rules.
void media_fields(Fields& f, MediaRef& r) {
  f.text("account_id", r.account_id, true);
  f.text("path", r.path, true);
  f.integer("size", r.size);
  f.text("label", r.label, false);
}

// Defined outside the class because it needs `is_object` and `media_fields`, which come after it.
// Elements with bad members are still appended; that does not matter, as `read` drops the whole
// record once an issue is added.
void Fields::refs(const char* name, std::vector<MediaRef>& out, bool required) {
  const ojson* v = find(name, required);
  if (!v) return;
  if (!v->is_array()) return bad("list_type", name, "Input should be a valid list", *v);
  int idx = 0;
  for (const auto& item : *v) {
    // The index advances before the `continue`, so later elements keep their true position. A
    // missing path in the second element is reported at ["body", "items", 1, "path"].
    ojson loc = at(name, idx++);
    if (!is_object(item, loc, issues_)) continue;
    MediaRef r;
    Fields sub(item, loc, issues_);
    media_fields(sub, r);
    out.push_back(std::move(r));
  }
}

// The body as JSON: a missing body and text that is not JSON are reported as elsewhere in the API.
ojson parse_body(const Request& req, Issues& issues) {
  // Each failure here adds an issue and yields a discarded value, which tells `read` to stop
  // without reporting again.
  if (!req.has_body || req.body.empty()) {
    issues.add("missing", ojson::array({"body"}), "Field required", nullptr);
    return ojson(ojson::value_t::discarded);
  }
  // Checked on the text first, as for every other route: a deeply nested body must never reach a
  // reader, a copy or the 422 reply, all of which recurse.
  if (auto e = api::excess_at(req.body)) {
    ojson ctx = ojson::object();
    ctx["error"] = e->what();
    issues.add("json_invalid", ojson::array({"body", static_cast<int64_t>(e->at)}), "JSON decode error",
               ojson::object(), ctx);
    return ojson(ojson::value_t::discarded);
  }
  ojson v = json_text::try_parse(req.body);
  if (v.is_discarded()) {
    ojson ctx = ojson::object();
    ctx["error"] = "Invalid JSON";
    issues.add("json_invalid", ojson::array({"body", 0}), "JSON decode error", ojson::object(), ctx);
  }
  return v;
}

// Reads the body with `fill` and stores the record when nothing was reported.
template <class R, class F>
void read(Request& req, Issues& issues, F fill) {
  ojson v = parse_body(req, issues);
  if (v.is_discarded()) return;
  const ojson loc = ojson::array({"body"});
  if (!is_object(v, loc, issues)) return;
  // Compared with the count at this point rather than with zero, so only issues added while
  // reading the members keep the record from being stored.
  const auto before = issues.count();
  R rec{};
  Fields f(v, ojson::array({"body"}), issues);
  fill(f, rec);
  if (issues.count() == before) req.record = std::move(rec);
}

}  // namespace

void read_session_op(Request& req, Issues& issues) {
  // Any string passes as `op` here; `session_expr` decides later which operations exist.
  read<SessionOp>(req, issues, [](Fields& f, SessionOp& r) {
    f.text("account_id", r.account_id, true);
    f.text("session_id", r.session_id, true);
    f.text("op", r.op, true);
    f.text("title", r.title, false);
  });
}

void read_turn(Request& req, Issues& issues) {
  read<TurnIn>(req, issues, [](Fields& f, TurnIn& r) {
    f.text("account_id", r.account_id, true);
    f.text("message_id", r.message_id, true);
  });
}

void read_open(Request& req, Issues& issues) {
  read<OpenIn>(req, issues, [](Fields& f, OpenIn& r) {
    f.text("account_id", r.account_id, true);
    f.text("session_id", r.session_id, false);
  });
}

void read_send(Request& req, Issues& issues) {
  // Absent members keep the defaults of `SendIn`, such as "chat" and "9:16". An absent or null
  // session id leaves the optional empty, which `send` treats like an empty id.
  read<SendIn>(req, issues, [](Fields& f, SendIn& r) {
    f.text("account_id", r.account_id, true);
    f.text_or_none("session_id", r.session_id);
    f.text("mode", r.mode, false);
    f.text("ratio", r.ratio, false);
    f.text("text", r.text, false);
    f.texts("refs", r.refs, false);
  });
}

void read_media_ref(Request& req, Issues& issues) {
  read<MediaRef>(req, issues, [](Fields& f, MediaRef& r) { media_fields(f, r); });
}

void read_frame(Request& req, Issues& issues) {
  read<FrameIn>(req, issues, [](Fields& f, FrameIn& r) {
    media_fields(f, r);
    f.real("t", r.t);
  });
}

void read_many(Request& req, Issues& issues) {
  // `items` must be present, but an empty list passes.
  read<ManyIn>(req, issues, [](Fields& f, ManyIn& r) {
    f.refs("items", r.items, true);
    f.text("name", r.name, false);
  });
}

void read_frame_file(Request& req, Issues& issues) {
  read<FrameFile>(req, issues, [](Fields& f, FrameFile& r) {
    f.text("path", r.path, true);
    f.text("label", r.label, false);
  });
}

}  // namespace zrstudio::allmedia
