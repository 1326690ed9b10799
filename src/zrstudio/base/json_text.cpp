#include "zrstudio/base/json_text.h"

#include <map>

namespace zrstudio::json_text {

namespace {

std::string scalar(const ojson& v, bool ascii) {
  // nlohmann's own escaping for strings and its shortest round-trip form for numbers.
  // Invalid UTF-8 is replaced rather than thrown on: stored text must always serialise.
  return v.dump(-1, ' ', ascii, ojson::error_handler_t::replace);
}

void spaced_into(std::string& out, const ojson& v, bool ascii) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += scalar(ojson(it.key()), ascii);
      out += ": ";
      spaced_into(out, it.value(), ascii);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      spaced_into(out, e, ascii);
    }
    out += ']';
  } else {
    out += scalar(v, ascii);
  }
}

void canonical_into(std::string& out, const ojson& v, bool ascii) {
  if (v.is_object()) {
    // UTF-8 byte order equals code-point order.
    std::map<std::string, const ojson*> sorted;
    for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = &it.value();
    out += '{';
    bool first = true;
    for (const auto& [k, val] : sorted) {
      if (!first) out += ',';
      first = false;
      out += scalar(ojson(k), ascii);
      out += ':';
      canonical_into(out, *val, ascii);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      canonical_into(out, e, ascii);
    }
    out += ']';
  } else {
    out += scalar(v, ascii);
  }
}

}  // namespace

std::string compact(const ojson& v) { return scalar(v, false); }

std::string spaced(const ojson& v, bool ascii) {
  std::string out;
  spaced_into(out, v, ascii);
  return out;
}

std::string canonical(const ojson& v, bool ascii) {
  std::string out;
  canonical_into(out, v, ascii);
  return out;
}

ojson parse(std::string_view text) { return ojson::parse(text.begin(), text.end()); }

ojson try_parse(std::string_view text) {
  return ojson::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

std::string quote(std::string_view s) {
  std::string q = scalar(ojson(std::string(s)), false);
  std::string out;
  out.reserve(q.size() + 8);
  for (size_t i = 0; i < q.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(q[i]);
    // U+2028 / U+2029 end a line in older JS parsers.
    if (c == 0xE2 && i + 2 < q.size() && static_cast<unsigned char>(q[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(q[i + 2]) == 0xA8 || static_cast<unsigned char>(q[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(q[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else if (c == '<' && i + 1 < q.size() && q[i + 1] == '/') {
      out += "<\\/";
      ++i;
    } else {
      out += q[i];
    }
  }
  return out;
}

}  // namespace zrstudio::json_text
