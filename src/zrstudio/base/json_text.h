// The JSON text forms this program writes. Nothing else builds JSON text by hand.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace zrstudio::json_text {

using ojson = nlohmann::ordered_json;

// HTTP replies: no blanks after "," and ":", non-ASCII written as raw UTF-8, members in insertion order.
std::string compact(const ojson& v);

// Stored columns and page-helper arguments: ", " between items and ": " after keys.
// With ascii=true every non-ASCII character becomes a \uXXXX escape (surrogate pairs above U+FFFF).
std::string spaced(const ojson& v, bool ascii = true);

// Signatures: members sorted by key (code-point order) at every depth, compact separators.
std::string canonical(const ojson& v, bool ascii = false);

// Reads JSON text keeping member order; throws nlohmann::json::parse_error on bad input.
ojson parse(std::string_view text);

// Like parse, but returns a discarded value (is_discarded()) instead of throwing.
ojson try_parse(std::string_view text);

// A JS/JSON string literal for `s`, safe to splice into an expression ("\u2028" and "</" escaped too).
std::string quote(std::string_view s);

}  // namespace zrstudio::json_text
