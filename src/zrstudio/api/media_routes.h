// Reference files (upload and the two pickers), local media for the page (reference images and
// videos wherever they lie) and cached thumbnails and poster frames of results.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zrstudio::api {
class App;

// Reference video endings, lower case.
inline constexpr std::array<std::string_view, 5> REF_VIDEO_EXT = {".mp4", ".mov", ".webm", ".m4v", ".mkv"};

// Thumbnail widths are clamped to this range before they enter the cache key.
inline constexpr int64_t THUMB_MIN_W = 48;
inline constexpr int64_t THUMB_MAX_W = 800;
// Time limit of one ffmpeg child taking a poster frame (tests may shorten it).
inline std::chrono::milliseconds VTHUMB_TIMEOUT{30000};

int64_t clamp_thumb_width(int64_t w);
// Cache file name: the first 20 hex characters of SHA-1("path|mtime_ns|w" [+ "|v"]) + ".jpg".
std::string thumb_cache_name(const std::string& path, int64_t mtime_ns, int64_t w, bool video);

// Path of the cached JPEG thumbnail of an image (made when missing). Throws when the image
// cannot be read.
std::filesystem::path thumb_of(const std::filesystem::path& path, int64_t w);
// Path of the cached JPEG poster frame of a video, or nothing when none could be made (no
// ffmpeg, no frame). At most three extractions run at once.
std::optional<std::filesystem::path> video_thumb(const std::filesystem::path& path, int64_t w);

// Standard Base64 decoding that skips characters outside the alphabet and stops after complete
// padding; throws std::invalid_argument("Incorrect padding", ...) on a bad ending.
std::string b64decode(std::string_view text);

// True when the lower-cased name ends with one of the image / reference-video endings.
bool is_image_name(std::string_view name);
bool is_ref_video_name(std::string_view name);

// A picture or video the user chose (in a dialog, by a drop or as a typed path) that is a symbolic
// link: the file it leads to, when that is a regular file named as a picture or video, so the
// task or character keeps a path that every later read opens without following a link (reads of
// references and copy-ins refuse links, which guards the files the program finds on its own).
// Anything else comes back unchanged and is refused later as before. Resolved once, when chosen.
std::string chosen_path(const std::string& path);
void chosen_paths(std::vector<std::string>& paths);

// POST /api/refs/upload, POST /api/refs/pick-files, POST /api/refs/pick-folder,
// GET /api/local-image, GET /api/local-video, GET /thumb/{rel:path} (plain handlers, in order).
void register_media(App& app);

}  // namespace zrstudio::api
