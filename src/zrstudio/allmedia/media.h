// All Media's local copies of Muse files: the media cache (one download per file, at most three
// per account at a time), previews and frame grabs, and saving and joining into the output folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "zrstudio/allmedia/bridge.h"
#include "zrstudio/api/app.h"

namespace zrstudio::allmedia {

// Downloads of one account that may run at once, and previews rendered at once in the process.
inline constexpr int FETCH_PLACES = 3;
inline constexpr int THUMB_PLACES = 3;
// Seconds one ffmpeg run of a preview or a frame grab may take before it is stopped.
inline double FFMPEG_LIMIT = 60.0;

// The ending used for a Muse path: "." and 1–8 lower-case letters or digits taken from the last
// component before any "?", lower-cased; ".bin" for anything else. A Muse path never chooses an
// ending that could make a local file mean something else.
std::string safe_ext(const std::string& muse_path);
// The cache file of (account, Muse path, size): 24 hex digits of SHA-1("acc|path|size") + ending.
std::string _cache_file(const std::string& account_id, const std::string& path, std::int64_t size);
// A complete, non-empty local copy of the Muse file, downloaded once through the account's page.
awaitable<std::string> fetch(std::string account_id, std::string path, std::int64_t size = 0);

// The media type a Muse file is served with: an image or video type, or none (served as a download).
std::string media_type(const std::string& file_name);
// The preview width within 120..720.
std::int64_t clamp_width(std::int64_t w);
// The seek text of a frame grab: max(0, t) with three decimals.
std::string seek_text(double t);
// The label part of a saved file's name; "media" when nothing usable is left.
std::string save_label(const std::string& label, const std::string& muse_path);
// The first free path among folder/name, folder/base_2ext, folder/base_3ext, ...
std::filesystem::path _free_name(const std::filesystem::path& folder, const std::string& name);
// The output folder's "All_Media", made when missing.
std::filesystem::path _out_dir();
// A new copy of `src` in the references folder, under a new name with src's ending.
std::string _local_copy(const std::string& src);

// Registers /media, /thumb, /localize, /frame, /save and /merge (after /send), then /save_frame,
// which keeps a grabbed frame of the references folder in All_Media like /save names its files.
void register_media_routes(api::App& app);

}  // namespace zrstudio::allmedia
