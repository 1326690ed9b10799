#include "zrstudio/characters.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "zrstudio/base/files.h"
#include "zrstudio/base/json_text.h"
#include "zrstudio/base/text.h"
#include "zrstudio/db.h"
#include "zrstudio/paths.h"

namespace zrstudio::characters {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// Only this module writes the table, from worker threads (the routes) and the loop (the film) at
// once. Its writes take turns, so that two creations (or renames) to one name cannot both pass
// the name test, and two edits of one character cannot each write back the picture list they
// read and lose the other's pictures. Reads take no part in it.
std::mutex write_mu;

// The stored image list (an empty or unreadable value counts as none), unfiltered.
std::vector<std::string> stored_images(const ojson& raw) {
  std::vector<std::string> out;
  if (!raw.is_string()) return out;
  const ojson list = json_text::try_parse(raw.get<std::string>());
  if (!list.is_array()) return out;
  for (const auto& e : list)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

bool regular_file(const std::string& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::path(p), ec);
}

void remove_quietly(const std::string& p) {
  std::error_code ec;
  fs::remove(fs::path(p), ec);
}

std::string duplicate_message(const std::string& name) { return "Đã có nhân vật tên \"" + name + "\""; }

// True when another character (not `except_id`) has this name under SQLite's lower().
bool name_taken(const std::string& name, const std::string& except_id = {}) {
  return db::one("SELECT id FROM characters WHERE lower(name)=lower(?) AND id<>?", {name, except_id}).has_value();
}

// The lower-cased extension with its dot, or "" (a name that only begins with dots has none).
std::string extension_of(const fs::path& p) {
  const std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  if (name.find_first_not_of('.') > dot) return {};
  return text::lower(name.substr(dot));
}

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Whether `name` (code points) stands at `at` in `text`, letter case ignored character by character.
bool matches_at(const std::u32string& text, std::size_t at, const std::u32string& name) {
  if (at + name.size() > text.size()) return false;
  for (std::size_t k = 0; k < name.size(); ++k)
    if (!text::same_ignoring_case(text[at + k], name[k])) return false;
  return true;
}

}  // namespace

std::string _nfc(std::string_view s) { return s.empty() ? std::string() : text::nfc(s); }

std::vector<Character> all_characters() {
  std::vector<Character> out;
  for (auto& row : db::q("SELECT * FROM characters ORDER BY created_at")) {
    ojson images = ojson::array();
    for (auto& p : stored_images(row["images"]))
      if (regular_file(p)) images.push_back(p);
    row["images"] = std::move(images);
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<Character> find_in_prompt(const std::string& prompt, const std::optional<std::vector<Character>>& chars) {
  const std::u32string t = text::decode(_nfc(prompt));
  std::vector<Character> cands = chars ? *chars : all_characters();
  auto raw_name = [](const Character& c) {
    auto it = c.find("name");
    return it != c.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::stable_sort(cands.begin(), cands.end(), [&](const Character& a, const Character& b) {
    return text::length(raw_name(a)) > text::length(raw_name(b));
  });

  std::vector<std::pair<std::size_t, std::size_t>> claimed;
  std::vector<std::pair<std::size_t, const Character*>> found;
  auto is_claimed = [&](std::size_t start) {
    for (const auto& [s, e] : claimed)
      if (s <= start && start < e) return true;
    return false;
  };
  auto word_at = [&](std::size_t i) { return i < t.size() && text::is_word(t[i]); };

  for (const auto& c : cands) {
    const std::u32string name = text::decode(_nfc(text::strip(raw_name(c))));
    auto imgs = c.find("images");
    if (name.empty() || imgs == c.end() || !imgs->is_array() || imgs->empty()) continue;
    std::size_t i = 0;
    while (i < t.size()) {
      // An occurrence starting at i: "@" then the name, else the name alone; nothing that is a
      // word character right before it or right after the name.
      std::optional<std::size_t> end;
      if (i == 0 || !text::is_word(t[i - 1])) {
        if (t[i] == U'@' && matches_at(t, i + 1, name) && !word_at(i + 1 + name.size())) {
          end = i + 1 + name.size();
        } else if (matches_at(t, i, name) && !word_at(i + name.size())) {
          end = i + name.size();
        }
      }
      if (!end) {
        ++i;
        continue;
      }
      if (!is_claimed(i)) {
        claimed.emplace_back(i, *end);
        found.emplace_back(i, &c);
        break;
      }
      i = std::max(*end, i + 1);
    }
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Character> out;
  for (const auto& f : found) out.push_back(*f.second);
  return out;
}

nlohmann::ordered_json refs_for(const std::string& prompt, const std::optional<std::vector<Character>>& chars) {
  ojson out = ojson::array();
  for (const auto& c : find_in_prompt(prompt, chars)) {
    const ojson label = c.value("name", ojson(""));
    for (const auto& p : c["images"]) out.push_back({{"path", p}, {"role", "character"}, {"label", label}});
  }
  return out;
}

std::vector<std::string> _copy_in(const std::string& cid, const std::vector<std::string>& paths, std::int64_t start) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const fs::path src(paths[i]);
    const std::string ext = extension_of(src);
    if (std::find(IMG_EXT.begin(), IMG_EXT.end(), ext) == IMG_EXT.end()) continue;
    using namespace std::chrono;
    const long long ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const fs::path folder = files::ensure_subdir(paths::DATA(), paths::CHARACTERS().filename());
    const fs::path dest = folder / (cid + "_" + std::to_string(ms) + "_" +
                                    std::to_string(start + static_cast<std::int64_t>(i)) + ext);
    // Only a regular file is taken, never a link named like a picture, and what is copied is the
    // file that was checked; it is copied under a temporary name and moved, so a half-copied
    // picture never carries the name.
    if (!files::copy_regular(src, dest)) continue;
    out.push_back(dest.string());
  }
  return out;
}

std::string create(const std::string& name_in, const std::vector<std::string>& paths, const std::string& note) {
  const std::string name = _nfc(text::strip(name_in));
  if (name.empty()) throw CharacterError("Chưa đặt tên nhân vật");
  std::lock_guard lk(write_mu);
  if (name_taken(name)) throw CharacterError(duplicate_message(name));
  const std::string id = db::new_id();
  const std::vector<std::string> copies = _copy_in(id, paths);
  if (copies.empty()) throw CharacterError("Cần ít nhất 1 ảnh nhân vật");
  try {
    db::x("INSERT INTO characters(id, name, note, images, created_at) VALUES(?,?,?,?,?)",
          {id, name, note, json_text::spaced(ojson(copies)), now_seconds()});
  } catch (...) {
    // No row names these copies: nothing would ever delete them.
    for (const auto& p : copies) remove_quietly(p);
    throw;
  }
  return id;
}

void update(const std::string& cid, const std::optional<std::string>& name_in, const std::optional<std::string>& note,
            const std::vector<std::string>& add, const std::vector<std::string>& remove) {
  std::lock_guard lk(write_mu);
  auto row = db::one("SELECT * FROM characters WHERE id=?", {cid});
  if (!row) throw CharacterError("Không có nhân vật này");
  std::optional<std::string> name;
  if (name_in) {
    std::string n = _nfc(text::strip(*name_in));
    if (!n.empty()) {
      if (name_taken(n, cid)) throw CharacterError(duplicate_message(n));
      name = std::move(n);
    }
  }
  std::vector<std::string> images = stored_images((*row)["images"]);
  for (const auto& p : remove) {
    auto it = std::find(images.begin(), images.end(), p);
    if (it == images.end()) continue;
    images.erase(it);
    remove_quietly(p);
  }
  if (!add.empty()) {
    for (auto& p : _copy_in(cid, add, static_cast<std::int64_t>(images.size()))) images.push_back(std::move(p));
  }
  db::Fields fields = {{"images", json_text::spaced(ojson(images))}};
  if (name) fields.emplace_back("name", *name);
  if (note) fields.emplace_back("note", *note);
  db::update("characters", cid, fields);
}

std::size_t sweep_orphans() {
  std::lock_guard lk(write_mu);
  std::set<std::string> named;
  for (const auto& row : db::q("SELECT images FROM characters"))
    for (const auto& p : stored_images(row["images"])) named.insert(fs::path(p).filename().string());
  std::vector<fs::path> gone;
  std::error_code ec;
  for (fs::directory_iterator it(paths::CHARACTERS(), ec), end; !ec && it != end; it.increment(ec)) {
    const auto type = it->symlink_status(ec).type();
    if (ec) break;
    if (type != fs::file_type::regular && type != fs::file_type::symlink) continue;
    const std::string name = it->path().filename().string();
    const bool part = name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0;
    if (part || !named.count(name)) gone.push_back(it->path());
  }
  for (const auto& p : gone) remove_quietly(p.string());
  return gone.size();
}

void delete_character(const std::string& cid) {
  std::lock_guard lk(write_mu);
  if (auto row = db::one("SELECT images FROM characters WHERE id=?", {cid})) {
    for (const auto& p : stored_images((*row)["images"])) remove_quietly(p);
  }
  db::x("DELETE FROM characters WHERE id=?", {cid});
}

}  // namespace zrstudio::characters
