// Settings view routes: read, save with side effects, pick the output folder.
#pragma once

#include <functional>
#include <string>

namespace zrstudio::api {
class App;

// GET /api/settings, POST /api/settings, POST /api/settings/pick-output (plain handlers, in that order).
void register_settings(App& app);

// Label of a stored VPN location in the activity-log line of a save.
std::string vpn_location_label(const std::string& stored);

// The location text a save stores: the value when it names an offered location (exact case),
// "random" or "random-us"; the empty text otherwise.
std::string accept_vpn_location(const std::string& value);

// Pushes a VPN change to the live Muse clients (runs on the loop; the caller waits for it).
// Until the runner's clients exist this is a no-op; the runner owner may replace it.
// `location`: new location text, or nullptr to leave it; `on`: new switch, or nullptr.
using VpnPush = std::function<void(const std::string* location, const bool* on)>;
void set_vpn_push(VpnPush push);

}  // namespace zrstudio::api
