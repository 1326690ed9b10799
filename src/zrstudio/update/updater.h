// Self-update of the packaged program: the module values, the shared state record, the signed
// manifest of the newest version (fetch, canonical form, Ed25519 check, path rule) and the
// version check. A run from sources never updates itself.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace zrstudio::updater {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

inline constexpr const char* PLATFORM = "linux";
inline constexpr const char* MANIFEST = "latest-linux.json";
// The suffix that earlier versions gave set-aside copies beside the files; only the clean-up of
// what such a version's installation left still uses it.
inline constexpr const char* OLD_SUFFIX = ".old-tarvo";

// Time limits for connecting and for every wait for data, and for the whole fetch.
inline std::chrono::milliseconds MANIFEST_LIMIT{10000};
inline std::chrono::milliseconds MANIFEST_TOTAL{30000};

// Refusal texts shown to the user.
inline constexpr const char* BAD_SIGNATURE = "Bản cập nhật trên máy chủ không có chữ ký hợp lệ — bỏ qua";
inline constexpr const char* BAD_PATH = "Đường dẫn lạ trong bản cập nhật: ";
inline constexpr const char* DEV_MESSAGE = "Bản chạy từ mã nguồn — không tự cập nhật";

// The update store: TARVO_UPDATE_URL when set, else the maker's folder; names are appended to it
// as they are (no "/" inserted). Fixed on first use.
const std::string& UPDATE_URL();
// The data folder's "update" staging folder: the new files at their paths, and nothing else, so
// that every path a manifest may list is free there.
fs::path STAGE();
// The staged manifest of a finished download, beside the staging folder.
fs::path STAGED_MANIFEST();
// The folder in the data folder that holds the copies an installation set aside (replaced files
// and retired code files), each at its own path: no path of the program's folder can be one of
// them, and the folder is the product's alone.
fs::path ASIDE();

// One update state for the process; every change is one step and readers get a copy.
struct State {
  std::string state = "idle";  // idle, checking, downloading, ready, error
  int progress = 0;
  std::string message;
  std::optional<ojson> latest;  // verified manifest of a newer version
  double checked_at = 0;
  // An installation runs: no download may empty the staging folder under it and no second
  // installation may start. Set and tested in the same step as `state`.
  bool installing = false;
};
// The refusal of a download or an installation while an installation runs.
inline constexpr const char* INSTALLING = "Đang cài bản cập nhật — đợi cài xong rồi thử lại";
State state();
// Applies `fn` to the record as one step.
void update_state(const std::function<void(State&)>& fn);

// A failure whose text is meant for the user.
struct UpdateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The version's text split at "." into integers; (0) when any part is not a decimal integer.
std::vector<std::int64_t> vtuple(const ojson& v);
std::vector<std::int64_t> vtuple_text(std::string_view text);
// a > b as version tuples.
bool newer(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b);

// The signed bytes: every top-level member but "sig", keys sorted at every depth, no blanks,
// raw UTF-8. Throws UpdateError(BAD_SIGNATURE) for a real number anywhere (it has no agreed
// form, so it cannot be signed).
std::string canonical(const ojson& manifest);
// True when `manifest` carries a valid Ed25519 signature by `pubkey_b64` (44 base64 characters).
bool signature_ok(const ojson& manifest, std::string_view pubkey_b64);
// Throws UpdateError(BAD_PATH + path) for the first entry of "files" that may not be written
// under `base` (which holds the program; its data/ and outputs/ are off limits).
void check_paths(const ojson& manifest, const fs::path& base);

// The verified manifest from the update store; failures carry the user's text.
ojson fetch_manifest();
// The reading of a manifest's text as fetch_manifest does it: JSON within the depth limit, an
// object, a valid signature by `pubkey_b64`, paths that may be written under `base`.
ojson read_manifest(std::string_view body, std::string_view pubkey_b64, const fs::path& base);
// Checks for a newer version and records it; blocking (run off the loop).
ojson check();

// At start of a packaged build: deletes the files set aside by the last installation: the ASIDE()
// folder, and the "<file>.old-tarvo" copies that an earlier version's installation left beside the
// files it installed (the installed-files lists name them), never any other file. Never throws.
void cleanup_old();
void cleanup_old(const fs::path& base);

}  // namespace zrstudio::updater

// ---- Download and staging of the changed files ------------------------------------------------

namespace zrstudio::updater {

inline std::chrono::milliseconds FILE_LIMIT{60000};
// The whole transfer of one file: a store that drips a byte just before each FILE_LIMIT would
// otherwise keep the download going for ever.
inline std::chrono::milliseconds FILE_TOTAL{30 * 60 * 1000};
// A compressed file may exceed its announced length by this much before the download stops.
inline constexpr std::uint64_t GZ_MARGIN = 64 * 1024;

// SHA-256 of a file's bytes, read in 1 MiB chunks; throws on a read failure.
std::string sha256_file(const fs::path& path);
// The entries of m["files"] whose copy under `base` is missing or differs (size first, then hash).
std::vector<ojson> _changed(const ojson& m, const fs::path& base);
// Starts the download of STATE.latest on a thread of its own (async::background()'s: the
// shut-down stops it); returns at once. Throws UpdateError with the user's text when there is
// nothing to download or the program's folder is not writable; does nothing while a download is
// under way.
void start_download();
// The download itself; every outcome ends in the state record. A stop request aborts it (state
// "error" with STOPPED_BY_EXIT). Never throws.
void _download(const ojson& m, std::stop_token stop = {});
inline constexpr const char* STOPPED_BY_EXIT = "app đang tắt";
// The activity-log line of a download stopped by the quit (its folders are removed).
inline constexpr const char* DOWNLOAD_STOPPED_LINE = "[CẬP NHẬT] Đã dừng tải bản cập nhật vì app đang tắt.";
// At start, before anything can download: removes the staging and parts folders an earlier run
// left and hands the line DOWNLOAD_LEFTOVERS_LINE to the activity log when there were any.
// Call only when no installation is left to finish. Never throws.
void clear_download_leftovers();
inline constexpr const char* DOWNLOAD_LEFTOVERS_LINE = "[CẬP NHẬT] Đã xoá file tạm của lần tải bản cập nhật trước.";

// ---- Installation ---------------------------------------------------------------------------

// The installation's journal in the data folder: while it exists, set-aside files may still be
// needed to put the old version back, and nothing deletes them.
fs::path JOURNAL();
// The list of the files the last installation put in place (a JSON list of paths), written to the
// data folder at each installation.
fs::path INSTALLED_LIST();
// The list a release carries of its own files, beside the program, for the first update after a
// fresh installation.
inline constexpr const char* RELEASE_LIST = "tarvo-files.json";
// Every path the product installed in the folder `base`: the data folder's list and the release's
// own list together; empty when neither can be read.
ojson installed_files(const fs::path& base);

// Installs the staged files (each checked again against the verified manifest of the download),
// sets stale code files aside, removes the staging folder and starts the new copy with
// --after-update (and --server before it in a server-only run). Throws UpdateError on failure,
// after putting every replaced file back; an undo that cannot be finished keeps the journal, and
// the next start finishes it.
void apply_and_restart();
// Sets aside code files under `base` that the product installed (`previous`) and the new version
// (`all`) no longer lists. Nothing else is ever set aside.
void retire_stale(const ojson& previous, const ojson& all, const fs::path& base);
// At start, before cleanup_old: an installation that a crash interrupted, or whose undo could not
// be finished, is rolled back to the old files; one whose journal already says "installed" keeps
// the new files and only has its stale code files set aside. True when no journal is left.
bool recover_interrupted();
// The same, leaving the staging folder alone when `keep_stage` (an installation about to use it).
bool recover_interrupted(bool keep_stage);

// Tests only: called before every rename of an installation with its count (1, 2, ...); a throw
// fails that rename.
extern std::function<void(int)> _before_rename;
// Tests only: called before each undo step with the entry's path; a throw fails that step.
extern std::function<void(const std::string&)> _before_undo;
// Tests only: where the installation starts the new copy (normally the running program's file).
void _set_program_name(const std::string& file_name);

}  // namespace zrstudio::updater
