// Where ffmpeg is and what a media file is like, as ffmpeg's own listing tells. Used by the
// video joining, the reference packing of the Muse engine and the media routes alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zrstudio::process {
class Cancel;
}

namespace zrstudio::ffmpeg {

// What ffmpeg's own listing says of a media file. A value that cannot be read is unknown:
// w/h/fps unset, dur 0.0, audio false. w and h are set together or not at all.
struct ProbeInfo {
  std::optional<int> w;
  std::optional<int> h;
  std::optional<double> fps;
  double dur = 0.0;
  bool audio = false;
};

// The first existing regular file among: <base>/bin/ffmpeg, <res>/bin/ffmpeg, "ffmpeg" on
// PATH, the fixed install locations. Looks again on every call; never throws.
std::optional<std::string> ffmpeg_path();

// The application folder and the resource folder searched first by ffmpeg_path(). The
// program's start sets them to its own folders (a test may set others); until then both are
// empty and only PATH and the fixed install locations are searched.
void set_app_folders(std::string base, std::string res);
std::pair<std::string, std::string> app_folders();

// Runs `ff -hide_banner -i path` and reads its listing. Throws std::system_error only
// when ffmpeg cannot be started; an unreadable file gives an all-unknown record. A cancelled
// probe (see process::Cancel) gives an all-unknown record too.
ProbeInfo probe(const std::string& ff, const std::string& path, process::Cancel* cancel = nullptr);

// Reads ffmpeg's listing of an input (its standard error text).
ProbeInfo parse_listing(std::string_view listing);

}  // namespace zrstudio::ffmpeg
