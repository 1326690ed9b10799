// UTF-8 text helpers: normalisation, case, code-point counting and the character classes the
// program uses (Unicode white space, and word characters: letters, numbers and "_").
//
// All functions take and return UTF-8. Input that is not valid UTF-8 is read with every invalid
// byte sequence taken as U+FFFD (the same rule as repair_utf8), so nothing here throws on bad
// text. Outside text is never run through std::regex; these scanners are linear.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zrstudio::text {

// ---- UTF-8 validity -------------------------------------------------------------------------

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s);

// `s` with every maximal invalid subsequence replaced by one U+FFFD (the Unicode standard's
// "maximal subpart" rule). Valid input comes back unchanged.
std::string repair_utf8(std::string_view s);

// Code points of `s` (invalid sequences become U+FFFD) and back.
std::u32string decode(std::string_view s);
std::string encode(std::u32string_view s);
void append_utf8(std::string& out, char32_t cp);

// ---- Counting and cutting by code point ------------------------------------------------------

// Number of code points.
std::size_t length(std::string_view s);
// The first / last `n` code points (the whole text when shorter).
std::string first_chars(std::string_view s, std::size_t n);
std::string last_chars(std::string_view s, std::size_t n);

// ---- Normalisation ---------------------------------------------------------------------------

std::string nfc(std::string_view s);
std::string nfd(std::string_view s);
// Canonical decomposition with every non-spacing mark (category Mn) dropped; "đ"/"Đ", which have
// no decomposition, become "d"/"D" first. "Đường về nhà!" → "Duong ve nha!". Letter case is kept.
std::string strip_marks(std::string_view s);

// ---- Case ------------------------------------------------------------------------------------

// Full Unicode lower-casing: "İ" becomes "i̇" (two code points) and a capital
// sigma at the end of a word becomes "ς".
std::string lower(std::string_view s);
// Simple (one-to-one) case mapping of a single code point.
char32_t simple_lower(char32_t cp);
char32_t simple_upper(char32_t cp);
// Same character when letter case is ignored by simple mapping (Đ~đ, Ứ~ứ; ß never matches "SS").
bool same_ignoring_case(char32_t a, char32_t b);

// ---- Character classes -----------------------------------------------------------------------

// White space: TAB..CR, U+001C..U+001F, space, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t cp);
// Word character: "_" or any letter or number (general categories L* and N*). Marks, blanks,
// punctuation, "@" and apostrophes are not.
bool is_word(char32_t cp);
// Unicode decimal digit (category Nd), and its value 0..9 (-1 when not a decimal digit).
bool is_decimal(char32_t cp);
int decimal_value(char32_t cp);
// General category Mn (non-spacing mark).
bool is_nonspacing_mark(char32_t cp);
// ASCII helpers that never depend on the C locale.
inline bool is_ascii_alnum(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
std::string ascii_lower(std::string_view s);

// The value of a run of 1 to 15 ASCII digits ("007" is 7); nothing for anything else (an empty
// text, a sign, a blank, a longer run).
std::optional<long long> ascii_digits_value(std::string_view s);

// ---- White space -----------------------------------------------------------------------------

// Strips Unicode white space (is_space characters) at both ends / the start / the end.
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// Removes any of the code points in `chars` from both ends.
std::string strip_chars(std::string_view s, std::string_view chars);
// Words between runs of white space (is_space), no empty words.
std::vector<std::string> split(std::string_view s);
// Every run of white space becomes one blank " " (ends are not stripped).
std::string collapse_space(std::string_view s);

// ---- Natural order ---------------------------------------------------------------------------

// Natural sort key: the name cut at every run of decimal digits, the runs kept. Pieces alternate
// text, number, text, ...; it always starts with a text piece (empty when the name starts with a
// digit). Text pieces are lower-cased (lower()); a digit run stands for its integer value, held
// as its digits without leading zeros so that any length compares correctly.
// "Img10b.PNG" → ["img", 10, "b.png"]; "7.png" → ["", 7, ".png"].
struct NaturalNumber {
  std::string digits;  // ASCII digits, no leading zeros ("" for zero)
  bool operator==(const NaturalNumber&) const = default;
};
using NaturalPiece = std::variant<std::string, NaturalNumber>;
std::vector<NaturalPiece> natural_key(std::string_view name);
// Compares two keys piece by piece (text pieces by code point, numbers by value); a shorter key
// that is a prefix of the other comes first.
int natural_compare(const std::vector<NaturalPiece>& a, const std::vector<NaturalPiece>& b);
// natural_key(a) < natural_key(b). For a stable sort use std::stable_sort with this.
bool natural_less(std::string_view a, std::string_view b);

}  // namespace zrstudio::text
