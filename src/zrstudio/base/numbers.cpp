/*
 * Turns text into integers and doubles and values back into text, with the same result under every
 * process locale. Both parsers first normalise their input to plain ASCII, then check the grammar
 * themselves through read_digits, so the C library sees only text already known to be well formed.
 * The throwing forms wrap the optional ones and word their errors with repr_text. Printing goes
 * the other way: py_str walks a JSON value and hands reals to repr and nested texts to repr_text.
 * The only shared state is one C locale object, created on first use.
 */
#include "zrstudio/base/numbers.h"

#include <utf8proc.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include "zrstudio/base/text.h"

namespace zrstudio::numbers {

namespace {

// Text with Unicode white space trimmed and every Unicode decimal digit turned into its ASCII
// digit before a number is read. Anything else is kept as it is.
std::string to_ascii_number_text(std::string_view in) {
  const std::string s = text::strip(in);
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : text::decode(s)) {
    // ASCII skips the lookup and is copied below as it stands, digits included. Only other
    // characters are asked for a digit value, so the Arabic-Indic three (U+0663) becomes '3'.
    const int d = cp < 0x80 ? -1 : text::decimal_value(cp);
    if (d >= 0)
      out.push_back(static_cast<char>('0' + d));
    else if (cp < 0x80)
      out.push_back(static_cast<char>(cp));
    else
      out.push_back('\x01');  // never valid in a number
  }
  // The result is pure ASCII, which lets the parsers index it byte by byte.
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

enum class Digits { None, Ok, Bad };

// Reads digits with single underscores between them from s[i]; appends the digits to `out`.
// None: no digit at i (nothing read). Bad: an underscore not followed by a digit.
Digits read_digits(const std::string& s, std::size_t& i, std::string& out) {
  // None leaves i and out untouched, so the caller can tell a missing part from a broken one. A
  // leading underscore also ends here: "_1" gives None, while "1_" and "1__0" give Bad.
  if (i >= s.size() || !is_digit(s[i])) return Digits::None;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      out.push_back(s[i++]);
    } else if (s[i] == '_') {
      if (i + 1 >= s.size() || !is_digit(s[i + 1])) return Digits::Bad;
      ++i;
    } else {
      break;
    }
  }
  return Digits::Ok;
}

// Only a is folded, and only for ASCII letters, so b must be passed in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != b[i]) return false;
  }
  return true;
}

// Created once, on first use, and shared by all callers in the process; it must not be freed.
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

std::string truncate_chars(const std::string& s, std::size_t n) {
  return text::length(s) > n ? text::first_chars(s, n) : s;
}

// Decides what repr_text shows as it is. ASCII is settled by range, the rest by Unicode category:
// controls, format characters, surrogates, private use, unassigned code points and separators are
// escaped, so a no-break space appears as \xa0.
bool is_printable(char32_t cp) {
  if (cp == ' ') return true;
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC: case UTF8PROC_CATEGORY_CF: case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO: case UTF8PROC_CATEGORY_CN: case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return true;
  }
}

// One body for both JSON types. nested is false only for the outermost value, which is why a text
// alone is printed bare but quoted inside an array or object. It recurses once per nesting level.
template <class J>
std::string py_str_impl(const J& v, bool nested) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "None";
    case nlohmann::json::value_t::boolean:
      return v.template get<bool>() ? "True" : "False";
    case nlohmann::json::value_t::number_integer:
      return std::to_string(v.template get<std::int64_t>());
    // Read apart from the signed case so that values above the int64 maximum print correctly.
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(v.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return repr(v.template get<double>());
    case nlohmann::json::value_t::string: {
      const auto& s = v.template get_ref<const std::string&>();
      return nested ? repr_text(s) : s;
    }
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        out += py_str_impl(e, true);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += repr_text(it.key()) + ": " + py_str_impl(it.value(), true);
      }
      return out + "}";
    }
    default:
      return v.dump();
  }
}

}  // namespace

// ---- Rounding -------------------------------------------------------------------------------

double round_half_even(double x) {
  if (!std::isfinite(x)) return x;
  const double t = std::trunc(x);
  const double diff = x - t;  // exact for doubles
  if (std::fabs(diff) == 0.5) {
    // A tie: go to the even neighbour.
    if (std::fmod(t, 2.0) == 0.0) return t == 0.0 ? std::copysign(0.0, x) : t;
    // The truncated part is odd here, so step away from zero: 3.5 has t = 3 and gives 4, -1.5 has
    // t = -1 and gives -2.
    return t + (x > 0 ? 1.0 : -1.0);
  }
  // std::round sends halves away from zero, but ties have already returned above.
  return std::round(x);
}

std::int64_t round_half_even_int(double x) {
  if (!std::isfinite(x)) throw ValueError("cannot convert float " + repr(x) + " to integer");
  const double r = round_half_even(x);
  // The bounds differ on purpose: -2^63 fits in int64, 2^63 does not. The int64 maximum has no
  // exact double, so the upper test must be >= 2^63; casting a value outside the range would be
  // undefined.
  if (r < -9223372036854775808.0 || r >= 9223372036854775808.0)
    throw ValueError("integer out of range: " + repr(r));
  return static_cast<std::int64_t>(r);
}

double round_to(double x, int ndigits) {
  if (!std::isfinite(x) || x == 0.0) return x;
  // Doubles are at least about 4.9e-324 apart, so rounding at 324 or more decimals moves a value
  // by less than half a step and would read back unchanged.
  if (ndigits > 323) return x;
  if (ndigits >= 0) {
    // glibc prints the exact binary value rounded ties-to-even, which is the rounding we want.
    std::string buf(static_cast<std::size_t>(ndigits) + 320, '\0');
    // uselocale affects the calling thread alone. The text must have '.' as its decimal point,
    // because strtod_l below reads it in the C locale.
    const locale_t old = uselocale(c_locale());
    const int n = std::snprintf(buf.data(), buf.size(), "%.*f", ndigits, x);
    uselocale(old);
    buf.resize(static_cast<std::size_t>(n));
    const double r = strtod_l(buf.c_str(), nullptr, c_locale());
    return r == 0.0 ? std::copysign(0.0, x) : r;
  }
  // Half of 1e309 is already beyond the largest double, so everything rounds to zero, and 10^309
  // itself would overflow to infinity.
  if (ndigits < -308) return std::copysign(0.0, x);
  const double p = std::pow(10.0, -ndigits);
  // With ndigits = -2, 1250 becomes 12.5, then 12 by the tie rule, then 1200.
  const double r = round_half_even(x / p) * p;
  return r == 0.0 ? std::copysign(0.0, x) : r;
}

// ---- Parsing --------------------------------------------------------------------------------

std::optional<std::int64_t> try_parse_int(std::string_view text) {
  const std::string s = to_ascii_number_text(text);
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::string digits;
  if (read_digits(s, i, digits) != Digits::Ok || i != s.size()) return std::nullopt;
  // Accumulate as a negative number so that INT64_MIN fits.
  std::int64_t v = 0;
  for (char c : digits) {
    const int d = c - '0';
    // Tests that v * 10 - d stays in range before computing it. With v = -922337203685477580, d =
    // 8 passes and lands exactly on the minimum; for d = 9 the limit is -922337203685477579 and
    // the text is refused.
    if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    // The minimum has no positive counterpart: "9223372036854775808" is refused here, while the
    // same digits with a minus sign are returned.
    if (v == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    v = -v;
  }
  return v;
}

// The quoted input is cut by truncate_chars to keep the message short; parse_real quotes it whole.
std::int64_t parse_int(std::string_view text) {
  if (auto v = try_parse_int(text)) return *v;
  throw ValueError("invalid literal for int() with base 10: " +
                   truncate_chars(repr_text(text), 200));
}

std::optional<double> try_parse_real(std::string_view text) {
  const std::string s = to_ascii_number_text(text);
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  const std::string_view rest = std::string_view(s).substr(i);
  if (iequals(rest, "inf") || iequals(rest, "infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (iequals(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Rebuilds the number without underscores or a plus sign in front: "+1_0.5e3" becomes "10.5e3".
  std::string clean = neg ? "-" : "";
  std::string intpart, fracpart;
  const Digits ip = read_digits(s, i, intpart);
  if (ip == Digits::Bad) return std::nullopt;
  const bool has_int = ip == Digits::Ok;
  clean += intpart;
  bool has_frac = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const Digits fp = read_digits(s, i, fracpart);
    if (fp == Digits::Bad) return std::nullopt;
    has_frac = fp == Digits::Ok;
    clean += '.';
    clean += fracpart;
  }
  // Either side of the point may be empty, but not both: "5." and ".5" pass, "." does not.
  if (!has_int && !has_frac) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    clean += 'e';
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
    std::string exp;
    if (read_digits(s, i, exp) != Digits::Ok) return std::nullopt;
    clean += exp;
  }
  // Refuses leftovers, such as the "x10" of "0x10", which strtod would otherwise read as
  // hexadecimal.
  if (i != s.size()) return std::nullopt;
  // strtod gives ±HUGE_VAL on overflow and 0 (or a subnormal) on underflow; both are kept.
  return strtod_l(clean.c_str(), nullptr, c_locale());
}

double parse_real(std::string_view text) {
  if (auto v = try_parse_real(text)) return *v;
  throw ValueError("could not convert string to float: " + repr_text(text));
}

std::optional<double> try_parse_finite_real(std::string_view text) {
  auto v = try_parse_real(text);
  // Also catches finite-looking text that overflows, such as "1e999".
  if (v && !std::isfinite(*v)) return std::nullopt;
  return v;
}

// ---- Printing -------------------------------------------------------------------------------

std::string repr(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (x == 0.0) return std::signbit(x) ? "-0.0" : "0.0";
  char buf[64];
  // Shortest round-trip digits in scientific form: "d.ddde±XX".
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string sci(buf, res.ptr);
  std::string out;
  std::size_t p = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    p = 1;
  }
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (std::size_t k = p; k < epos; ++k)
    if (sci[k] != '.') digits.push_back(sci[k]);
  const int exp = std::atoi(sci.c_str() + epos + 1);
  // 123.45 arrives as "1.2345e+02": digits "12345", exp 2, decpt 3, so the point goes after the
  // third digit.
  const int decpt = exp + 1;  // value = 0.DIGITS × 10^decpt
  const int nd = static_cast<int>(digits.size());
  // In terms of exp this means below -4 or at least 16: 0.0001 stays fixed, 0.00001 prints as
  // "1e-05", and 1e16 as "1e+16".
  if (decpt <= -4 || decpt > 16) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
  } else if (decpt <= 0) {
    // 0.001 has decpt -2, which gives "0.", two zeros, then "1".
    out += "0.";
    out.append(static_cast<std::size_t>(-decpt), '0');
    out += digits;
  } else if (decpt >= nd) {
    // 1200 has digits "12" and decpt 4, so two zeros are added before ".0".
    out += digits;
    out.append(static_cast<std::size_t>(decpt - nd), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(decpt));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(decpt), std::string::npos);
  }
  return out;
}

std::string fixed(double x, int decimals) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (decimals < 0) decimals = 0;
  // Beyond the decimals, the longest output needs a sign, 309 integer digits, the point and the
  // closing NUL, 312 bytes in all.
  std::string buf(static_cast<std::size_t>(decimals) + 330, '\0');
  // Force the C locale's decimal point whatever the process locale is.
  const locale_t old = uselocale(c_locale());
  const int n = std::snprintf(buf.data(), buf.size(), "%.*f", decimals, x);
  uselocale(old);
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::string repr_text(std::string_view s) {
  const std::u32string cps = text::decode(s);
  bool has_single = false, has_double = false;
  for (char32_t c : cps) {
    has_single = has_single || c == '\'';
    has_double = has_double || c == '"';
  }
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  char buf[16];
  for (char32_t c : cps) {
    // Only the quote chosen above is escaped; the other kind stays as it is.
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (is_printable(c)) {
      text::append_utf8(out, c);
    } else {
      // The escape takes the shortest width that holds the code point: two, four or eight hex
      // digits.
      if (c <= 0xFF)
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      else if (c <= 0xFFFF)
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      else
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
      out += buf;
    }
  }
  out.push_back(quote);
  return out;
}

// Object keys come out in insertion order for ordered_json and in sorted order for json.
std::string py_str(const nlohmann::ordered_json& v) { return py_str_impl(v, false); }
std::string py_str(const nlohmann::json& v) { return py_str_impl(v, false); }

}  // namespace zrstudio::numbers
