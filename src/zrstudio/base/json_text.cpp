#include "zrstudio/base/json_text.h"

#include <charconv>
#include <cstring>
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

// nlohmann's serializer writes each scalar (its escaping and number forms) straight into the
// output text; one scratch string value is reused for every string.
struct Writer::Impl {
  nlohmann::detail::serializer<ojson> ser;
  ojson scratch = ojson(std::string());
  explicit Impl(std::string& out)
      : ser(nlohmann::detail::output_adapter<char, std::string>(out), ' ', ojson::error_handler_t::replace) {}
};

Writer::Writer(std::string& out) : out_(out), impl_(std::make_unique<Impl>(out)) {}
Writer::~Writer() = default;

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  first_.push_back(true);
}

void Writer::end_object() {
  first_.pop_back();
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(true);
}

void Writer::end_array() {
  first_.pop_back();
  out_ += ']';
}

void Writer::key(std::string_view k) {
  string(k);
  out_ += ':';
  after_key_ = true;
}

std::string Writer::key_text(std::string_view k) {
  std::string text;
  Writer w(text);
  w.string(k);
  text += ':';
  return text;
}

void Writer::key_from_text(std::string_view text) {
  before_value();
  out_ += text;
  after_key_ = true;
}

namespace {

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF) and holds nothing the reply form escapes: then its text goes out unchanged.
bool plain_text(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  const auto e = p + s.size();
  while (p < e) {
    // Eight ASCII bytes at a time while there is no byte to escape among them.
    while (e - p >= 8) {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
      const std::uint64_t below_space = (v - ones * 0x20) & ~v;
      const std::uint64_t quote = v ^ (ones * '"'), bslash = v ^ (ones * '\\');
      const std::uint64_t zero_quote = (quote - ones) & ~quote, zero_bslash = (bslash - ones) & ~bslash;
      if ((v | below_space | zero_quote | zero_bslash) & highs) break;
      p += 8;
    }
    if (p >= e) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      if (c < 0x20 || c == '"' || c == '\\') return false;
      ++p;
      continue;
    }
    const auto cont = [&](std::ptrdiff_t i) { return (p[i] & 0xC0) == 0x80; };
    if (c < 0xC2) return false;
    if (c < 0xE0) {
      if (e - p < 2 || !cont(1)) return false;
      p += 2;
    } else if (c < 0xF0) {
      if (e - p < 3 || !cont(1) || !cont(2)) return false;
      if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0)) return false;
      p += 3;
    } else if (c < 0xF5) {
      if (e - p < 4 || !cont(1) || !cont(2) || !cont(3)) return false;
      if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90)) return false;
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

void Writer::string(std::string_view s) {
  before_value();
  if (plain_text(s)) {
    out_ += '"';
    out_ += s;
    out_ += '"';
    return;
  }
  impl_->scratch.get_ref<std::string&>().assign(s.data(), s.size());
  impl_->ser.dump(impl_->scratch, false, false, 0);
}

void Writer::integer(std::int64_t n) {
  before_value();
  char buf[24];  // plain decimal, as the serializer writes integers
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}

void Writer::real(double d) {
  before_value();
  impl_->ser.dump(ojson(d), false, false, 0);
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::value(const ojson& v) {
  before_value();
  impl_->ser.dump(v, false, false, 0);
}

}  // namespace zrstudio::json_text
