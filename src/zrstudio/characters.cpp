#include "zrstudio/characters.h"

namespace zrstudio::characters {

// The characters module replaces both bodies with the stored characters and their detection.
std::vector<Character> all_characters() { return {}; }

nlohmann::ordered_json refs_for(const std::string& /*prompt*/, const std::optional<std::vector<Character>>& /*chars*/) {
  return nlohmann::ordered_json::array();
}

}  // namespace zrstudio::characters
