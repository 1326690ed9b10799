/*
 * Text helpers over UTF-8 byte strings, built on one decoder, next_cp, which turns malformed bytes
 * into U+FFFD instead of failing. Code that needs context or a set lookup decodes into a u32string
 * first, while the rest walks the bytes with for_each_cp or its own loop, and append_utf8 turns
 * code points back into bytes. utf8proc supplies categories, case mappings and normalisation, and
 * map repairs its input before handing it over. Counting and cutting work in code points, so a
 * base letter and its separate combining mark count as two. Natural ordering first builds a key of
 * alternating text and number pieces, then compares keys piece by piece. Nothing here keeps state
 * between calls.
 */
#include "zrstudio/base/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace zrstudio::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Reads one code point at s[i]. Returns the number of bytes consumed (≥ 1). `valid` tells whether
// they formed a well-formed character; when not, the consumed bytes are the maximal invalid
// subpart, which stands for one U+FFFD.
std::size_t next_cp(std::string_view s, std::size_t i, char32_t& cp, bool& valid) {
  // The caller must ensure i < s.size(), since this first read is unchecked. The later bytes are
  // checked against the end.
  const auto b0 = static_cast<unsigned char>(s[i]);
  valid = true;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  int need = 0;
  // These bounds apply to the second byte only. They are narrowed after E0 and F0 to refuse
  // overlong forms, after ED to refuse surrogates, and after F4 to stop at U+10FFFF. Lead bytes C0
  // and C1 could only start overlong forms, so they match no branch.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    valid = false;
    cp = kReplacement;
    return 1;
  }
  std::size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    // Text cut off in mid-character gives one replacement for all the bytes that were there: a
    // final E2 82 returns 2.
    if (j >= s.size()) {
      valid = false;
      cp = kReplacement;
      return j - i;
    }
    const auto b = static_cast<unsigned char>(s[j]);
    const unsigned char l = k == 0 ? lo : 0x80;
    const unsigned char h = k == 0 ? hi : 0xBF;
    // The offending byte is not consumed, because it may start a character of its own: E2 41
    // returns 1, and the next call reads 'A'.
    if (b < l || b > h) {
      valid = false;
      cp = kReplacement;
      return j - i;
    }
    // Each continuation byte adds six bits. For E2 82 AC, cp goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return j - i;
}

// Calls f(cp, offset, byte count). For malformed bytes cp is U+FFFD but the offset and count still
// describe the raw input, so a callback that copies the bytes keeps the damage, while one that
// appends cp repairs it.
template <class F>
void for_each_cp(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    bool valid;
    const std::size_t n = next_cp(s, i, cp, valid);
    f(cp, i, n);
    i += n;
  }
}

utf8proc_propval_t category(char32_t cp) {
  if (cp > 0x10FFFF) return UTF8PROC_CATEGORY_CN;
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp));
}

// utf8proc_map on text that is first made valid (it refuses invalid input).
std::string map(std::string_view s, int options) {
  std::string in = valid_utf8(s) ? std::string(s) : repair_utf8(s);
  if (in.empty()) return in;
  utf8proc_uint8_t* out = nullptr;
  // The length is passed and no null-terminated option is set, so text holding NUL bytes is
  // processed to its end. The result buffer is allocated by utf8proc and has to be released with
  // free() once it is copied.
  const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(in.data()),
                              static_cast<utf8proc_ssize_t>(in.size()), &out,
                              static_cast<utf8proc_option_t>(options));
  if (n < 0) {
    std::free(out);
    return in;  // cannot happen on valid input; keep the text rather than lose it
  }
  std::string r(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  std::free(out);
  return r;
}

bool is_cased(char32_t cp) {
  const auto c = category(cp);
  if (c == UTF8PROC_CATEGORY_LU || c == UTF8PROC_CATEGORY_LL || c == UTF8PROC_CATEGORY_LT)
    return true;
  // Some characters outside the letter categories still have case pairs, such as the circled
  // letter U+24B6, which lowers to U+24D0. The mappings catch those.
  return simple_lower(cp) != cp || simple_upper(cp) != cp;
}

bool is_case_ignorable(char32_t cp) {
  switch (cp) {
    case '\'': case '.': case ':': case '^': case '`':
    case 0x00AD: case 0x00B7: case 0x0387: case 0x05F4: case 0x2018: case 0x2019:
    case 0x2024: case 0x2027: case 0xFE13: case 0xFE52: case 0xFE55: case 0xFF07:
    case 0xFF0E: case 0xFF1A:
      return true;
    default:
      break;
  }
  const auto c = category(cp);
  return c == UTF8PROC_CATEGORY_MN || c == UTF8PROC_CATEGORY_ME || c == UTF8PROC_CATEGORY_CF ||
         c == UTF8PROC_CATEGORY_LM || c == UTF8PROC_CATEGORY_SK;
}

// Capital sigma lowers to final sigma when a cased letter comes before it (case-ignorable
// characters skipped) and none comes after it.
bool final_sigma(const std::u32string& cps, std::size_t i) {
  // In "ΟΔΟΣ" the sigma at index 3 has Ο before it and nothing after it, so it is final. In "ΣΑ"
  // the sigma has no letter before it, so it is not. Only the nearest character that is not
  // case-ignorable decides on each side.
  std::size_t j = i;
  bool before = false;
  while (j > 0) {
    --j;
    if (is_case_ignorable(cps[j])) continue;
    before = is_cased(cps[j]);
    break;
  }
  if (!before) return false;
  for (std::size_t k = i + 1; k < cps.size(); ++k) {
    if (is_case_ignorable(cps[k])) continue;
    return !is_cased(cps[k]);
  }
  return true;
}

}  // namespace

// ---- UTF-8 validity -------------------------------------------------------------------------

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    bool valid;
    i += next_cp(s, i, cp, valid);
    if (!valid) return false;
  }
  return true;
}

// Valid characters are copied byte for byte. The output can outgrow the reservation, since a
// single bad byte becomes the three bytes of U+FFFD.
std::string repair_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    bool valid;
    const std::size_t n = next_cp(s, i, cp, valid);
    if (valid)
      out.append(s.substr(i, n));
    else
      append_utf8(out, kReplacement);
    i += n;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values past U+10FFFF have no UTF-8 form. Replacing them here means that
  // appending to valid text leaves it valid, whatever code point comes in.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+0111 shows the split: its top bits give C0 | 4 = C4 and its low six bits give 80 | 11 = 91
    // (hex).
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  // Every code point uses at least one input byte, so the byte count is an upper bound and the
  // string does not grow while filling.
  out.reserve(s.size());
  for_each_cp(s, [&](char32_t cp, std::size_t, std::size_t) { out.push_back(cp); });
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) append_utf8(out, cp);
  return out;
}

// ---- Counting and cutting -------------------------------------------------------------------

std::size_t length(std::string_view s) {
  // A malformed sequence counts as one, matching the single U+FFFD that first_chars and
  // repair_utf8 write for it.
  std::size_t n = 0;
  for_each_cp(s, [&](char32_t, std::size_t, std::size_t) { ++n; });
  return n;
}

std::string first_chars(std::string_view s, std::size_t n) {
  std::string out;
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < s.size() && count < n) {
    char32_t cp;
    bool valid;
    const std::size_t k = next_cp(s, i, cp, valid);
    if (valid)
      out.append(s.substr(i, k));
    else
      append_utf8(out, kReplacement);
    i += k;
    ++count;
  }
  return out;
}

std::string last_chars(std::string_view s, std::size_t n) {
  const std::size_t total = length(s);
  if (total <= n) return valid_utf8(s) ? std::string(s) : repair_utf8(s);
  // For the last 4 of "xin chao", total is 8 and skip is 4, leaving "chao". As skip is at most
  // total, the loop cannot run past the end of s.
  std::size_t skip = total - n;
  std::size_t i = 0;
  while (skip > 0) {
    char32_t cp;
    bool valid;
    i += next_cp(s, i, cp, valid);
    --skip;
  }
  return repair_utf8(s.substr(i));
}

// ---- Normalisation --------------------------------------------------------------------------

std::string nfc(std::string_view s) { return map(s, UTF8PROC_STABLE | UTF8PROC_COMPOSE); }

// Canonical decomposition only: é (U+00E9) becomes e plus U+0301, while compatibility characters
// such as ligatures stay whole. strip_marks relies on the marks being split off this way.
std::string nfd(std::string_view s) { return map(s, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE); }

// đ and Đ have no decomposition, so they are replaced before nfd; "Đường" ends as "Duong". The
// result is not composed again, so Hangul syllables come back as separate jamo.
std::string strip_marks(std::string_view s) {
  std::string pre;
  pre.reserve(s.size());
  for_each_cp(s, [&](char32_t cp, std::size_t, std::size_t) {
    if (cp == 0x0111)
      pre.push_back('d');
    else if (cp == 0x0110)
      pre.push_back('D');
    else
      append_utf8(pre, cp);
  });
  const std::string d = nfd(pre);
  std::string out;
  out.reserve(d.size());
  for_each_cp(d, [&](char32_t cp, std::size_t i, std::size_t n) {
    if (!is_nonspacing_mark(cp)) out.append(d, i, n);
  });
  return out;
}

// ---- Case -----------------------------------------------------------------------------------

char32_t simple_lower(char32_t cp) {
  if (cp > 0x10FFFF) return cp;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

char32_t simple_upper(char32_t cp) {
  if (cp > 0x10FFFF) return cp;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)));
}

// Both directions are needed. Final sigma and σ differ in lower case but share the capital Σ,
// while the Kelvin sign U+212A and 'K' meet only in lower case.
bool same_ignoring_case(char32_t a, char32_t b) {
  return a == b || simple_lower(a) == simple_lower(b) || simple_upper(a) == simple_upper(b);
}

std::string lower(std::string_view s) {
  // The whole text is decoded first because final_sigma has to look both ways from a sigma.
  const std::u32string cps = decode(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t cp = cps[i];
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
    } else if (cp == 0x0130) {  // İ: the only unconditional one-to-many lower-case mapping
      out.push_back('i');
      append_utf8(out, 0x0307);
    } else if (cp == 0x03A3) {
      append_utf8(out, final_sigma(cps, i) ? 0x03C2 : 0x03C3);
    } else {
      append_utf8(out, simple_lower(cp));
    }
  }
  return out;
}

std::optional<long long> ascii_digits_value(std::string_view s) {
  // Fifteen digits stay below 10^15, so v cannot overflow. Leading zeros count towards the limit,
  // and a sign or a space makes the result empty.
  if (s.empty() || s.size() > 15) return std::nullopt;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Bytes of multi-byte characters lie outside 'A'..'Z' and pass through untouched. Unlike lower(),
// this neither repairs malformed input nor changes the length.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// ---- Character classes ----------------------------------------------------------------------

bool is_space(char32_t cp) {
  if (cp <= 0x20) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range ends at U+200A, so the zero-width space U+200B is not white space here.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool is_word(char32_t cp) {
  if (cp < 0x80) return is_ascii_alnum(cp) || cp == '_';
  // Combining marks are not word characters, so a decomposed letter is a word character followed
  // by a non-word one. Composing with nfc() first avoids that where a composed form exists.
  switch (category(cp)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool is_decimal(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return category(cp) == UTF8PROC_CATEGORY_ND;
}

int decimal_value(char32_t cp) {
  if (cp >= '0' && cp <= '9') return static_cast<int>(cp - '0');
  if (!is_decimal(cp)) return -1;
  // Decimal digits come in contiguous runs of ten, zero first: the distance to the start of the
  // run, modulo ten, is the value.
  char32_t start = cp;
  while (start > 0 && category(start - 1) == UTF8PROC_CATEGORY_ND) --start;
  // U+0665 lies 5 after its zero U+0660, giving 5. The modulo matters where several runs touch:
  // U+1D7D9 is 11 after the start of the mathematical digits at U+1D7CE, giving 1.
  return static_cast<int>((cp - start) % 10);
}

bool is_nonspacing_mark(char32_t cp) {
  return cp >= 0x300 && category(cp) == UTF8PROC_CATEGORY_MN;
}

// ---- White space ----------------------------------------------------------------------------

namespace {

// Finds the first and last kept characters in one pass, then cuts. Dropped characters between them
// survive, because a later kept one moves end past them. For "  a b ", begin is 2 and end is 5:
// strip gives "a b", and lstrip runs to the full size 6 and gives "a b ".
template <class Pred>
std::string strip_if(std::string_view s, bool left, bool right, Pred&& drop) {
  std::size_t begin = s.size(), end = 0;
  bool any = false;
  for_each_cp(s, [&](char32_t cp, std::size_t i, std::size_t n) {
    if (drop(cp)) return;
    if (!any) begin = i;
    any = true;
    end = i + n;
  });
  if (!any) return (left || right) ? std::string() : std::string(s);
  const std::size_t b = left ? begin : 0;
  const std::size_t e = right ? end : s.size();
  return repair_utf8(s.substr(b, e - b));
}

}  // namespace

std::string strip(std::string_view s) { return strip_if(s, true, true, is_space); }
std::string lstrip(std::string_view s) { return strip_if(s, true, false, is_space); }
std::string rstrip(std::string_view s) { return strip_if(s, false, true, is_space); }

// chars is a set of code points, not a prefix or suffix: stripping "ab" from "baXab" leaves "X".
// An empty set removes nothing.
std::string strip_chars(std::string_view s, std::string_view chars) {
  const std::u32string set = decode(chars);
  return strip_if(s, true, true,
                  [&](char32_t cp) { return set.find(cp) != std::u32string::npos; });
}

std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  bool in_word = false;
  for_each_cp(s, [&](char32_t cp, std::size_t, std::size_t) {
    if (is_space(cp)) {
      // Runs of white space give no empty pieces, since a piece is stored only when a word was
      // open. The clear() that follows puts the moved-from cur back into a known empty state.
      if (in_word) out.push_back(std::move(cur));
      cur.clear();
      in_word = false;
    } else {
      append_utf8(cur, cp);
      in_word = true;
    }
  });
  if (in_word) out.push_back(std::move(cur));
  return out;
}

std::string collapse_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_space = false;
  for_each_cp(s, [&](char32_t cp, std::size_t, std::size_t) {
    if (is_space(cp)) {
      // A run becomes one plain space even at the ends, so " a\t\n b" gives " a b". Use strip() as
      // well to remove the outer ones.
      if (!in_space) out.push_back(' ');
      in_space = true;
    } else {
      append_utf8(out, cp);
      in_space = false;
    }
  });
  return out;
}

// ---- Natural order --------------------------------------------------------------------------

std::vector<NaturalPiece> natural_key(std::string_view name) {
  // Text sits at even positions and numbers at odd ones, with text at both ends even when empty:
  // "a10b" gives "a", 10, "b", and "10" gives "", 10, "". This keeps equal positions of two keys
  // comparable.
  std::vector<NaturalPiece> key;
  std::string text_raw;
  std::string digits;
  bool in_digits = false;
  auto flush_text = [&] {
    key.emplace_back(lower(text_raw));
    text_raw.clear();
  };
  auto flush_number = [&] {
    // Without leading zeros, the digit count alone can rank two numbers. A number made only of
    // zeros becomes an empty string, which sorts before all others, and "007" equals "7".
    const auto nz = digits.find_first_not_of('0');
    key.emplace_back(NaturalNumber{nz == std::string::npos ? std::string() : digits.substr(nz)});
    digits.clear();
  };
  for_each_cp(name, [&](char32_t cp, std::size_t, std::size_t) {
    const int d = decimal_value(cp);
    if (d >= 0) {
      if (!in_digits) flush_text();
      in_digits = true;
      // Digits of other scripts are stored as ASCII, so they compare equal to the same number
      // written with 0-9.
      digits.push_back(static_cast<char>('0' + d));
    } else {
      if (in_digits) flush_number();
      in_digits = false;
      append_utf8(text_raw, cp);
    }
  });
  if (in_digits) flush_number();
  flush_text();
  return key;
}

int natural_compare(const std::vector<NaturalPiece>& a, const std::vector<NaturalPiece>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    int c = 0;
    const auto* ta = std::get_if<std::string>(&a[i]);
    const auto* tb = std::get_if<std::string>(&b[i]);
    if (ta && tb) {
      c = ta->compare(*tb);  // UTF-8 byte order is code-point order
    } else if (!ta && !tb) {
      const auto& da = std::get<NaturalNumber>(a[i]).digits;
      const auto& db = std::get<NaturalNumber>(b[i]).digits;
      // More digits means a larger number, so 9 (one digit) comes before 10 (two). At equal
      // length, character order is numeric order. Comparing strings avoids overflow however long
      // the number is.
      c = da.size() != db.size() ? (da.size() < db.size() ? -1 : 1) : da.compare(db);
    } else {
      c = ta ? -1 : 1;  // keys always alternate, so this only happens with hand-made keys
    }
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  // When one key is the start of the other, the shorter goes first: "a" comes before "a1".
  return a.size() < b.size() ? -1 : 1;
}

// Names such as "a01" and "A1" are equivalent here, so neither is less and an unstable sort may
// put them in either order. Both keys are rebuilt on every call; for long lists, build the keys
// once and use natural_compare.
bool natural_less(std::string_view a, std::string_view b) {
  return natural_compare(natural_key(a), natural_key(b)) < 0;
}

}  // namespace zrstudio::text
