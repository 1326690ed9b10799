// Saved characters (a name, a note and reference images) as the task routes use them: a prompt
// that names a saved character gets that character's images as references.
//
// For now this holds the interface only: the store of characters and their detection in prompts
// arrive with the characters module, which fills the bodies in characters.cpp. Until then there
// are no saved characters and no prompt names one.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace zrstudio::characters {

// One saved character: {"id", "name", "note", "images": [path, ...], "created_at"}.
using Character = nlohmann::ordered_json;

// Every saved character, oldest first, `images` reduced to files that exist.
std::vector<Character> all_characters();

// Reference records {"path", "role": "character", "label": name}, one per image of every
// character of `chars` (every saved character when not given) named in the prompt, characters in
// the order of their first place in the prompt. An empty array when the prompt names none.
nlohmann::ordered_json refs_for(const std::string& prompt,
                                const std::optional<std::vector<Character>>& chars = std::nullopt);

}  // namespace zrstudio::characters
