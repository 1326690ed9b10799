#include "zrstudio/base/json_text.h"
#include "zrstudio/base/json_depth.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

namespace zrstudio::json_text {

namespace {

std::string scalar(const ojson& v, bool ascii) {
  // nlohmann's own escaping for strings and its shortest round-trip form for numbers.
  // Invalid UTF-8 is replaced rather than thrown on: stored text must always serialise.
  return v.dump(-1, ' ', ascii, ojson::error_handler_t::replace);
}

// A string value as scalar() writes it, appended to `out` without a temporary copy when the text
// is plain ASCII (page-helper expressions and the Base64 pictures inside them run to megabytes);
// other text goes through nlohmann's own escaping. The escapes are nlohmann's, byte for byte.
constexpr std::size_t LONG_TEXT = 4096;

// Appends the escape of a character JSON text may not hold as it is (a quote, a backslash, a
// control character, DEL when the text is kept to ASCII): nlohmann's short form where it has one,
// \u00XX otherwise.
inline void escape_into(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\f': out += "\\f"; break;
    case '\r': out += "\\r"; break;
    default: {
      static constexpr char HEX[] = "0123456789abcdef";
      const char esc[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 15]};
      out.append(esc, sizeof esc);
    }
  }
}

void string_into(std::string& out, const ojson& v, bool ascii) {
  const std::string& s = v.get_ref<const std::string&>();
  std::size_t extra = 0;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      out += scalar(v, ascii);
      return;
    }
    if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') extra += 1;
    else if (c <= 0x1f || (ascii && c == 0x7f)) extra += 5;
  }
  // A long text gets room for what usually follows too, so closing the enclosing value does not
  // move it again.
  if (s.size() >= LONG_TEXT) out.reserve(out.size() + s.size() + extra + 2 + 256);
  out += '"';
  if (extra == 0) {
    out += s;
  } else {
    for (const char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '"' || c == '\\' || c <= 0x1f || (ascii && c == 0x7f)) escape_into(out, c);
      else out += ch;
    }
  }
  out += '"';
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
  } else if (v.is_string()) {
    string_into(out, v, ascii);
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

std::string Excess::what() const {
  return kind == Depth ? "nested deeper than " + std::to_string(MAX_DEPTH) + " levels"
                       : "an object of more than " + std::to_string(MAX_MEMBERS) + " members";
}

std::optional<Excess> excess_at(std::string_view text, std::size_t max_depth, std::size_t max_members,
                                std::size_t max_steps) {
  // Members counted so far of each open level's object, or NOT_OBJECT for an array. An empty
  // object counts as one member: the limits are far above where that matters.
  constexpr std::size_t NOT_OBJECT = static_cast<std::size_t>(-1);
  std::vector<std::size_t> members(max_depth + 1, NOT_OBJECT);
  std::size_t depth = 0, steps = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (in_string) {
      // Long texts (pictures as Base64) are passed over a quotation mark at a time: a mark ends
      // the string unless an odd number of backslashes stands right before it.
      const void* q = std::memchr(text.data() + i, '"', text.size() - i);
      if (!q) return std::nullopt;
      i = static_cast<std::size_t>(static_cast<const char*>(q) - text.data());
      std::size_t slashes = 0;
      while (text[i - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 0) in_string = false;
      continue;
    }
    const char c = text[i];
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return Excess{Excess::Depth, i};
      members[depth] = c == '{' ? 1 : NOT_OBJECT;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == ',' && depth > 0 && members[depth] != NOT_OBJECT) {
      // The new member is looked up among every one before it.
      steps += members[depth];
      if (++members[depth] > max_members || steps > max_steps) return Excess{Excess::Members, i};
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> too_deep_at(std::string_view text, std::size_t max_depth) {
  constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  if (auto e = excess_at(text, max_depth, NONE, NONE)) return e->at;
  return std::nullopt;
}

ojson parse(std::string_view text) {
  if (auto e = excess_at(text)) {
    // Reported as the reader's own syntax error, so that every caller's usual handling of bad
    // text applies unchanged.
    throw nlohmann::json::parse_error::create(101, e->at + 1, "syntax error - " + e->what(), nullptr);
  }
  return ojson::parse(text.begin(), text.end());
}

ojson try_parse(std::string_view text) {
  if (excess_at(text)) return ojson(ojson::value_t::discarded);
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

Writer::Writer(std::string& out) : out_(out) {}
Writer::~Writer() = default;

Writer::Impl& Writer::impl() {
  if (!impl_) impl_ = std::make_unique<Impl>(out_);
  return *impl_;
}

void Writer::key(std::string_view k) {
  if (comma_) out_ += ',';
  comma_ = false;
  string_text(k);
  out_ += ':';
}

std::string Writer::key_text(std::string_view k) {
  std::string text;
  Writer w(text);
  w.string(k);
  text += ':';
  return text;
}

namespace {

// Length of the well-formed UTF-8 sequence that starts at `p` with a byte of 0x80 or more, or 0
// when it is malformed (overlong, a surrogate, past U+10FFFF, cut short, a stray continuation).
inline std::size_t utf8_length(const unsigned char* p, const unsigned char* e) {
  const unsigned char c = *p;
  const auto cont = [&](std::ptrdiff_t i) { return (p[i] & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return e - p >= 2 && cont(1) ? 2 : 0;
  if (c < 0xF0) {
    if (e - p < 3 || !cont(1) || !cont(2)) return 0;
    if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0)) return 0;
    return 3;
  }
  if (c < 0xF5) {
    if (e - p < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90)) return 0;
    return 4;
  }
  return 0;
}

// What each byte asks of the quoting: nothing, an escape, or a look at a multi-byte sequence.
enum : unsigned char { PLAIN, ESCAPE, WIDE, BAD };
struct ByteKinds {
  unsigned char kind[256];
  constexpr ByteKinds() : kind{} {
    for (int b = 0; b < 256; ++b)
      kind[b] = b < 0x20 || b == '"' || b == '\\' ? ESCAPE : b < 0x80 ? PLAIN : b < 0xC2 || b > 0xF4 ? BAD : WIDE;
  }
};
constexpr ByteKinds BYTE_KIND;

// Appends `s` as a quoted string of the reply form in one pass: plain runs are copied whole,
// and only quotes, backslashes and control characters are escaped, as nlohmann's serializer
// escapes them (non-ASCII stays raw UTF-8). False, with nothing appended, when `s` is not
// well-formed UTF-8: the serializer's replacement of bad bytes is then left to it.
bool append_quoted(std::string& out, std::string_view s) {
  const std::size_t start = out.size();
  out += '"';
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  const auto e = p + s.size();
  auto run = p;  // start of the bytes not yet copied
  while (p < e) {
    // Eight bytes at a time up to the first one to look at (non-ASCII, a quote, a backslash or
    // a control character): the lowest flag of the test below is exact, later ones may not be.
    while (e - p >= 8) {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
      const std::uint64_t below_space = (v - ones * 0x20) & ~v;
      const std::uint64_t quote = v ^ (ones * '"'), bslash = v ^ (ones * '\\');
      const std::uint64_t zero_quote = (quote - ones) & ~quote, zero_bslash = (bslash - ones) & ~bslash;
      if (const std::uint64_t flags = (v | below_space | zero_quote | zero_bslash) & highs) {
        if constexpr (std::endian::native == std::endian::little) p += std::countr_zero(flags) / 8;
        break;
      }
      p += 8;
    }
    // Then byte by byte while the text is mixed (the plain letters between accented ones are
    // fewer than a step), back to whole steps after a longer plain run.
    for (int plain = 0; p < e && plain < 16;) {
      const unsigned char c = *p;
      const unsigned char k = BYTE_KIND.kind[c];
      if (k == PLAIN) {
        ++p;
        ++plain;
        continue;
      }
      plain = 0;
      if (k == WIDE) {
        // The common two- and three-byte forms at once; the rest, and what is malformed, in full.
        const auto cont = [&](std::ptrdiff_t i) { return (p[i] & 0xC0) == 0x80; };
        if (c < 0xE0 && e - p >= 2 && cont(1)) {
          p += 2;
          continue;
        }
        if (c > 0xE0 && c < 0xF0 && c != 0xED && e - p >= 3 && cont(1) && cont(2)) {
          p += 3;
          continue;
        }
      }
      const std::size_t n = k == ESCAPE ? 0 : utf8_length(p, e);
      if (n) {
        p += n;
        continue;
      }
      if (k != ESCAPE) {
        out.resize(start);
        return false;
      }
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      escape_into(out, c);
      run = ++p;
    }
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(e - run));
  out += '"';
  return true;
}

}  // namespace

void Writer::string_text(std::string_view s) {
  if (append_quoted(out_, s)) return;
  auto& i = impl();
  i.scratch.get_ref<std::string&>().assign(s.data(), s.size());
  i.ser.dump(i.scratch, false, false, 0);
}

void Writer::integer(std::int64_t n) {
  before_value();
  char buf[24];  // plain decimal, as the serializer writes integers
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}

void Writer::real(double d) {
  before_value();
  if (!std::isfinite(d)) {
    out_ += "null";
    return;
  }
  char buf[64];  // the serializer's own shortest round-trip form, without a value around it
  out_.append(buf, nlohmann::detail::to_chars(buf, buf + sizeof buf, d));
}

void Writer::value(const ojson& v) {
  before_value();
  impl().ser.dump(v, false, false, 0);
}

}  // namespace zrstudio::json_text
