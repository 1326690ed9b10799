/*
 * Serves the settings view: it reads the stored settings, saves a partial change with its side
 * effects, and opens a folder picker. A save handles the output folder first, because that part
 * can refuse the request before anything is stored; the remaining members follow one by one, and
 * an absent member leaves its setting alone. VPN changes are stored first and then pushed to the
 * live clients, through a replaceable receiver or the runner on the loop. That receiver is the one
 * piece of state shared here, guarded by a mutex.
 */
#include "zrstudio/api/settings_routes.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>

#include "zrstudio/api/app.h"
#include "zrstudio/api/hooks.h"
#include "zrstudio/api/records.h"
#include "zrstudio/base/async.h"
#include "zrstudio/base/files.h"
#include "zrstudio/base/text.h"
#include "zrstudio/db.h"
#include "zrstudio/engine/vpn.h"
#include "zrstudio/paths.h"
#include "zrstudio/runner/worker.h"

namespace zrstudio::api {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view VPN_RANDOM = engine::vpn::RANDOM;
constexpr std::string_view VPN_RANDOM_US = engine::vpn::RANDOM_US;

std::mutex push_mutex;
// Returns a reference into shared state, so callers hold push_mutex for as long as they use it.
VpnPush& push_slot() {
  static VpnPush push;
  return push;
}

void push_vpn(const std::string* location, const bool* on) {
  VpnPush p;
  {
    // The receiver is copied under the lock and called after its release, so a slow receiver, or
    // one that calls set_vpn_push() itself, cannot block on this mutex.
    std::lock_guard lk(push_mutex);
    p = push_slot();
  }
  if (p) {
    p(location, on);
    return;
  }
  // The live Muse clients belong to the runner; it applies the change on the loop.
  if (async::on_loop()) worker::runner().push_vpn(location, on);
  else async::run_on_loop([location, on] { worker::runner().push_vpn(location, on); });
}

// The output folder in use: the stored one, or the default when none is stored.
fs::path output_root() {
  std::string stored = db::get_setting("output_dir");
  return stored.empty() ? paths::DEFAULT_OUTPUT() : fs::path(stored);
}

// Whether this build may send usage reports at all (packaged, or a development run that asks for it).
bool stats_active() {
  // A packaged build answers true without reading the environment. Otherwise only the exact text
  // "1" counts; "true" or an unset variable gives false.
  if (paths::FROZEN) return true;
  const char* v = std::getenv("TARVO_STATS_DEV");
  return v && std::string_view(v) == "1";
}

// Makes two spellings of a folder comparable: links in the part that exists are followed, and a
// tail that does not exist yet is normalised as text.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  auto c = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? fs::absolute(p).lexically_normal() : c;
}

// Looks at the entry itself without following links, so a dangling link still counts as a taken
// name.
bool exists_any(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Moves each entry of `from` whose name `to` does not hold yet; a taken name stays where it is.
// A failure stops at that entry (earlier moves stay done).
void move_entries(const fs::path& from, const fs::path& to) {
  // The names are collected before the first move, because changing a directory while iterating
  // over it leaves open which entries the iterator reports.
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(from)) entries.push_back(e.path());
  if (!entries.empty()) files::ensure_dir(to);
  for (const auto& src : entries) {
    fs::path dst = to / src.filename();
    if (exists_any(dst)) continue;
    try {
      files::rename_no_replace(src, dst);
    } catch (const std::system_error& e) {
      if (e.code() != std::errc::cross_device_link) throw;
      // Another volume: copy the whole entry, then remove the source.
      fs::copy(src, dst, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      // Reached only when the copy returned without throwing, so a failed copy leaves the source
      // in place.
      fs::remove_all(src);
    }
  }
}

// "output_dir" stays as stored, possibly empty, while "output_dir_effective" names the folder
// really in use.
Reply settings(Request&) {
  ojson out = db::all_settings();
  out["output_dir_effective"] = output_root().string();
  out["version"] = paths::VERSION;
  out["stats_active"] = stats_active();
  return out;
}

const char* b(bool v) { return v ? "1" : "0"; }

Reply settings_save(Request& req) {
  const auto& in = req.body_as<SettingsIn>();

  if (in.output_dir) {
    fs::path old_root = output_root();
    std::string dir = text::strip(*in.output_dir);
    fs::path new_root = dir.empty() ? paths::DEFAULT_OUTPUT() : fs::path(dir);
    // A link to the root is the root: every file of the machine would be a "result".
    if (!dir.empty() && resolved(new_root) == resolved(new_root).root_path()) {
      // With "/data/.." the resolved path is "/", equal to its own root path, so it is refused
      // here. Blank input skips this test and selects the default folder.
      Issues issues;
      issues.add("value_error", ojson::array({"body", "output_dir"}),
                 "Không dùng thư mục gốc của ổ đĩa làm thư mục lưu — hãy chọn một thư mục con", *in.output_dir);
      return validation_reply(issues);
    }
    std::error_code ec;
    // The error code makes a missing old folder count as nothing to move instead of throwing.
    bool moving = in.move_old && resolved(old_root) != resolved(new_root) && fs::is_directory(old_root, ec);
    // A folder inside the old one would have to be moved into itself: refuse before changing anything.
    if (moving && files::inside(old_root, new_root))
      throw HttpRefusal(400, "Thư mục mới nằm trong thư mục cũ — hãy chọn thư mục khác");
    if (!dir.empty()) files::ensure_dir(dir);
    db::set_setting("output_dir", dir);
    // output_root() reads the setting again, so the new value has to be stored before this call;
    // old_root was taken before the change.
    if (moving) move_entries(old_root, output_root());
  }
  // Negative numbers are stored as 0: -5 becomes 0, 3 stays 3. The two timeouts below follow the
  // same rule.
  if (in.max_retries) db::set_setting("max_retries", static_cast<long long>(std::max<int64_t>(0, *in.max_retries)));
  if (in.image_timeout)
    db::set_setting("image_timeout", static_cast<long long>(std::max<int64_t>(0, *in.image_timeout)));
  if (in.video_timeout)
    db::set_setting("video_timeout", static_cast<long long>(std::max<int64_t>(0, *in.video_timeout)));
  if (in.video_when_out) {
    db::set_setting("video_when_out", b(*in.video_when_out));
    db::log(std::string("[TÀI KHOẢN] ") + (*in.video_when_out ? "Hết hạn mức và token vẫn tạo ảnh & video (chậm hơn)"
                                                              : "Hết hạn mức và token thì dừng tài khoản"));
  }
  if (in.vpn_location) {
    // An unknown name becomes the empty text, which is stored, pushed and logged as the automatic
    // choice.
    std::string loc = accept_vpn_location(*in.vpn_location);
    db::set_setting("vpn_location", loc);
    push_vpn(&loc, nullptr);
    db::log("[VPN] Vị trí VPN: " + vpn_location_label(loc) + " — áp dụng từ tác vụ kế tiếp");
  }
  if (in.touch_vpn) {
    bool on = *in.touch_vpn;
    db::set_setting("touch_vpn", b(on));
    push_vpn(nullptr, &on);
    db::log(std::string("[VPN] ") +
            (on ? "Bật Touch VPN cho Chrome tài khoản (tài khoản có proxy thì không dùng VPN) — áp dụng từ tác vụ kế tiếp"
                : "Tắt Touch VPN — đóng/mở lại Chrome của tài khoản (Làm mới phiên) để gỡ hẳn"));
  }
  if (in.use_topup) {
    db::set_setting("use_topup", b(*in.use_topup));
    db::log(std::string("[TÀI KHOẢN] ") + (*in.use_topup ? "Cho phép dùng token bổ sung khi hết hạn mức tuần"
                                                         : "Không dùng token bổ sung — hết hạn mức tuần là dừng tài khoản"));
  }
  if (in.stats_enabled) db::set_setting("stats_enabled", b(*in.stats_enabled));
  if (in.tour_done) db::set_setting("tour_done", b(*in.tour_done));
  return ok();
}

Reply settings_pick_output(Request&) {
  auto pick = pick_folder();
  // Refuses both when there is no picker and when the picker holds no function to call.
  if (!pick || !*pick) throw HttpRefusal(400, "Không mở được hộp thoại");
  auto chosen = (*pick)();
  // No choice is still a success, with an empty path. Nothing is stored here; the folder changes
  // only through a later save.
  return ok({{"path", chosen.value_or("")}});
}

}  // namespace

std::string accept_vpn_location(const std::string& value) {
  if (value == VPN_RANDOM || value == VPN_RANDOM_US) return value;
  for (auto l : engine::vpn::LOCATIONS)
    if (value == l) return value;
  return "";
}

std::string vpn_location_label(const std::string& stored) {
  if (stored.empty()) return "Touch VPN tự chọn (Best Choice)";
  if (stored == VPN_RANDOM) return "mỗi tài khoản một nơi ngẫu nhiên";
  if (stored == VPN_RANDOM_US) return "mỗi tài khoản một nơi ngẫu nhiên ở Mỹ";
  return stored;
}

void set_vpn_push(VpnPush push) {
  // Takes the same lock as the copy in push_vpn(). A push that has already copied the old receiver
  // still calls that one.
  std::lock_guard lk(push_mutex);
  push_slot() = std::move(push);
}

void register_settings(App& app) {
  app.get("/api/settings", settings);
  app.post("/api/settings", settings_save).body<SettingsIn>();
  app.post("/api/settings/pick-output", settings_pick_output);
}

}  // namespace zrstudio::api
