// Saved characters (a name, a note and reference images) as the task routes use them: a prompt
// that names a saved character gets that character's images as references.
//
// Characters live in the `characters` table; their images are copies inside the characters
// folder of the data folder, named after the character's id. Nothing is held in memory: every
// call reads the table afresh.
#pragma once

#include <cstddef>

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zrstudio::characters {

// Picture endings accepted for a character's images (compared in lower case).
inline constexpr std::array<std::string_view, 5> IMG_EXT = {".png", ".jpg", ".jpeg", ".webp", ".bmp"};

// A refusal of create or update; what() is the message meant for the user.
class CharacterError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// One saved character: {"id", "name", "note", "images": [path, ...], "created_at"}.
using Character = nlohmann::ordered_json;

// Every saved character, oldest first, `images` reduced to files that exist.
std::vector<Character> all_characters();

// Reference records {"path", "role": "character", "label": name}, one per image of every
// character of `chars` (every saved character when not given) named in the prompt, characters in
// the order of their first place in the prompt. An empty array when the prompt names none.
nlohmann::ordered_json refs_for(const std::string& prompt,
                                const std::optional<std::vector<Character>>& chars = std::nullopt);

// The text in Unicode form NFC ("" for "").
std::string _nfc(std::string_view s);

// The characters named in the prompt (each once), in the order of their accepted mention.
// Longer names are looked for first and claim their place; a mention is the name (optionally
// after "@") between non-word characters, case ignored, accents compared in NFC.
std::vector<Character> find_in_prompt(const std::string& prompt,
                                      const std::optional<std::vector<Character>>& chars = std::nullopt);

// Copies the picture files among `paths` into the characters folder as "<cid>_<ms>_<n><ext>"
// with n = start + position in the list; other entries are skipped. The stored copies' paths.
std::vector<std::string> _copy_in(const std::string& cid, const std::vector<std::string>& paths,
                                  std::int64_t start = 0);

// A new character; its id. CharacterError: "Chưa đặt tên nhân vật", the duplicate-name message,
// "Cần ít nhất 1 ảnh nhân vật". The name is trimmed and put in NFC before it is tested and stored.
std::string create(const std::string& name, const std::vector<std::string>& paths, const std::string& note = "");

// Edits a character; absent arguments leave their part alone. CharacterError: "Không có nhân vật
// này", the duplicate-name message.
void update(const std::string& cid, const std::optional<std::string>& name, const std::optional<std::string>& note,
            const std::vector<std::string>& add, const std::vector<std::string>& remove);

// Deletes a character and its image files; an unknown id is no error.
void delete_character(const std::string& cid);

// Removes what a stopped process left in the characters folder: picture copies that no
// character's row names (a copy made just before the process was killed, before its row was
// written) and half-copied ".part" files. Run at start-up, before any route can add pictures.
// Returns how many files went.
std::size_t sweep_orphans();

}  // namespace zrstudio::characters
