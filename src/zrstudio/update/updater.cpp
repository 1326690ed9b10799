#include "zrstudio/update/updater.h"

#include <sodium.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <system_error>

#include "zrstudio/base/files.h"
#include "zrstudio/base/http_client.h"
#include "zrstudio/base/json_text.h"
#include "zrstudio/base/text.h"
#include "zrstudio/paths.h"
#include "zrstudio/update/install.h"

namespace zrstudio::updater {

namespace {

constexpr const char* DEFAULT_UPDATE_URL = "https://tarvo.example/updates/tarvo/";
// A manifest lists a few dozen files in about ten kilobytes; four megabytes leave room for
// thousands and still bound what a hostile store can make the check hold.
constexpr std::size_t MAX_MANIFEST_BYTES = 4u << 20;

// The download's thread is joined by the shut-down before main returns.
std::mutex state_mu;
State g_state;

double now_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void sodium_ready() {
  static const int rc = sodium_init();
  if (rc < 0) throw std::runtime_error("libsodium could not start");
}

// A walk with a list of its own instead of the thread's stack: the manifest is not trusted yet.
bool has_real(const ojson& root) {
  std::vector<const ojson*> todo{&root};
  while (!todo.empty()) {
    const ojson* v = todo.back();
    todo.pop_back();
    if (v->is_number_float()) return true;
    if (v->is_structured())
      for (const auto& e : *v) todo.push_back(&e);
  }
  return false;
}

std::optional<std::string> from_base64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// The parts of a manifest path, or nothing when the path may not be used at all.
std::optional<std::vector<std::string>> path_parts(const std::string& path) {
  if (path.empty() || path[0] == '/' || path[0] == '\\') return std::nullopt;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F || c == ':') return std::nullopt;
#ifndef _WIN32
    // Here a backslash is an ordinary character of a file name: an entry with one would be
    // installed as a file of that odd name rather than in the folder it seems to name.
    if (c == '\\') return std::nullopt;
#endif
  }
  std::vector<std::string> parts;
  std::string cur;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(std::move(cur));
  // Besides "..", empty and "." parts are refused: every entry must name one file plainly, so
  // that two spellings can never name the same destination.
  for (const auto& p : parts)
    if (p.empty() || p == "." || p == "..") return std::nullopt;
  return parts;
}

bool under(const fs::path& root, const fs::path& p) {
  std::error_code ec;
  if (!fs::exists(root, ec)) return false;
  return files::inside(root, p);
}

}  // namespace

const std::string& UPDATE_URL() {
  static const std::string url = update::from_env("TARVO_UPDATE_URL", DEFAULT_UPDATE_URL);
  return url;
}

fs::path STAGE() { return paths::DATA() / "update"; }
fs::path STAGED_MANIFEST() { return paths::DATA() / "update-staged.json"; }
fs::path ASIDE() { return paths::DATA() / "update-old"; }

State state() {
  std::lock_guard lk(state_mu);
  return g_state;
}

void update_state(const std::function<void(State&)>& fn) {
  std::lock_guard lk(state_mu);
  fn(g_state);
}

std::vector<std::int64_t> vtuple_text(std::string_view text) {
  std::vector<std::int64_t> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    // Surrounding blanks and one leading sign are accepted, as an ordinary decimal reading does.
    while (!part.empty() && (part.front() == ' ' || (part.front() >= '\t' && part.front() <= '\r')))
      part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || (part.back() >= '\t' && part.back() <= '\r')))
      part.remove_suffix(1);
    bool neg = false;
    if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
      neg = part.front() == '-';
      part.remove_prefix(1);
    }
    if (part.empty() || part.size() > 18) return {0};
    std::int64_t v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return {0};
      v = v * 10 + (c - '0');
    }
    out.push_back(neg ? -v : v);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::vector<std::int64_t> vtuple(const ojson& v) {
  if (v.is_string()) return vtuple_text(v.get_ref<const std::string&>());
  if (v.is_number()) return vtuple_text(v.dump());
  return {0};
}

bool newer(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
  // Element by element; a tuple that begins the other is the smaller one.
  return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

std::string canonical(const ojson& manifest) {
  if (has_real(manifest)) throw UpdateError(BAD_SIGNATURE);
  ojson body = ojson::object();
  if (manifest.is_object()) {
    for (auto it = manifest.begin(); it != manifest.end(); ++it)
      if (it.key() != "sig") body[it.key()] = it.value();
  }
  return json_text::canonical(body, /*ascii=*/false);
}

bool signature_ok(const ojson& manifest, std::string_view pubkey_b64) {
  sodium_ready();
  if (!manifest.is_object()) return false;
  if (pubkey_b64.size() != 44) return false;
  auto key = from_base64(pubkey_b64);
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) return false;
  auto it = manifest.find("sig");
  if (it == manifest.end() || !it->is_string()) return false;
  auto sig = from_base64(it->get_ref<const std::string&>());
  if (!sig || sig->size() != crypto_sign_BYTES) return false;
  std::string signed_text;
  try {
    signed_text = canonical(manifest);
  } catch (const UpdateError&) {
    return false;
  }
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                     reinterpret_cast<const unsigned char*>(signed_text.data()),
                                     signed_text.size(),
                                     reinterpret_cast<const unsigned char*>(key->data())) == 0;
}

void check_paths(const ojson& manifest, const fs::path& base) {
  auto it = manifest.find("files");
  if (it == manifest.end()) return;
  if (!it->is_array()) throw UpdateError("Bản cập nhật hỏng: mục files không phải danh sách");
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(fs::absolute(base), ec);
  std::set<std::string> seen;
  for (const auto& entry : *it) {
    if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string())
      throw UpdateError("Bản cập nhật hỏng: có mục trong files không có path");
    const std::string& path = entry["path"].get_ref<const std::string&>();
    auto refuse = [&] { return UpdateError(BAD_PATH + path); };
    auto parts = path_parts(path);
    if (!parts) throw refuse();
    std::string folded;
    for (const auto& p : *parts) folded += text::lower(p) + "/";
    // A case-insensitive file system would write both entries to one file.
    if (!seen.insert(folded).second) throw refuse();
    const std::string top = text::lower((*parts)[0]);
    if (top == "data" || top == "outputs") throw refuse();
    fs::path dest = root;
    for (const auto& p : *parts) dest /= fs::u8path(p);
    // Linked folders on the way are followed: the real destination decides.
    if (!files::inside(root, dest) || fs::weakly_canonical(dest, ec) == root) throw refuse();
    if (under(root / "data", dest) || under(root / "outputs", dest)) throw refuse();
  }
}

ojson fetch_manifest() {
  const auto t = static_cast<long long>(std::time(nullptr));
  http_client::Request req;
  req.url = UPDATE_URL() + MANIFEST + "?t=" + std::to_string(t);
  req.headers = {{"User-Agent", update::user_agent()}, {"Cache-Control", "no-cache"}};
  req.limits.connect = MANIFEST_LIMIT;
  req.limits.idle = MANIFEST_LIMIT;
  req.limits.total = MANIFEST_TOTAL;
  req.max_body = MAX_MANIFEST_BYTES;
  auto resp = http_client::request(req);
  if (!resp.ok())
    throw UpdateError("máy chủ cập nhật trả lời mã " + std::to_string(resp.status));
  return read_manifest(resp.body, update::build().pubkey, paths::BASE());
}

ojson read_manifest(std::string_view body, std::string_view pubkey_b64, const fs::path& base) {
  ojson m;
  try {
    // The depth limit holds before anything else looks at the text: nothing is trusted yet.
    m = json_text::parse(body);
  } catch (const std::exception&) {
    throw UpdateError("bản cập nhật trên máy chủ không đọc được (không phải JSON UTF-8)");
  }
  if (!m.is_object()) throw UpdateError("bản cập nhật trên máy chủ không phải một đối tượng JSON");
  if (!signature_ok(m, pubkey_b64)) throw UpdateError(BAD_SIGNATURE);
  check_paths(m, base);
  return m;
}

ojson check() {
  ojson out = ojson::object();
  if (!update::build().packaged) {
    const double now = now_s();
    update_state([now](State& s) {
      s.latest.reset();
      s.message = DEV_MESSAGE;
      s.checked_at = now;
    });
    out["available"] = false;
    out["current"] = paths::VERSION;
    out["dev"] = true;
    return out;
  }
  ojson m = fetch_manifest();
  if (!m.contains("version")) throw UpdateError("bản cập nhật thiếu mục version");
  const bool available = newer(vtuple(m["version"]), vtuple_text(paths::VERSION));
  const double now = now_s();
  update_state([&](State& s) {
    if (available) s.latest = m;
    else s.latest.reset();
    s.checked_at = now;
  });
  if (!m.contains("files")) throw UpdateError("bản cập nhật thiếu mục files");
  std::int64_t size = 0;
  for (const auto& f : m["files"]) {
    if (!f.contains("size") || !f["size"].is_number_integer())
      throw UpdateError("bản cập nhật có file thiếu mục size");
    size += f["size"].get<std::int64_t>();
  }
  out["available"] = available;
  out["current"] = paths::VERSION;
  out["version"] = m["version"];
  out["notes"] = m.contains("notes") ? m["notes"] : ojson("");
  out["size"] = size;
  return out;
}

void cleanup_old() {
  if (!update::build().packaged) return;
  // An undo still to be finished needs its set-aside files.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(JOURNAL(), ec))) return;
  cleanup_old(paths::BASE());
}

}  // namespace zrstudio::updater
