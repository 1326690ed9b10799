// The nesting and member limits of every JSON text the program reads. json_text::parse and
// try_parse refuse deeper text and objects of too many members; request bodies are checked with
// excess_at first, so that the refusal names the place.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zrstudio::json_text {

// Deepest nesting of arrays and objects read from any text. Copying, comparing or printing a
// value recurses once per level, so text of tens of thousands of nested brackets (a request body,
// a chat answer, a manifest from the network) would run a thread out of stack; nothing this
// program reads or writes comes near this depth.
inline constexpr std::size_t MAX_DEPTH = 256;

// Most members of one object. Objects keep their members in order and look each new key up
// among the ones before it, so reading an object of N members costs N² steps: a few hundred
// thousand members hold a thread for minutes. No document of this program needs more than a
// few dozen.
inline constexpr std::size_t MAX_MEMBERS = 4096;

// Most of those look-up steps over a whole text (each new member costs as many steps as its
// object has members before it), so that many objects just under MAX_MEMBERS cannot add up to
// seconds either. A list of 100,000 records of 20 members takes 19 million.
inline constexpr std::size_t MAX_MEMBER_STEPS = std::size_t{1} << 26;

// The byte offset of the first bracket that opens level max_depth + 1 of `text` (brackets inside
// strings do not count), or none when the text stays within the limit. One pass, no recursion.
std::optional<std::size_t> too_deep_at(std::string_view text, std::size_t max_depth = MAX_DEPTH);

// Where a text first goes past the depth or member limits, and which one it was.
struct Excess {
  enum Kind { Depth, Members } kind;
  std::size_t at;  // byte offset of the bracket or comma that goes past the limit
  // "nested deeper than 256 levels", "an object of more than 4096 members", ...
  std::string what() const;
};

// The first place where `text` goes past the limits, or none. The same one pass as too_deep_at,
// which also counts the members of each open object (by its commas: a comma that ends a member
// of an object starts the next one) and the look-up steps they cost.
std::optional<Excess> excess_at(std::string_view text, std::size_t max_depth = MAX_DEPTH,
                                std::size_t max_members = MAX_MEMBERS,
                                std::size_t max_steps = MAX_MEMBER_STEPS);

}  // namespace zrstudio::json_text
