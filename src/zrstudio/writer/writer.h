// The writing assistant: Muse's own chat writes prompt lists, short-video scripts and film
// scripts for the user. This header holds the pure half: the messages sent to the chat and the
// reading of its answers. The request records are in writer/records.h, asking the chat in
// writer/ask.h, film writing in writer/film.h and the routes in writer/routes.h.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "zrstudio/characters.h"
#include "zrstudio/writer/records.h"

namespace zrstudio::writer {

using ojson = nlohmann::ordered_json;

// Muse's answer cannot be turned into the expected record. what() is a short Vietnamese reason
// that the callers put into their own messages.
class ReplyFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- Messages ------------------------------------------------------------------------------

// How a ratio is worded inside a message; a ratio the table does not know is its own wording.
std::string ratio_words(std::string_view ratio);

// The prompt-writing rules with their two fields ({sound}, {chars}) still open.
extern const std::string_view COMMON_RULES;
// The text for {sound} when a message concerns video.
extern const std::string_view SOUND_CLAUSE;
// COMMON_RULES with both fields filled (values inserted as they are).
std::string fill_rules(std::string_view sound, std::string_view chars);

// The saved-character line for the selected names ("" when none of them is a saved character).
// The first form reads the saved characters; the second takes them (oldest first).
std::string _char_rule(const std::vector<std::string>& names);
std::string _char_rule(const std::vector<std::string>& names,
                       const std::vector<characters::Character>& saved);

// The prompt-list or script message for a writing request.
std::string build_request(const WriteIn& w);
std::string build_request(const WriteIn& w, const std::vector<characters::Character>& saved);

// ---- Answers -------------------------------------------------------------------------------

// The JSON object held by a chat answer (a json code block first, then the span from the first
// "{" to the last "}", each as is and without trailing commas), or nothing. Linear in the
// answer's length; never throws.
std::optional<ojson> parse_reply(std::string_view text);

// The one-line text of any JSON value (nullptr / absent: ""): falsy values give "", texts stay,
// numbers in their shortest form; white-space runs become one blank, ends trimmed.
std::string _one_line(const ojson* value);
std::string _one_line(const ojson& value);

// True for the values an answer uses to say "nothing": null, false, 0, "", [], {}.
bool is_blank_value(const ojson* value);

// The answer of a quick writing mode as the page receives it: {"prompts": [...]} for mode
// "prompts", else {"title","hook","scenes","caption","hashtags"}. Throws ReplyFormatError.
ojson normalize(const ojson& data, std::string_view mode);

// ---- Film outline and scene batches ---------------------------------------------------------

// Scenes asked for by a film request: count (0 = 12) brought into 4..40.
int film_scene_count(const FilmIn& f);

// The story beats placed on scene numbers for a film of n scenes.
std::string _beats(int n);

// The outline message of a film.
std::string build_film_outline(const FilmIn& f);
std::string build_film_outline(const FilmIn& f, const std::vector<characters::Character>& saved);

// The outline answer as a film script (scenes numbered 1..k, camera/dialogue/prompt empty).
// Throws ReplyFormatError ("không đọc được JSON", "dàn ý chỉ có k cảnh").
ojson _norm_outline(const std::optional<ojson>& d, int n);

// The message asking for the prompts of `batch` (scenes of outline `o`, in the order to list).
std::string build_film_batch(const FilmIn& f, const ojson& o, const std::vector<const ojson*>& batch);

}  // namespace zrstudio::writer
