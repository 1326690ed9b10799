// File helpers: every file the program writes appears whole or not at all, nothing ever
// overwrites an existing result by accident, and paths from outside are checked against a root
// by their real components, never by a text prefix.
//
// Errors are std::system_error / std::filesystem::filesystem_error unless stated otherwise.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zrstudio::files {

namespace fs = std::filesystem;

// Writes `data` to `path` atomically: the bytes go to a new sibling file whose name is
// "<name>.<unique>.tmp", which is flushed to disk (fsync) and then renamed over `path`; the folder
// is synced too. Readers see either the old file or the whole new one. The temporary file is
// removed when anything fails. The parent folder must exist (see ensure_dir).
void atomic_write(const fs::path& path, std::string_view data);

// Whole file as bytes. Throws when it cannot be opened or read.
std::string read_file(const fs::path& path);
// Whole file, or nothing when it cannot be read (missing, a folder, no permission).
std::optional<std::string> try_read_file(const fs::path& path);

// Opens `path` for reading only when it is a regular file: a link at its last part is not
// followed (O_NOFOLLOW) and what was opened is checked with fstat, so a file swapped for a link or
// a folder after any earlier check is refused too. Returns the descriptor (the caller closes it),
// or -1 with errno set: ELOOP for a link, EINVAL for anything that is not a regular file, or the
// system's own error.
int open_regular(const fs::path& path);

// The whole of a regular file, opened as open_regular does. Throws filesystem_error otherwise.
std::string read_regular(const fs::path& path);

// Copies what open_regular opens at `src` into `dst`: the bytes go to "<dst>.part" (never through
// a link standing there), which is renamed onto `dst` once complete. Returns false, copying
// nothing, when `src` is missing, a link or not a regular file; throws on any other failure, and
// then leaves no ".part" behind.
bool copy_regular(const fs::path& src, const fs::path& dst);

// Creates `dir` and any missing parents; an existing folder is fine. Throws when something that
// is not a folder stands in the way.
void ensure_dir(const fs::path& dir);

// A folder below `root` would be reached through a link that leads out of `root`.
struct LinkOutOfRoot : std::runtime_error {
  fs::path root, dir;
  LinkOutOfRoot(fs::path root, fs::path dir);
};

// Makes `root`/`rel` (`rel` relative, without ".." parts) and returns that path. `root` itself
// is made as ensure_dir does and may be anything the user chose, a link included; below it each
// part is made when missing, and one that is a link is followed only when it stays inside `root`:
// a link leading elsewhere throws LinkOutOfRoot, so nothing is ever written out of the folder
// through it. Anything else in the way throws filesystem_error.
fs::path ensure_subdir(const fs::path& root, const fs::path& rel);

// True when `path` lies in `root` or IS `root` (a root counts as inside itself, so a route given
// the root folder itself accepts it; callers that need a strict child compare for equality too).
// Both are made absolute and canonical first: links and ".." of the parts that exist are resolved,
// the rest is normalised lexically; then the components of `path` must begin with all components
// of `root`. "/data/out2" is not inside "/data/out". Any error while resolving gives false.
bool inside(const fs::path& root, const fs::path& path);

// Moves `from` to `to` only when nothing (file, folder, dangling link) exists at `to`.
// Returns false when `to` exists, true when moved; throws on any other error. Uses
// renameat2(RENAME_NOREPLACE); on file systems without it, link() + unlink() for regular files.
bool rename_no_replace(const fs::path& from, const fs::path& to);

// Naming rule for free names: attempt 1, 2, 3, ... → file name (no folder) to try.
using NameRule = std::function<std::string(std::string_view stem, std::string_view ext, int attempt)>;
// The results rule: "stem.ext", then "stem_lan2.ext", "stem_lan3.ext", ... (an empty ext gives no dot).
std::string lan_name(std::string_view stem, std::string_view ext, int attempt);

// Claims the first free name in `folder` by creating an empty file with O_CREAT|O_EXCL, so two
// callers at once never get the same name and an existing entry is never touched. Returns the
// claimed path. Throws when no name is free after `max_attempts` tries or on other errors.
fs::path claim_free_name(const fs::path& folder, std::string_view stem, std::string_view ext,
                         const NameRule& rule = lan_name, int max_attempts = 100000);

// Writes `data` under the first free name of `folder` (rule as above) so that the file appears
// complete: the bytes go to a temporary ".tmp" file first, which is then moved with
// rename_no_replace to each candidate name in turn until one is free. Returns the final path.
fs::path write_new_file(const fs::path& folder, std::string_view stem, std::string_view ext,
                        std::string_view data, const NameRule& rule = lan_name,
                        int max_attempts = 100000);

}  // namespace zrstudio::files
