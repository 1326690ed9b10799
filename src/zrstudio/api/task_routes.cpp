#include "zrstudio/api/task_routes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "zrstudio/api/media_routes.h"
#include "zrstudio/api/planning.h"
#include "zrstudio/runner/task_seq.h"
#include "zrstudio/base/json_text.h"
#include "zrstudio/base/text.h"
#include "zrstudio/characters.h"
#include "zrstudio/db.h"
#include "zrstudio/engine/muse.h"
#include "zrstudio/runner/actions.h"
#include "zrstudio/runner/worker.h"

namespace zrstudio::api {

namespace {

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool is_kind(const std::string& k) { return std::find(KINDS.begin(), KINDS.end(), k) != KINDS.end(); }

bool has_role(const ojson& refs, const char* role) {
  for (const auto& r : refs)
    if (r.is_object() && r.value("role", "") == role) return true;
  return false;
}

}  // namespace

namespace {

// JSON has no not-a-number or infinity: a reply holding one fails as any JSON reply would.
void refuse_non_finite(double d) {
  if (!std::isfinite(d)) throw std::domain_error("Out of range float values are not JSON compliant");
}

void refuse_non_finite(const ojson& v) {
  if (v.is_number_float()) refuse_non_finite(v.get<double>());
  else if (v.is_structured())
    for (const auto& e : v) refuse_non_finite(e);
}

}  // namespace

namespace {

// A piece of a stored refs/outputs text read without a tree (strings as views into the text).
struct Piece {
  enum Kind : unsigned char { String, Key, BeginArray, EndArray, BeginObject, EndObject, True, False, Null };
  Kind kind;
  std::string_view text;  // String and Key
};

// Reads a stored refs/outputs text into pieces when it holds nothing but arrays, objects with
// distinct member names, strings that need no unescaping and the three literals: the form the
// program itself stores. Anything else (numbers, escapes, repeated names, malformed text) gives
// false and is left to the full decoding, which alone knows every rule of it.
class SimpleScan {
 public:
  static bool run(std::string_view t, std::vector<Piece>& out) {
    out.clear();
    SimpleScan s(t);
    s.skip_blanks();
    if (!s.value(out, 0)) return false;
    s.skip_blanks();
    return s.p_ == s.e_;
  }

 private:
  static constexpr int MAX_DEPTH = 8;
  static constexpr std::size_t MAX_MEMBERS = 16;

  explicit SimpleScan(std::string_view t) : p_(t.data()), e_(t.data() + t.size()) {}

  void skip_blanks() {
    while (p_ < e_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool at(char c) const { return p_ < e_ && *p_ == c; }

  // At the opening quote.
  bool string(std::string_view& s) {
    const char* b = ++p_;
    bool high = false;
    for (; p_ < e_; ++p_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c == '\\' || c < 0x20) return false;
      high |= c >= 0x80;
    }
    if (p_ == e_) return false;
    s = std::string_view(b, static_cast<std::size_t>(p_ - b));
    ++p_;
    return !high || text::valid_utf8(s);
  }

  bool literal(std::string_view word, Piece::Kind k, std::vector<Piece>& out) {
    if (static_cast<std::size_t>(e_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    out.push_back({k, {}});
    return true;
  }

  bool value(std::vector<Piece>& out, int depth) {
    if (p_ == e_) return false;
    switch (*p_) {
      case '"': {
        std::string_view s;
        if (!string(s)) return false;
        out.push_back({Piece::String, s});
        return true;
      }
      case 't': return literal("true", Piece::True, out);
      case 'f': return literal("false", Piece::False, out);
      case 'n': return literal("null", Piece::Null, out);
      case '[': {
        if (depth >= MAX_DEPTH) return false;
        ++p_;
        out.push_back({Piece::BeginArray, {}});
        skip_blanks();
        if (!at(']'))
          for (;;) {
            if (!value(out, depth + 1)) return false;
            skip_blanks();
            if (!at(',')) break;
            ++p_;
            skip_blanks();
          }
        if (!at(']')) return false;
        ++p_;
        out.push_back({Piece::EndArray, {}});
        return true;
      }
      case '{': {
        if (depth >= MAX_DEPTH) return false;
        ++p_;
        out.push_back({Piece::BeginObject, {}});
        skip_blanks();
        std::string_view names[MAX_MEMBERS];
        std::size_t n = 0;
        if (!at('}'))
          for (;;) {
            std::string_view k;
            if (!at('"') || !string(k) || n == MAX_MEMBERS) return false;
            for (std::size_t i = 0; i < n; ++i)
              if (names[i] == k) return false;  // the decoding keeps the first place and the last value
            names[n++] = k;
            out.push_back({Piece::Key, k});
            skip_blanks();
            if (!at(':')) return false;
            ++p_;
            skip_blanks();
            if (!value(out, depth + 1)) return false;
            skip_blanks();
            if (!at(',')) break;
            ++p_;
            skip_blanks();
          }
        if (!at('}')) return false;
        ++p_;
        out.push_back({Piece::EndObject, {}});
        return true;
      }
      default: return false;
    }
  }

  const char* p_;
  const char* e_;
};

// The pieces written as their decoded value would be.
void write_pieces(json_text::Writer& w, const std::vector<Piece>& pieces) {
  for (const auto& p : pieces) switch (p.kind) {
      case Piece::String: w.string(p.text); break;
      case Piece::Key: w.key(p.text); break;
      case Piece::BeginArray: w.begin_array(); break;
      case Piece::EndArray: w.end_array(); break;
      case Piece::BeginObject: w.begin_object(); break;
      case Piece::EndObject: w.end_object(); break;
      case Piece::True: w.value(ojson(true)); break;
      case Piece::False: w.value(ojson(false)); break;
      case Piece::Null: w.null(); break;
    }
}

// The pieces of a reference list written as norm_refs() gives it: bare texts become role "ref",
// maps need a non-empty path, anything else is dropped. False (nothing written) for a shape
// left to norm_refs() itself: not a list, a list inside the list, or a map member that is not a text.
bool write_refs(json_text::Writer& w, const std::vector<Piece>& pieces) {
  const std::size_t n = pieces.size();
  if (n < 2 || pieces[0].kind != Piece::BeginArray) return false;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const auto k = pieces[i].kind;
    if (k == Piece::BeginArray) return false;
    if (k == Piece::BeginObject)
      for (++i; pieces[i].kind != Piece::EndObject; i += 2)
        if (pieces[i + 1].kind != Piece::String) return false;
  }
  w.begin_array();
  const auto ref = [&](std::string_view path, std::string_view role, std::string_view label) {
    w.begin_object();
    w.key_from_text(R"("path":)");
    w.string(path);
    w.key_from_text(R"("role":)");
    w.string(role);
    w.key_from_text(R"("label":)");
    w.string(label);
    w.end_object();
  };
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const auto& p = pieces[i];
    if (p.kind == Piece::String) {
      ref(p.text, "ref", "");
    } else if (p.kind == Piece::BeginObject) {
      std::string_view path, role, label;
      for (++i; pieces[i].kind != Piece::EndObject; i += 2) {
        const std::string_view name = pieces[i].text, v = pieces[i + 1].text;
        if (name == "path") path = v;
        else if (name == "role") role = v;
        else if (name == "label") label = v;
      }
      if (!path.empty()) ref(path, role.empty() ? "ref" : role, label);
    }
  }
  w.end_array();
  return true;
}

}  // namespace

Reply tasks_list(const std::string& project_id) {
  // Each row is written as it is read, on a read connection of its own: no tree per row and
  // nothing held that writers wait for. Members keep the table's column order, and refs/outputs
  // are decoded as a task row decodes them, so the text is what the row objects would give.
  // Sized from the last listing: a reply of megabytes is not copied over and over as it grows,
  // and written into a kept buffer the server gives back once the reply is sent.
  static std::atomic<std::size_t> last_size{0};
  Reply reply;
  std::string& body = reply.body;
  const std::size_t guess = last_size.load(std::memory_order_relaxed);
  body = reply_buffers::take(guess + guess / 16 + 256);
  json_text::Writer w(body);
  w.begin_object();
  w.key("tasks");
  w.begin_array();
  std::string id;
  // Member names are the statement's columns: written once, given again for every row.
  std::vector<std::string> keys;
  int refs_col = -1, outputs_col = -1, id_col = -1;
  std::vector<Piece> pieces;
  db::read("SELECT * FROM tasks WHERE project_id=? ORDER BY seq", {project_id}, [&](const db::Cells& c) {
    const int n = c.count();
    if (keys.empty()) {
      for (int i = 0; i < n; ++i) {
        const std::string_view name = c.name(i);
        keys.push_back(json_text::Writer::key_text(name));
        if (name == "refs" && refs_col < 0) refs_col = i;
        if (name == "outputs" && outputs_col < 0) outputs_col = i;
        if (name == "id" && id_col < 0) id_col = i;
      }
    }
    w.begin_object();
    id.assign("?");
    for (int i = 0; i < n; ++i) {
      w.key_from_text(keys[static_cast<std::size_t>(i)]);
      const db::Cells::Cell cell = c.cell(i);
      const bool refs = i == refs_col;
      if (refs || i == outputs_col) {
        if (cell.type == db::Cells::Type::Text) {
          const std::string_view t = cell.text;
          if (t == "[]") {
            w.begin_array();  // nearly every row: nothing to decode
            w.end_array();
            continue;
          }
          if (SimpleScan::run(t, pieces)) {
            if (!refs) {
              write_pieces(w, pieces);
              continue;
            }
            if (write_refs(w, pieces)) continue;
          }
        }
        ojson v = db::task_json_column(c.value(i), refs ? "refs" : "outputs", id);
        if (refs) v = db::norm_refs(v);
        refuse_non_finite(v);
        w.value(v);
        continue;
      }
      switch (cell.type) {
        case db::Cells::Type::Integer: w.integer(cell.integer); break;
        case db::Cells::Type::Real:
          refuse_non_finite(cell.real);
          w.real(cell.real);
          break;
        case db::Cells::Type::Text: w.string(cell.text); break;
        case db::Cells::Type::Null: w.null(); break;
      }
      if (i == id_col && cell.type == db::Cells::Type::Text) id.assign(cell.text);
    }
    w.end_object();
    return true;
  });
  w.end_array();
  w.end_object();
  last_size.store(body.size(), std::memory_order_relaxed);
  return reply;
}

ojson tasks_create(CreateIn c) {
  if (!is_kind(c.kind)) throw HttpRefusal(400, "Loại tác vụ không hợp lệ");
  for (auto* list : {&c.refs, &c.model_refs, &c.rotate_refs, &c.videos}) chosen_paths(*list);
  std::vector<std::string> prompts;
  for (const auto& p : c.prompts) {
    std::string s = text::strip(p);
    if (!s.empty()) prompts.push_back(std::move(s));
  }
  if (prompts.empty()) throw HttpRefusal(400, "Chưa có prompt nào");
  if (c.kind == "remix") {
    c.mode = "free";
    if (std::none_of(c.videos.begin(), c.videos.end(), [](const std::string& v) { return engine::muse::is_video(v); }))
      throw HttpRefusal(400, "Remix video cần ít nhất 1 video tham chiếu");
  }
  if (c.mode == "model" && c.model_refs.empty()) throw HttpRefusal(400, "Chế độ người mẫu cần ít nhất 1 ảnh người mẫu");
  const double now = now_seconds();
  const bool cont = c.cont_session && !c.cont_session->empty();
  if (cont && (!c.cont_account || !db::one("SELECT id FROM accounts WHERE id=?", {*c.cont_account})))
    throw HttpRefusal(400, "Tài khoản của hội thoại không còn trong app");
  db::Value account = cont ? db::Value(*c.cont_account) : db::Value(nullptr);
  db::Value session = cont ? db::Value(*c.cont_session) : db::Value(nullptr);

  auto plan = plan_tasks(c, prompts, characters::all_characters());
  std::vector<SizeItem> items;
  for (std::size_t i = 0; i < plan.size(); ++i)
    items.push_back(SizeItem{"#" + std::to_string(i + 1), plan[i].prompt, plan[i].refs});
  check_ref_size(items);
  if (c.check_only) return ok({{"n", static_cast<std::int64_t>(plan.size())}});

  const std::string status = c.run ? "queued" : "idle";
  const std::string message = c.run ? "Chờ chạy" : "";
  std::vector<db::Args> rows;
  std::int64_t with_chars = 0;
  for (const auto& e : plan) {
    if (has_role(e.refs, "character")) ++with_chars;
    rows.push_back({db::new_id(), c.project_id, nullptr, c.kind, e.prompt, c.ratio, refs_text(e.refs), status, message,
                    now, now, account, session});
  }
  // The numbers are read and the rows inserted in one locked step, so two batches for one
  // project at the same moment never share a number.
  worker::insert_with_seq(c.project_id,
                  "INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, refs, status, message, created_at, "
                  "updated_at, account_id, cont_session) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)",
                  std::move(rows), 2);
  if (c.run) worker::runner().dispatching.store(true);

  std::string line = "Đã thêm " + std::to_string(plan.size()) + " tác vụ ";
  line += c.kind == "image" ? "ảnh" : c.kind == "remix" ? "remix video" : "video";
  if (c.mode == "model") line += " · chế độ người mẫu";
  if (with_chars > 0) line += " · " + std::to_string(with_chars) + " tác vụ có nhân vật";
  if (c.run) line += " và bắt đầu chạy";
  db::log(line);
  return ok({{"n", static_cast<std::int64_t>(plan.size())}});
}

ojson task_edit(const std::string& tid, const TaskEdit& e) {
  auto st = db::one("SELECT status FROM tasks WHERE id=?", {tid});
  if (!st) throw HttpRefusal(404, "Không có tác vụ");
  if ((*st)["status"] == "running") throw HttpRefusal(400, "Tác vụ đang chạy, dừng trước khi sửa");
  db::Fields set;
  std::optional<ojson> new_refs;
  if (e.ratio) set.emplace_back("ratio", *e.ratio);
  if (e.prompt) {
    set.emplace_back("prompt", *e.prompt);
    auto row = db::one("SELECT * FROM tasks WHERE id=?", {tid});
    if (row) {
      ojson refs = db::task_row(*row)["refs"];
      ojson kept = ojson::array();
      bool had_chars = false;
      for (const auto& r : refs) {
        if (r.value("role", "") == "character") had_chars = true;
        else kept.push_back(r);
      }
      ojson found = characters::refs_for(*e.prompt);
      if (!found.is_array()) found = ojson::array();
      if (had_chars || !found.empty()) {
        for (const auto& r : kept) found.push_back(r);
        new_refs = std::move(found);
      }
    }
  }
  if (e.refs) {
    new_refs = db::norm_refs(*e.refs);
    for (auto& r : *new_refs)
      if (r.is_object() && r.contains("path") && r["path"].is_string()) r["path"] = chosen_path(r["path"].get<std::string>());
  }
  if (new_refs) {
    auto s = db::one("SELECT seq FROM tasks WHERE id=?", {tid});
    std::string label = "#";
    if (s && !(*s)["seq"].is_null()) label += (*s)["seq"].is_number() ? std::to_string((*s)["seq"].get<std::int64_t>())
                                                                       : (*s)["seq"].dump();
    check_ref_size({SizeItem{label, e.prompt ? *e.prompt : std::string(), *new_refs}});
    set.emplace_back("refs", refs_text(*new_refs));
  }
  if (!set.empty()) db::update("tasks", tid, set);
  if (e.rerun) {
    db::x("UPDATE tasks SET session_id=NULL, " + std::string(worker::KEEP_CONT_SQL) + ", updated_at=? WHERE id=?",
          {now_seconds(), tid});
    worker::runner().run(std::vector<std::string>{tid});
  }
  return ok();
}

ojson task_action(const ActionIn& a) {
  const auto n = worker::task_action(a.ids, a.action, a.fresh);
  return n ? ok({{"n", *n}}) : ok();
}

void register_task_routes(App& a) {
  a.get("/api/tasks", [](Request& req) -> Reply { return tasks_list(req.q_text("project_id")); })
      .query("project_id", ParamType::Text);
  a.post("/api/tasks", [](Request& req) -> Reply { return tasks_create(req.body_as<CreateIn>()); }).body<CreateIn>();
  a.patch("/api/tasks/{tid}", [](Request& req) -> Reply { return task_edit(req.param("tid"), req.body_as<TaskEdit>()); })
      .body<TaskEdit>();
}

void register_task_action_routes(App& a) {
  a.post("/api/tasks/action", [](Request& req) -> Reply { return task_action(req.body_as<ActionIn>()); })
      .body<ActionIn>();
}

}  // namespace zrstudio::api
