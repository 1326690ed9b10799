/*
 * Checks how numbers are rounded, read from text and printed, mostly through tables that pair an
 * input with its exact expected result. The wanted forms follow Python: its error texts, its repr
 * and its None and True. Reading comes in two styles that are both tested here: the try_ functions
 * answer a refusal with an empty optional, while the parse_ functions throw ValueError with the
 * text quoted. The tests are independent of each other, but the locale test changes process-wide
 * state and has to put it back.
 */
#include "zrstudio/base/numbers.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace zrstudio;

namespace {

TEST(Numbers, RoundHalfEven) {
  // The last row is 2^52 + 1, where neighbouring doubles are 1 apart. Adding 0.5 there is itself a
  // tie that rounds up to the next even number, so a floor(x + 0.5) method would return
  // 4503599627370498.
  const std::vector<std::pair<double, double>> cases = {
      {0.5, 0}, {1.5, 2}, {2.5, 2}, {12.5, 12}, {13.5, 14}, {-0.5, -0.0}, {-2.5, -2}, {-3.5, -4},
      {2.4999999, 2}, {2.5000001, 3}, {-7.2, -7}, {4503599627370497.0, 4503599627370497.0}};
  // The comparison is by value and -0.0 == 0.0, so the -0.5 row does not check the sign of the
  // zero.
  for (const auto& [in, out] : cases) EXPECT_EQ(numbers::round_half_even(in), out) << in;
  EXPECT_EQ(numbers::round_half_even_int(12.5), 12);
  EXPECT_EQ(numbers::round_half_even_int(66.66666), 67);
  EXPECT_TRUE(std::isinf(numbers::round_half_even(INFINITY)));
  // NaN and 1e300 have no integer to stand for them, and casting them would be undefined
  // behaviour, so the integer form must throw where the double form passes infinity through.
  EXPECT_THROW(numbers::round_half_even_int(NAN), numbers::ValueError);
  EXPECT_THROW(numbers::round_half_even_int(1e300), numbers::ValueError);
}

TEST(Numbers, RoundToDigitsWorksOnTheStoredBinaryValue) {
  EXPECT_EQ(numbers::round_to(2.675, 2), 2.67);   // 2.675 is stored just below
  EXPECT_EQ(numbers::round_to(0.125, 2), 0.12);   // exact tie goes to even
  // 0.375 is also an exact tie, but here the even neighbour is the upper one, 0.38.
  EXPECT_EQ(numbers::round_to(0.375, 2), 0.38);
  EXPECT_EQ(numbers::round_to(1.45, 1), 1.4);
  EXPECT_EQ(numbers::round_to(3.0, 1), 3.0);
  // Negative digits round to the left of the point, here to whole hundreds.
  EXPECT_EQ(numbers::round_to(1234.5, -2), 1200.0);
  EXPECT_EQ(numbers::round_to(5.0 / 1048576.0 * 1048576.0, 1), 5.0);
}

struct IntCase {
  std::string text;
  // An empty value means that the text must be refused.
  std::optional<std::int64_t> value;
};

TEST(Numbers, ParseIntAcceptsSignedDigitRunsWithSingleUnderscores) {
  // Surrounding whitespace is dropped, including U+3000, but the zero-width U+200B is not. Decimal
  // digits of other scripts count (U+0663 U+0664 is 34), while a superscript two does not. One
  // step past either int64 limit is refused, not wrapped or clamped.
  const std::vector<IntCase> cases = {
      {"0", 0}, {"007", 7}, {" +12 ", 12}, {"-0", 0}, {"1_000", 1000}, {"0_0", 0},
      {"\t\n 42\u3000", 42}, {"-9223372036854775808", INT64_MIN}, {"9223372036854775807", INT64_MAX},
      {"\u0663\u0664", 34}, {"\uFF17", 7},
      // refused
      {"", std::nullopt}, {"  ", std::nullopt}, {"1.0", std::nullopt}, {"1e3", std::nullopt},
      {"0x10", std::nullopt}, {"1__0", std::nullopt}, {"_1", std::nullopt}, {"1_", std::nullopt},
      {"+", std::nullopt}, {"--1", std::nullopt}, {"1 2", std::nullopt}, {"١٢a", std::nullopt},
      {"²", std::nullopt}, {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt},
      {"12\u200B", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(numbers::try_parse_int(c.text), c.value) << c.text;
}

TEST(Numbers, ParseIntFailureQuotesTheText) {
  try {
    numbers::parse_int("abc");
    FAIL();
  } catch (const numbers::ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: 'abc'");
  }
  try {
    numbers::parse_int("");
    FAIL();
  } catch (const numbers::ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: ''");
  }
  // The quoted text is cut at 200 characters.
  try {
    numbers::parse_int(std::string(250, 'x'));
    FAIL();
  } catch (const numbers::ValueError& e) {
    // The text before the opening quote is 40 characters long, and 40 + 200 = 240. Two quotes
    // around 200 letters would give 242, so the cut counts the quotes too.
    EXPECT_EQ(std::string(e.what()).size(), 240u);
  }
}

struct RealCase {
  std::string text;
  std::optional<double> value;
};

TEST(Numbers, ParseRealAcceptsDecimalExponentAndSpecialForms) {
  const double inf = std::numeric_limits<double>::infinity();
  // Too large an exponent reads as infinity and too small a one as 0.0; neither is a refusal. An
  // underscore needs a digit on both sides, so 1_0.5 is 10.5 but 1._5 and 1_.5 are refused.
  const std::vector<RealCase> cases = {
      {"300", 300.0}, {" -1e3 ", -1000.0}, {"1.e5", 100000.0}, {".5", 0.5}, {"5.", 5.0},
      {"1_0.5", 10.5}, {"1.5e+0_3", 1500.0}, {"1e400", inf}, {"-1e400", -inf}, {"1e-400", 0.0},
      {"-inf", -inf}, {"INFINITY", inf}, {"+Inf", inf}, {"0.1", 0.1}, {"\u0663.5", 3.5},
      // refused
      {"", std::nullopt}, {"  ", std::nullopt}, {"1__0", std::nullopt}, {"_1", std::nullopt},
      {"1_", std::nullopt}, {"1._5", std::nullopt}, {"1_.5", std::nullopt}, {"e5", std::nullopt},
      {"1e", std::nullopt}, {"1e_5", std::nullopt}, {"--1", std::nullopt}, {"+-1", std::nullopt},
      {"0x10", std::nullopt}, {"in f", std::nullopt}, {"nana", std::nullopt}, {".", std::nullopt},
      {"1,5", std::nullopt}, {"1.5s", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(numbers::try_parse_real(c.text), c.value) << c.text;
  // NaN is unequal even to itself, so it cannot be a row of the table and is tested with isnan.
  ASSERT_TRUE(numbers::try_parse_real(" nan ").has_value());
  EXPECT_TRUE(std::isnan(*numbers::try_parse_real("-NaN")));
  EXPECT_EQ(numbers::try_parse_finite_real("inf"), std::nullopt);
  EXPECT_EQ(numbers::try_parse_finite_real("nan"), std::nullopt);
  EXPECT_EQ(numbers::try_parse_finite_real("1800"), 1800.0);
}

TEST(Numbers, ParseRealFailureQuotesTheText) {
  try {
    numbers::parse_real("30s");
    FAIL();
  } catch (const numbers::ValueError& e) {
    EXPECT_STREQ(e.what(), "could not convert string to float: '30s'");
  }
}

TEST(Numbers, ParsingIgnoresTheProcessLocale) {
  // A locale with a decimal comma must not change how "1.5" reads or prints.
  const char* old = std::setlocale(LC_ALL, nullptr);
  // Copied at once, because a later setlocale call may overwrite the string it returned.
  const std::string saved = old ? old : "C";
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8") && !std::setlocale(LC_ALL, "fr_FR.UTF-8"))
    GTEST_SKIP() << "no decimal-comma locale installed";
  EXPECT_EQ(numbers::try_parse_real("1.5"), 1.5);
  EXPECT_EQ(numbers::try_parse_real("1,5"), std::nullopt);
  EXPECT_EQ(numbers::fixed(1.25, 1), "1.2");
  EXPECT_EQ(numbers::round_to(2.345, 1), 2.3);
  // The checks above are EXPECTs, which carry on after a failure, so the old locale is restored
  // for the tests that follow.
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(Numbers, ReprPrintsTheShortestRoundTripText) {
  // Plain notation holds from 0.0001 up to below 1e16; outside that range the exponent form is
  // used, with at least two exponent digits.
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"}, {0.0, "0.0"}, {-0.0, "-0.0"}, {100.0, "100.0"}, {0.5, "0.5"},
      {1e16, "1e+16"}, {1e15, "1000000000000000.0"}, {1e-5, "1e-05"}, {0.0001, "0.0001"},
      {123456789.123, "123456789.123"}, {0.1 + 0.2, "0.30000000000000004"}, {1e22, "1e+22"},
      {-1.5e-7, "-1.5e-07"}, {1152921504606846976.0, "1.152921504606847e+18"},
      {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1734350000.123456, "1734350000.123456"}, {12.5, "12.5"},
      {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"}};
  // Text is compared here, so -0.0 and 0.0 do count as different.
  for (const auto& [v, s] : cases) EXPECT_EQ(numbers::repr(v), s);
  // Every printed value reads back to the same number.
  for (double v : {0.1, 1.0 / 3.0, 2.675, 1e-7, 123e300, 6.02214076e23})
    EXPECT_EQ(numbers::parse_real(numbers::repr(v)), v);
}

TEST(Numbers, FixedRoundsTheExactValueTiesToEven) {
  EXPECT_EQ(numbers::fixed(0.125, 2), "0.12");
  EXPECT_EQ(numbers::fixed(2.5, 0), "2");
  // The value rounds to zero but keeps its minus sign.
  EXPECT_EQ(numbers::fixed(-0.001, 2), "-0.00");
  EXPECT_EQ(numbers::fixed(1.45, 1), "1.4");
  EXPECT_EQ(numbers::fixed(5242880.0 / 1048576.0, 1), "5.0");
  EXPECT_EQ(numbers::fixed(std::nan(""), 1), "nan");
}

TEST(Numbers, StoredTextFormsOfValues) {
  // Single quotes are the default. Text holding only a single quote switches to double quotes;
  // text holding both kinds stays in single quotes and escapes the inner one.
  EXPECT_EQ(numbers::repr_text("it's"), "\"it's\"");
  EXPECT_EQ(numbers::repr_text("a\"b'c"), "'a\"b\\'c'");
  // The length is given because of the embedded zero byte, which would otherwise end the string: 4
  // single bytes, 3 for U+200B, 4 for the emoji, 2 for é and 1 for the backslash make 14.
  EXPECT_EQ(numbers::repr_text(std::string("x\ty\0\u200B😀é\\", 14)), "'x\\ty\\x00\\u200b😀é\\\\'");

  const auto j = nlohmann::ordered_json::parse(
      R"({"tier":"Pro","pct":12.5,"n":3,"none":null,"ok":true,"list":["a",1,2.0,null],"o":{"k":"v"}})");
  // A string on its own comes out bare, while strings inside a list or object are quoted, as 'a'
  // and 'v' below.
  EXPECT_EQ(numbers::py_str(j["tier"]), "Pro");
  EXPECT_EQ(numbers::py_str(j["pct"]), "12.5");
  EXPECT_EQ(numbers::py_str(j["n"]), "3");
  EXPECT_EQ(numbers::py_str(j["none"]), "None");
  EXPECT_EQ(numbers::py_str(j["ok"]), "True");
  EXPECT_EQ(numbers::py_str(j["list"]), "['a', 1, 2.0, None]");
  EXPECT_EQ(numbers::py_str(j["o"]), "{'k': 'v'}");
}

}  // namespace
