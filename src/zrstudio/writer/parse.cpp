// Reading Muse's chat answers: the JSON object out of free text, one-line texts, and the
// normalised prompt list / short-video script / film outline.
//
// Chat answers are outside text of any length, so the object search is a hand-written scanner
// that stays linear in the answer's length however many fences and braces it holds.
#include <algorithm>
#include <string>
#include <vector>

#include "zrstudio/base/json_text.h"
#include "zrstudio/base/numbers.h"
#include "zrstudio/base/text.h"
#include "zrstudio/writer/writer.h"

namespace zrstudio::writer {

namespace {

// The code-point positions of the json block candidate: from its "{" to the "}" just before the
// closing fence (both included), or nothing. Same meaning as the pattern
// ```(?:json)?\s*(\{.*?\})\s*``` searched with "." matching line breaks.
std::optional<std::pair<std::size_t, std::size_t>> block_candidate(const std::u32string& t) {
  const std::size_t n = t.size();
  if (n < 7 || t.find(U"```") == std::u32string::npos) return std::nullopt;
  // ws_end[i]: first position at or after i that is not white space.
  std::vector<std::size_t> ws_end(n + 1);
  ws_end[n] = n;
  for (std::size_t i = n; i-- > 0;) ws_end[i] = text::is_space(t[i]) ? ws_end[i + 1] : i;
  auto fence_at = [&](std::size_t i) {
    return i + 3 <= n && t[i] == U'`' && t[i + 1] == U'`' && t[i + 2] == U'`';
  };
  // next_close[i]: first "}" at or after i that is followed by white space and a fence.
  constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  std::vector<std::size_t> next_close(n + 1, NONE);
  for (std::size_t i = n; i-- > 0;) {
    const bool closes = t[i] == U'}' && fence_at(ws_end[i + 1]);
    next_close[i] = closes ? i : next_close[i + 1];
  }
  for (std::size_t p = 0; p + 3 <= n; ++p) {
    if (!fence_at(p)) continue;
    std::size_t q = p + 3;
    // "json" is tried first; when it is there nothing else can follow the fence ("j" is neither
    // white space nor "{"), so the tag is either taken or the start fails.
    if (q + 4 <= n && t[q] == U'j' && t[q + 1] == U's' && t[q + 2] == U'o' && t[q + 3] == U'n') q += 4;
    const std::size_t b = ws_end[q];
    if (b >= n || t[b] != U'{') continue;
    const std::size_t e = next_close[b + 1];
    if (e == NONE) continue;
    return std::make_pair(b, e);
  }
  return std::nullopt;
}

// The candidate with every comma removed that, after white space, stands before "}" or "]"
// (the white space goes too), also inside string values.
std::u32string without_trailing_commas(std::u32string_view s) {
  std::u32string out;
  out.reserve(s.size());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    if (s[i] == U',') {
      std::size_t k = i + 1;
      while (k < n && text::is_space(s[k])) ++k;
      if (k < n && (s[k] == U'}' || s[k] == U']')) {
        out.push_back(s[k]);
        i = k + 1;
        continue;
      }
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

// Standard JSON, except that raw control characters inside strings are accepted: they are
// written as \u escapes before the strict reader sees them.
std::optional<ojson> read_json(std::u32string_view s) {
  std::string bytes;
  bytes.reserve(s.size() + 16);
  bool in_string = false, escaped = false;
  for (char32_t c : s) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == U'\\') {
        escaped = true;
      } else if (c == U'"') {
        in_string = false;
      } else if (c < 0x20) {
        static const char hex[] = "0123456789abcdef";
        bytes += "\\u00";
        bytes.push_back(hex[c >> 4]);
        bytes.push_back(hex[c & 15]);
        continue;
      }
    } else if (c == U'"') {
      in_string = true;
    }
    text::append_utf8(bytes, c);
  }
  try {
    ojson v = json_text::parse(bytes);
    if (v.is_discarded()) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<ojson> read_candidate(std::u32string_view c) {
  if (auto v = read_json(c)) return v;
  return read_json(without_trailing_commas(c));
}

const ojson* member(const ojson& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// The elements of a list the answer gives: absent or "nothing" values give none, as do a text
// or an object standing in its place, and so do a number or true (an answer that cannot be
// walked as a list has no usable entries).
const ojson& list_items(const ojson* v) {
  static const ojson empty = ojson::array();
  if (v == nullptr || !v->is_array()) return empty;
  return *v;
}

// Text form before the one-line clean-up: "" for nothing-values, texts as they are, numbers in
// their shortest form, other values as the answer's data would print.
std::string text_form(const ojson* v) {
  if (is_blank_value(v)) return {};
  if (v->is_string()) return v->get<std::string>();
  return numbers::py_str(*v);
}

// Character or location sheets: the objects of the list that have a name, each as its one-line
// name followed by the one-line texts of `keys`; other members are dropped.
ojson sheets(const ojson* list, std::initializer_list<const char*> keys) {
  ojson out = ojson::array();
  for (const auto& item : list_items(list)) {
    if (!item.is_object()) continue;
    std::string name = _one_line(member(item, "name"));
    if (name.empty()) continue;
    ojson e = ojson::object();
    e["name"] = std::move(name);
    for (const char* k : keys) e[k] = _one_line(member(item, k));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

std::optional<ojson> parse_reply(std::string_view text_in) {
  try {
    const std::u32string t = text::decode(text_in);
    std::vector<std::u32string_view> candidates;
    if (auto b = block_candidate(t)) {
      candidates.emplace_back(std::u32string_view(t).substr(b->first, b->second - b->first + 1));
    }
    const auto i = t.find(U'{');
    const auto j = t.rfind(U'}');
    if (i != std::u32string::npos && j != std::u32string::npos && j > i) {
      candidates.emplace_back(std::u32string_view(t).substr(i, j - i + 1));
    }
    for (auto c : candidates) {
      if (auto v = read_candidate(c)) return v;
    }
  } catch (const std::exception&) {
    // Never fail on an answer: anything unreadable is simply no object.
  }
  return std::nullopt;
}

bool is_blank_value(const ojson* v) {
  if (v == nullptr || v->is_null()) return true;
  if (v->is_boolean()) return !v->get<bool>();
  if (v->is_number_integer()) return v->get<int64_t>() == 0;
  if (v->is_number_unsigned()) return v->get<uint64_t>() == 0;
  if (v->is_number_float()) return v->get<double>() == 0.0;
  if (v->is_string() || v->is_array() || v->is_object()) return v->empty();
  return false;
}

std::string _one_line(const ojson* value) { return text::strip(text::collapse_space(text_form(value))); }
std::string _one_line(const ojson& value) { return _one_line(&value); }

ojson normalize(const ojson& data, std::string_view mode) {
  if (mode == "prompts") {
    ojson prompts = ojson::array();
    for (const auto& e : list_items(member(data, "prompts"))) {
      if (!e.is_object()) continue;
      std::string prompt = _one_line(member(e, "prompt"));
      if (prompt.empty()) continue;
      ojson entry = ojson::object();
      entry["title"] = _one_line(member(e, "title"));
      entry["prompt"] = std::move(prompt);
      prompts.push_back(std::move(entry));
    }
    if (prompts.empty()) throw ReplyFormatError("không có prompt");
    ojson out = ojson::object();
    out["prompts"] = std::move(prompts);
    return out;
  }
  ojson scenes = ojson::array();
  int64_t pos = 0;
  for (const auto& e : list_items(member(data, "scenes"))) {
    ++pos;
    if (!e.is_object()) continue;
    std::string prompt = _one_line(member(e, "prompt"));
    if (prompt.empty()) continue;
    ojson entry = ojson::object();
    const ojson* sc = member(e, "scene");
    entry["scene"] = is_blank_value(sc) ? ojson(pos) : *sc;
    entry["visual"] = _one_line(member(e, "visual"));
    entry["camera"] = _one_line(member(e, "camera"));
    entry["dialogue"] = _one_line(member(e, "dialogue"));
    entry["prompt"] = std::move(prompt);
    scenes.push_back(std::move(entry));
  }
  if (scenes.empty()) throw ReplyFormatError("không có cảnh nào");
  ojson tags = ojson::array();
  if (const ojson* h = member(data, "hashtags"); h != nullptr && h->is_array()) {
    for (const auto& t : *h) {
      std::string tag = _one_line(t);
      if (!tag.empty()) tags.push_back(std::move(tag));
    }
  }
  ojson out = ojson::object();
  out["title"] = _one_line(member(data, "title"));
  out["hook"] = _one_line(member(data, "hook"));
  out["scenes"] = std::move(scenes);
  out["caption"] = text::strip(text_form(member(data, "caption")));
  out["hashtags"] = std::move(tags);
  return out;
}

ojson _norm_outline(const std::optional<ojson>& d_in, int n) {
  if (!d_in || !d_in->is_object()) throw ReplyFormatError("không đọc được JSON");
  const ojson& d = *d_in;

  ojson chars = sheets(member(d, "characters"), {"role", "want", "need", "flaw", "look", "voice"});
  ojson locs = sheets(member(d, "locations"), {"look"});

  ojson scenes = ojson::array();
  for (const auto& s : list_items(member(d, "scenes"))) {
    if (!s.is_object()) continue;
    std::string summary = _one_line(member(s, "summary"));
    if (summary.empty()) continue;
    ojson e = ojson::object();
    e["scene"] = static_cast<int64_t>(scenes.size() + 1);
    const ojson* act = member(s, "act");
    e["act"] = is_blank_value(act) ? ojson("") : *act;
    e["beat"] = _one_line(member(s, "beat"));
    e["location"] = _one_line(member(s, "location"));
    ojson who = ojson::array();
    const ojson* cs = member(s, "characters");
    if (!is_blank_value(cs)) {
      if (cs->is_array()) {
        for (const auto& c : *cs) who.push_back(_one_line(c));
      } else {
        who.push_back(_one_line(cs));
      }
    }
    e["characters"] = std::move(who);
    e["turn"] = _one_line(member(s, "turn"));
    e["summary"] = std::move(summary);
    e["camera"] = "";
    e["dialogue"] = "";
    e["prompt"] = "";
    scenes.push_back(std::move(e));
  }
  const std::size_t minimum = static_cast<std::size_t>(std::max(2, n / 2));
  if (scenes.size() < minimum) {
    throw ReplyFormatError("dàn ý chỉ có " + std::to_string(scenes.size()) + " cảnh");
  }

  ojson out = ojson::object();
  for (const char* k : {"title", "logline", "question", "theme", "ending_line", "style"}) {
    out[k] = _one_line(member(d, k));
  }
  out["characters"] = std::move(chars);
  out["locations"] = std::move(locs);
  out["scenes"] = std::move(scenes);
  return out;
}

}  // namespace zrstudio::writer
