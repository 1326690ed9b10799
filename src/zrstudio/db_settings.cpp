// Settings: the built-in defaults and the stored values over them.
#include "zrstudio/db.h"
#include "zrstudio/db_internal.h"

namespace zrstudio::db {

using namespace detail;
using ojson = nlohmann::ordered_json;

// A setting is read from the settings table first, and this list answers only for keys that have
// no row there, so a default works without being written to the file. Values are written as text,
// numbers included.
const std::vector<std::pair<std::string, std::string>> DEFAULTS = {
    {"output_dir", ""},
    {"account_mode", "rotate"},
    {"max_retries", "1"},
    {"image_timeout", "300"},
    {"video_timeout", "1800"},
    {"chrome_hidden", "1"},
    {"max_parallel_accounts", "0"},
    {"max_total_threads", "8"},
    {"tour_done", "0"},
    {"stats_enabled", "1"},
    {"use_topup", "1"},
    {"vpn_location", "random-us"},
    {"touch_vpn", "1"},
    {"video_when_out", "1"},
};

std::string get_setting(std::string_view key) {
  auto r = one("SELECT value FROM settings WHERE key=?", {std::string(key)});
  if (r) {
    // A row whose value is NULL reads as empty text; it does not bring the default back.
    const auto& v = (*r)["value"];
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return v.dump();
  }
  for (const auto& [k, d] : DEFAULTS)
    if (k == key) return d;
  return "";
}

void set_setting(std::string_view key, std::string_view value) {
  x("INSERT INTO settings(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
    {std::string(key), std::string(value)});
}

void set_setting(std::string_view key, long long value) { set_setting(key, std::to_string(value)); }

ojson all_settings() {
  ojson out = ojson::object();
  for (const auto& [k, d] : DEFAULTS) out[k] = d;
  // A stored value replaces the default in its place, and a key outside DEFAULTS goes to the end.
  // Values keep their stored type here, whereas get_setting() turns them into text.
  for (auto& r : q("SELECT key, value FROM settings")) out[r["key"].get<std::string>()] = r["value"];
  return out;
}

}  // namespace zrstudio::db
