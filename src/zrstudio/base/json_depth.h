// The nesting limit of every JSON text the program reads. json_text::parse and try_parse refuse
// deeper text; request bodies are checked with too_deep_at first, so that the refusal names the
// place.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace zrstudio::json_text {

// Deepest nesting of arrays and objects read from any text. Copying, comparing or printing a
// value recurses once per level, so text of tens of thousands of nested brackets (a request body,
// a chat answer, a manifest from the network) would run a thread out of stack; nothing this
// program reads or writes comes near this depth.
inline constexpr std::size_t MAX_DEPTH = 256;

// The byte offset of the first bracket that opens level max_depth + 1 of `text` (brackets inside
// strings do not count), or none when the text stays within the limit. One pass, no recursion.
std::optional<std::size_t> too_deep_at(std::string_view text, std::size_t max_depth = MAX_DEPTH);

}  // namespace zrstudio::json_text
