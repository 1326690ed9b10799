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

// A saved VPN change reaches the runner's live Muse clients on the loop (the caller waits for it).
// Tests put their own receiver here; an empty one means the runner.
// `location`: new location text, or nullptr to leave it; `on`: new switch, or nullptr.
using VpnPush = std::function<void(const std::string* location, const bool* on)>;
void set_vpn_push(VpnPush push);

}  // namespace zrstudio::api
