#include "zrstudio/api/media_routes.h"
#include "zrstudio/base/hash.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <semaphore>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "zrstudio/api/app.h"
#include "zrstudio/api/hooks.h"
#include "zrstudio/api/library_routes.h"
#include "zrstudio/api/records.h"
#include "zrstudio/base/files.h"
#include "zrstudio/base/process.h"
#include "zrstudio/base/text.h"
#include "zrstudio/db.h"
#include "zrstudio/images/images.h"
#include "zrstudio/base/ffmpeg.h"
#include "zrstudio/paths.h"
#include "zrstudio/runner/actions.h"

namespace zrstudio::api {

namespace fs = std::filesystem;

namespace {

bool ends_with_any(std::string_view name, const auto& endings) {
  std::string low = text::ascii_lower(name);
  for (std::string_view e : endings)
    if (low.size() >= e.size() && low.compare(low.size() - e.size(), e.size(), e) == 0) return true;
  return false;
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Modification time in whole nanoseconds.
int64_t mtime_ns(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "stat: " + p.string());
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// A temporary name unique to this producer, so two requests making the same picture at once
// never write into one file; both end with a whole picture moved onto the cache name.
fs::path producer_tmp(const fs::path& cache) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return fs::path(cache.string() + "." + buf + ".tmp.jpg");
}

// Pictures shrunk at the same moment; the others wait their turn. Bounds the memory of a grid
// of large results opened at once (each running shrink holds its decode buffers).
constexpr std::ptrdiff_t THUMB_AT_ONCE = 4;

std::counting_semaphore<THUMB_AT_ONCE>& thumb_gate() {
  static std::counting_semaphore<THUMB_AT_ONCE> gate(THUMB_AT_ONCE);
  return gate;
}

struct ThumbGateHold {
  ThumbGateHold() { thumb_gate().acquire(); }
  ~ThumbGateHold() { thumb_gate().release(); }
  ThumbGateHold(const ThumbGateHold&) = delete;
  ThumbGateHold& operator=(const ThumbGateHold&) = delete;
};

struct GateHold {
  GateHold() { vthumb_gate().acquire(); }
  ~GateHold() { vthumb_gate().release(); }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
};

// The ending from the last dot of the last path component, dots at the very start not counting.
std::string name_ending(std::string_view name) {
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t lead = 0;
  while (lead < name.size() && name[lead] == '.') ++lead;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < lead) return "";
  return text::ascii_lower(name.substr(dot));
}

// Where the Base64 text of an upload lies in its body: [begin, end) of the characters of the
// top-level member "data" of the object, when it is the only member of that name, a string
// without escapes, and longer than PLAIN_DATA_MIN. Nothing otherwise, and for any text this scan
// does not follow: the ordinary reader then reads the body and reports what is wrong with it.
constexpr std::size_t PLAIN_DATA_MIN = 64 * 1024;

std::optional<std::pair<std::size_t, std::size_t>> plain_data_span(std::string_view t) {
  std::size_t i = 0;
  auto blanks = [&] {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  };
  // The end of the string whose opening quote is at i (just past its closing quote), or npos.
  auto string_end = [&](std::size_t at) -> std::size_t {
    for (std::size_t k = at + 1; k < t.size();) {
      const void* q = std::memchr(t.data() + k, '"', t.size() - k);
      if (!q) return std::string_view::npos;
      k = static_cast<std::size_t>(static_cast<const char*>(q) - t.data());
      std::size_t slashes = 0;
      while (t[k - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 0) return k + 1;
      ++k;
    }
    return std::string_view::npos;
  };
  std::optional<std::pair<std::size_t, std::size_t>> found;
  int data_members = 0;
  blanks();
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  ++i;
  for (;;) {
    blanks();
    if (i < t.size() && t[i] == '}' && data_members == 0) return std::nullopt;
    if (i >= t.size() || t[i] != '"') return std::nullopt;
    const std::size_t key_end = string_end(i);
    if (key_end == std::string_view::npos) return std::nullopt;
    const std::string_view key = t.substr(i + 1, key_end - i - 2);
    if (key.find('\\') != std::string_view::npos) return std::nullopt;  // "d\u0061ta" is "data" too
    i = key_end;
    blanks();
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    ++i;
    blanks();
    if (i >= t.size()) return std::nullopt;
    if (t[i] == '"') {
      const std::size_t end = string_end(i);
      if (end == std::string_view::npos) return std::nullopt;
      if (key == "data") {
        ++data_members;
        const std::string_view text = t.substr(i + 1, end - i - 2);
        if (text.find('\\') != std::string_view::npos || text.size() < PLAIN_DATA_MIN) return std::nullopt;
        found = std::make_pair(i + 1, end - 1);
      }
      i = end;
    } else {
      if (key == "data") return std::nullopt;
      // Any other value: passed over up to the comma or brace that ends it at this level.
      int depth = 0;
      for (; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '"') {
          const std::size_t end = string_end(i);
          if (end == std::string_view::npos) return std::nullopt;
          i = end - 1;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          if (depth == 0) break;
          --depth;
        } else if (c == ',' && depth == 0) {
          break;
        }
      }
    }
    blanks();
    if (i >= t.size()) return std::nullopt;
    if (t[i] == ',') {
      ++i;
      continue;
    }
    if (t[i] != '}') return std::nullopt;
    ++i;
    blanks();
    if (i != t.size() || data_members != 1) return std::nullopt;
    return found;
  }
}

// Reads UploadIn. A picture sent as Base64 is most of its body: the ordinary reader would copy
// that text into a JSON value and again into the record, several times the body at once. Here
// the rest of the body is read as usual, with an empty text standing for the picture's, and the
// record points at the picture's text inside the body.
void read_upload(Request& req, Issues& issues) {
  const std::size_t before = issues.count();
  const auto span = plain_data_span(req.body);
  if (!span) {
    UploadIn rec = read_record<UploadIn>(req, issues);
    if (issues.count() == before) req.record = std::move(rec);
    return;
  }
  Request rest;
  rest.has_body = true;
  rest.body.reserve(req.body.size() - (span->second - span->first));
  rest.body.append(req.body, 0, span->first);
  rest.body.append(req.body, span->second, std::string::npos);
  UploadIn rec = read_record<UploadIn>(rest, issues);
  if (issues.count() != before) return;
  rec.data_in_body = std::string_view(req.body).substr(span->first, span->second - span->first);
  req.record = std::move(rec);
}

Reply refs_upload(Request& req) {
  auto& in = req.body_as<UploadIn>();
  std::string ext = name_ending(in.name);
  bool ok_ext = std::find(IMG_EXT.begin(), IMG_EXT.end(), ext) != IMG_EXT.end() ||
                std::find(REF_VIDEO_EXT.begin(), REF_VIDEO_EXT.end(), ext) != REF_VIDEO_EXT.end();
  if (!ok_ext) throw HttpRefusal(400, "Chỉ nhận file ảnh hoặc video");
  std::string_view data = in.data_in_body ? *in.data_in_body : std::string_view(in.data);
  auto comma = data.rfind(',');
  if (comma != std::string_view::npos) data.remove_prefix(comma + 1);
  std::string bytes = b64decode(data);  // a bad ending fails the request before anything is written
  fs::path target = files::ensure_subdir(paths::DATA(), paths::REFS().filename()) / (db::new_id() + ext);
  files::atomic_write(target, bytes);
  return ok({{"path", target.string()}, {"name", in.name}});
}

}  // namespace

std::string chosen_path(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return path;
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec)) || ec) return path;
  fs::path real = fs::canonical(path, ec);
  if (ec || !fs::is_regular_file(fs::symlink_status(real, ec)) || ec) return path;
  const std::string target = real.string();
  return is_image_name(target) || is_ref_video_name(target) ? target : path;
}

void chosen_paths(std::vector<std::string>& paths) {
  for (auto& p : paths) p = chosen_path(p);
}

namespace {

Reply refs_pick_files(Request& req) {
  auto hook = pick_files();
  if (!hook || !*hook) throw HttpRefusal(400, "Không mở được hộp thoại");
  bool video = req.q_bool("video");
  std::vector<std::string> chosen = (*hook)(video);
  chosen_paths(chosen);
  ojson out = ojson::array();
  for (auto& p : chosen) {
    // The image dialog's own filter is the only check for images; videos are filtered here.
    if (video && !is_ref_video_name(p)) continue;
    out.push_back(p);
  }
  return ok({{"paths", std::move(out)}});
}

Reply refs_pick_folder(Request& req) {
  auto hook = pick_folder();
  if (!hook || !*hook) throw HttpRefusal(400, "Không mở được hộp thoại");
  bool video = req.q_bool("video");
  std::optional<std::string> folder = (*hook)();
  if (!folder || folder->empty()) return ok({{"paths", ojson::array()}});
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(*folder)) {  // a listing failure is the catch-all 500
    std::string n = e.path().filename().string();
    if (video ? is_ref_video_name(n) : is_image_name(n)) names.push_back(std::move(n));
  }
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return text::natural_less(a, b); });
  ojson out = ojson::array();
  for (auto& n : names) out.push_back(chosen_path((fs::path(*folder) / n).string()));
  return ok({{"paths", std::move(out)}, {"folder", *folder}});
}

// An image or video wherever the user keeps it: the name as given and the file it really is must
// both carry an image or video ending, so a link named like a picture cannot expose another file.
bool usable_local(const std::string& path, bool (*accept)(std::string_view)) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  // References are named by absolute paths; a relative one would be read from wherever the
  // process happens to run, so it is refused rather than guessed.
  if (!fs::path(path).is_absolute()) return false;
  if (!accept(path) || !is_regular(path)) return false;
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  return !ec && accept(real.string());
}

bool image_or_video(std::string_view n) { return is_image_name(n) || is_ref_video_name(n); }
bool video_only(std::string_view n) { return is_ref_video_name(n); }

Reply local_image(Request& req) {
  std::string path = req.q_text("path");
  int64_t w = req.q_int("w");
  if (!usable_local(path, image_or_video)) throw HttpRefusal(404);
  if (is_ref_video_name(path)) {
    auto jpg = video_thumb(path, w == 0 ? 240 : w);
    if (!jpg) throw HttpRefusal(404);
    return Reply::send_file(*jpg);
  }
  if (w != 0) return Reply::send_file(thumb_of(path, w));
  return Reply::send_file(path);
}

Reply local_video(Request& req) {
  std::string path = req.q_text("path");
  if (!usable_local(path, video_only)) throw HttpRefusal(404);
  return Reply::send_file(path);
}

Reply output_thumb(Request& req) {
  fs::path root = worker::real_output_root();
  auto p = worker::inside_output(root, req.param("rel"));
  if (!p || !is_regular(*p)) throw HttpRefusal(404);
  std::string name = p->filename().string();
  bool mp4 = ends_with_any(name, std::array<std::string_view, 1>{".mp4"});
  if (!mp4 && !is_image_name(name)) throw HttpRefusal(404);
  int64_t w = req.q_int("w");
  std::optional<fs::path> jpg;
  if (mp4)
    jpg = video_thumb(*p, w);
  else
    jpg = thumb_of(*p, w);
  if (!jpg) throw HttpRefusal(404);
  Reply r = Reply::send_file(*jpg);
  r.headers.emplace_back("Cache-Control", "max-age=86400");
  return r;
}

}  // namespace

bool is_image_name(std::string_view name) { return ends_with_any(name, IMG_EXT); }
bool is_ref_video_name(std::string_view name) { return ends_with_any(name, REF_VIDEO_EXT); }

int64_t clamp_thumb_width(int64_t w) { return std::clamp(w, THUMB_MIN_W, THUMB_MAX_W); }

std::string thumb_cache_name(const std::string& path, int64_t mtime, int64_t w, bool video) {
  std::string key = path + "|" + std::to_string(mtime) + "|" + std::to_string(w);
  if (video) key += "|v";
  return hash::sha1_hex(key).substr(0, 20) + ".jpg";
}

fs::path thumb_of(const fs::path& path, int64_t w) {
  w = clamp_thumb_width(w);
  fs::path cache = paths::THUMBS() / thumb_cache_name(path.string(), mtime_ns(path), w, false);
  if (is_regular(cache)) return cache;
  ThumbGateHold gate;
  if (is_regular(cache)) return cache;  // made by another request while this one waited
  fs::path tmp = producer_tmp(cache);
  try {
    images::thumbnail(path.string(), static_cast<int>(w), tmp.string());
  } catch (...) {
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
  fs::rename(tmp, cache);
  return cache;
}

std::optional<fs::path> video_thumb(const fs::path& path, int64_t w) {
  w = clamp_thumb_width(w);
  fs::path cache = paths::THUMBS() / thumb_cache_name(path.string(), mtime_ns(path), w, true);
  if (is_regular(cache)) return cache;  // no gate for a picture that already exists
  auto ff = ffmpeg::ffmpeg_path();
  if (!ff) return std::nullopt;
  GateHold gate;
  fs::path tmp = producer_tmp(cache);
  for (const char* seek : {"1", "0"}) {
    process::Options o;
    o.out = process::Output::discard;
    o.err = process::Output::discard;
    o.timeout = VTHUMB_TIMEOUT;
    auto res = process::run({*ff, "-v", "error", "-y", "-ss", seek, "-i", path.string(), "-frames:v", "1", "-vf",
                             "scale=" + std::to_string(w) + ":-2", "-q:v", "4", tmp.string()},
                            o);
    if (res.timed_out) {
      std::error_code ec;
      fs::remove(tmp, ec);
      throw std::runtime_error("ffmpeg chạy quá thời hạn khi lấy ảnh bìa video: " + path.string());
    }
    std::error_code ec;
    auto size = fs::file_size(tmp, ec);
    if (!ec && size > 0) {
      fs::rename(tmp, cache);
      return cache;
    }
    fs::remove(tmp, ec);
  }
  return std::nullopt;
}

std::string b64decode(std::string_view s) {
  static const auto table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(a[i])] = i;
    return t;
  }();
  for (unsigned char c : s)
    if (c >= 0x80) throw std::invalid_argument("string argument should contain only ASCII characters");
  std::string out;
  out.reserve(s.size() / 4 * 3);
  int quad = 0, pads = 0;
  unsigned left = 0;
  size_t data_chars = 0;
  for (unsigned char c : s) {
    if (c == '=') {
      // Complete padding ends the data; anything after it is ignored.
      if (quad >= 2 && quad + ++pads >= 4) return out;
      continue;
    }
    int v = table[c];
    if (v < 0) continue;  // outside the alphabet: skipped
    ++data_chars;
    unsigned u = static_cast<unsigned>(v);
    switch (quad) {
      case 0: left = u; quad = 1; break;
      case 1: out.push_back(static_cast<char>(((left << 2) | (u >> 4)) & 0xff)); left = u & 0x0f; quad = 2; break;
      case 2: out.push_back(static_cast<char>(((left << 4) | (u >> 2)) & 0xff)); left = u & 0x03; quad = 3; break;
      default: out.push_back(static_cast<char>(((left << 6) | u) & 0xff)); left = 0; quad = 0; break;
    }
  }
  if (quad == 1)
    throw std::invalid_argument("Invalid base64-encoded string: number of data characters (" +
                                std::to_string(data_chars) + ") cannot be 1 more than a multiple of 4");
  if (quad != 0) throw std::invalid_argument("Incorrect padding");
  return out;
}

void register_media(App& app) {
  app.post("/api/refs/upload", refs_upload).body_with(read_upload).max_body(FILE_BODY_LIMIT);
  app.post("/api/refs/pick-files", refs_pick_files).query("video", ParamType::Bool, ojson(false));
  app.post("/api/refs/pick-folder", refs_pick_folder).query("video", ParamType::Bool, ojson(false));
  app.get("/api/local-image", local_image).query("path", ParamType::Text).query("w", ParamType::Int, ojson(0));
  app.get("/api/local-video", local_video).query("path", ParamType::Text);
  app.get("/thumb/{rel:path}", output_thumb).query("w", ParamType::Int, ojson(240));
}

}  // namespace zrstudio::api
