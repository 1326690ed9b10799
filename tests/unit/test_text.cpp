#include "zrstudio/base/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace zrstudio;

namespace {

struct RepairCase {
  std::string in;
  std::string out;  // each maximal invalid subpart as one U+FFFD
};

TEST(Text, RepairReplacesEachMaximalInvalidSubpartOnce) {
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  const std::vector<RepairCase> cases = {
      {"ab\xFF" "cd", "ab" + R + "cd"},
      {"\xE0\x80\x80", R + R + R},            // overlong three-byte form
      {"\xED\xA0\x80x", R + R + R + "x"},     // encoded surrogate
      {"\xF0\x9F\x98", R},                    // truncated emoji at the end
      {"\xF0\x9F\x98x", R + "x"},             // truncated emoji before ASCII
      {"\xC3", R},
      {"\xC0\xAF", R + R},                    // overlong "/"
      {"\xF4\x90\x80\x80", R + R + R + R},    // above U+10FFFF
      {"a\xE2\x82", "a" + R},
      {"Vi\xE1\xBB\x87t \xF0\x9F\x98\x80", "Vi\xE1\xBB\x87t \xF0\x9F\x98\x80"},  // valid stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::repair_utf8(c.in), c.out) << c.in;
    EXPECT_EQ(text::valid_utf8(c.in), c.in == c.out) << c.in;
    EXPECT_TRUE(text::valid_utf8(text::repair_utf8(c.in)));
  }
}

TEST(Text, CountsAndCutsByCodePointNotByte) {
  const std::string s = "Một chú mèo 😀 chạy";  // 18 code points, more bytes
  EXPECT_EQ(text::length(s), 18u);
  EXPECT_EQ(text::first_chars(s, 3), "Một");
  EXPECT_EQ(text::first_chars(s, 13), "Một chú mèo 😀");
  EXPECT_EQ(text::first_chars(s, 100), s);
  EXPECT_EQ(text::first_chars(s, 0), "");
  EXPECT_EQ(text::last_chars(s, 4), "chạy");
  EXPECT_EQ(text::last_chars(s, 6), "😀 chạy");
  EXPECT_EQ(text::last_chars(s, 100), s);
  // A cut never leaves half a character behind.
  EXPECT_TRUE(text::valid_utf8(text::first_chars("ệệệ", 2)));
  EXPECT_EQ(text::first_chars("ệệệ", 2), "ệệ");
}

TEST(Text, NormalisationForms) {
  const std::string composed = "\xC3\xA9";       // é
  const std::string decomposed = "e\xCC\x81";    // e + U+0301
  EXPECT_EQ(text::nfc(decomposed), composed);
  EXPECT_EQ(text::nfd(composed), decomposed);
  EXPECT_EQ(text::nfc(text::nfd("Tiếng Việt")), "Tiếng Việt");
  EXPECT_NE(text::nfd("Tiếng Việt"), "Tiếng Việt");
  EXPECT_EQ(text::nfc(""), "");
  // Bad bytes do not make normalisation throw or drop the text.
  EXPECT_EQ(text::nfc("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Text, StripMarksFoldsVietnameseToPlainLetters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Phim hoạt hình", "Phim hoat hinh"},
      {"Đường về nhà!", "Duong ve nha!"},
      {"đĐ", "dD"},
      {"ỨNG DỤNG ữ ỹ", "UNG DUNG u y"},
      {"e\xCC\x81" "a\xCC\x80", "ea"},  // already decomposed input
      {"日本 😀 ß", "日本 😀 ß"},          // nothing to strip, case kept
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(text::strip_marks(in), out) << in;
}

TEST(Text, LowerIsFullLowerCasing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ĐƯỜNG VỀ NHÀ", "đường về nhà"},
      {"Img10B.PNG", "img10b.png"},
      {"İx", "i\xCC\x87x"},                       // one character becomes two
      {"ΟΔΟΣ ΣΑ Σ ΑΣ.", "οδος σα σ ας."},         // final sigma only at a word's end
      {"ǅ", "ǆ"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(text::lower(in), out) << in;
}

TEST(Text, SimpleCaseIgnoringComparesOneCharacterWithOne) {
  EXPECT_TRUE(text::same_ignoring_case(U'Đ', U'đ'));
  EXPECT_TRUE(text::same_ignoring_case(U'Ứ', U'ứ'));
  EXPECT_TRUE(text::same_ignoring_case(U'a', U'A'));
  EXPECT_FALSE(text::same_ignoring_case(U'a', U'á'));
  EXPECT_FALSE(text::same_ignoring_case(U'ß', U'S'));
}

TEST(Text, WhiteSpaceIsUnicodeWhiteSpace) {
  const std::u32string space = U"\t\n\v\f\r\x1C\x1D\x1E\x1F \x85\xA0\u1680\u2000\u2005\u200A"
                               U"\u2028\u2029\u202F\u205F\u3000";
  for (char32_t c : space) EXPECT_TRUE(text::is_space(c)) << std::hex << static_cast<int>(c);
  const std::u32string not_space = U"a_0\x00\x08\x0E\x1B\u180E\u200B\uFEFF\u00AD";
  for (char32_t c : not_space) EXPECT_FALSE(text::is_space(c)) << std::hex << static_cast<int>(c);
}

TEST(Text, WordCharactersAreUnderscoreLettersAndNumbers) {
  for (char32_t c : std::u32string(U"_aZ09đỨß日ª²Ⅻ٣"))
    EXPECT_TRUE(text::is_word(c)) << std::hex << static_cast<int>(c);
  // Combining marks, blanks, punctuation, "@" and apostrophes are not word characters.
  for (char32_t c : std::u32string(U" @'’-.\u0301\u00A0!#"))
    EXPECT_FALSE(text::is_word(c)) << std::hex << static_cast<int>(c);
}

TEST(Text, DecimalDigitsOfEveryScriptHaveTheirValue) {
  const std::vector<std::pair<char32_t, int>> cases = {
      {U'0', 0}, {U'9', 9}, {U'\u0663', 3} /* Arabic-Indic */, {U'\uFF17', 7} /* full width */,
      {U'\u09EA', 4} /* Bengali */, {U'\U0001D7D8', 0} /* double-struck, 2nd run of a block */,
      {U'\U0001D7E1', 9}, {U'a', -1}, {U'²', -1} /* superscript: a number, not decimal */};
  for (const auto& [cp, v] : cases) {
    EXPECT_EQ(text::decimal_value(cp), v) << std::hex << static_cast<int>(cp);
    EXPECT_EQ(text::is_decimal(cp), v >= 0);
  }
}

TEST(Text, StripSplitAndCollapseUseUnicodeWhiteSpace) {
  EXPECT_EQ(text::strip("\u3000\t  Tập 1 \n\u00A0"), "Tập 1");
  EXPECT_EQ(text::lstrip("  a b  "), "a b  ");
  EXPECT_EQ(text::rstrip("  a b  "), "  a b");
  EXPECT_EQ(text::strip(" \t\n "), "");
  EXPECT_EQ(text::strip(""), "");
  EXPECT_EQ(text::strip("\u200Bx\u200B"), "\u200Bx\u200B");  // zero-width space is not white space
  EXPECT_EQ(text::strip_chars("__--Tập_1--__", "_-"), "Tập_1");
  EXPECT_EQ(text::strip_chars(". .", ". "), "");

  EXPECT_EQ(text::split("  9223 1\u3000\tx  "), (std::vector<std::string>{"9223", "1", "x"}));
  EXPECT_TRUE(text::split(" \n ").empty());
  EXPECT_EQ(text::split("one"), (std::vector<std::string>{"one"}));

  EXPECT_EQ(text::collapse_space("  a\r\n\tb \u2028c "), " a b c ");
}

std::vector<std::string> sorted_naturally(std::vector<std::string> v) {
  std::stable_sort(v.begin(), v.end(),
                   [](const std::string& a, const std::string& b) { return text::natural_less(a, b); });
  return v;
}

TEST(Text, NaturalKeyAlternatesTextAndNumbers) {
  using P = text::NaturalPiece;
  using N = text::NaturalNumber;
  EXPECT_EQ(text::natural_key("Img10b.PNG"), (std::vector<P>{std::string("img"), N{"10"}, std::string("b.png")}));
  EXPECT_EQ(text::natural_key("7.png"), (std::vector<P>{std::string(""), N{"7"}, std::string(".png")}));
  EXPECT_EQ(text::natural_key("a007"), (std::vector<P>{std::string("a"), N{"7"}, std::string("")}));
  EXPECT_EQ(text::natural_key("x"), (std::vector<P>{std::string("x")}));
  EXPECT_EQ(text::natural_key("0"), (std::vector<P>{std::string(""), N{""}, std::string("")}));
}

TEST(Text, NaturalOrderSortsNumbersByValueAndIsStable) {
  EXPECT_EQ(sorted_naturally({"img10.png", "img2.png", "Img1.png", "img1.jpg"}),
            (std::vector<std::string>{"img1.jpg", "Img1.png", "img2.png", "img10.png"}));
  // Equal keys keep their order ("a01" and "A1" both read ["a", 1, ""]).
  EXPECT_EQ(sorted_naturally({"a01", "A1", "a0"}), (std::vector<std::string>{"a0", "a01", "A1"}));
  // Names starting with a digit come before letters; numbers longer than 64 bits still compare.
  EXPECT_EQ(sorted_naturally({"b", "10", "99999999999999999999999", "100000000000000000000000"}),
            (std::vector<std::string>{"10", "99999999999999999999999", "100000000000000000000000", "b"}));
  // A key that is a prefix of another comes first.
  EXPECT_TRUE(text::natural_less("a", "a1"));
  EXPECT_FALSE(text::natural_less("a1", "a"));
  EXPECT_FALSE(text::natural_less("a1", "A01"));
}

}  // namespace
