// Numbers as this program reads and writes them: settings hold numbers as decimal text and are
// read back by the integer and real readers below; reals in texts are printed in their shortest
// form that reads back to the same value ("1.0", "0.1", "1e-05").
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zrstudio::numbers {

// Text that does not read as a number. what() carries the program's stored wording, so that a
// failure reported as "<type>: <text>" reads "ValueError: invalid literal for int() with base 10: 'abc'".
class ValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
  static constexpr const char* type_name = "ValueError";
};

// ---- Rounding --------------------------------------------------------------------------------

// Nearest whole number, ties to even: 0.5 → 0, 1.5 → 2, 12.5 → 12, -2.5 → -2.
// Infinities and NaN come back unchanged.
double round_half_even(double x);
// The same as an integer. Throws ValueError for NaN/infinity or a result outside int64.
std::int64_t round_half_even_int(double x);
// Rounds to `ndigits` decimals, correctly rounded on the exact binary value, ties to even
// (round(2.675, 2) == 2.67 because 2.675 is stored just below it; round(0.125, 2) == 0.12).
double round_to(double x, int ndigits);

// ---- Parsing ---------------------------------------------------------------------------------

// A base-10 integer: surrounding white space (text::is_space) allowed, an optional
// "+" or "-", one or more decimal digits (any Unicode Nd digit, read by its value), single
// underscores only between digits. Nothing else: "", "1.0", "1e3", "0x10", "1__0", "_1" are refused.
// Values outside int64 are refused too.
// Throws ValueError("invalid literal for int() with base 10: " + repr_text(text)).
std::int64_t parse_int(std::string_view text);
std::optional<std::int64_t> try_parse_int(std::string_view text);

// A real number: surrounding white space allowed; [sign] digits [. digits] [e [sign] digits]
// or [sign] . digits [...]; underscores only between digits; "inf", "infinity" and "nan" in any
// letter case with an optional sign. Too large gives ±inf, too small 0.
// Throws ValueError("could not convert string to float: " + repr_text(text)).
double parse_real(std::string_view text);
std::optional<double> try_parse_real(std::string_view text);
// parse_real that also refuses infinities and NaN (for values that must be a real amount,
// such as a time limit).
std::optional<double> try_parse_finite_real(std::string_view text);

// ---- Printing --------------------------------------------------------------------------------

// A real's shortest text: shortest round-trip digits; fixed notation when the decimal
// exponent is in [-4, 16), else "d.ddde+XX"; a whole value gets ".0". "inf", "-inf", "nan", "-0.0".
std::string repr(double x);
// Fixed notation with `decimals` digits after the point, exact binary value rounded ties-to-even
// fixed(0.125, 2) == "0.12", fixed(2.5, 0) == "2".
std::string fixed(double x, int decimals);
// A text quoted for messages: single quotes unless the text holds ' and no " (then double
// quotes), backslash escapes for the quote, backslash and control characters.
std::string repr_text(std::string_view s);
// A JSON value as the program's stored texts show it: null → "None", true → "True",
// integers in decimal, reals by repr(), a string unchanged, arrays and objects in brackets and
// braces with quoted texts (['a', 1], {'k': None}).
std::string py_str(const nlohmann::ordered_json& v);
std::string py_str(const nlohmann::json& v);

}  // namespace zrstudio::numbers
