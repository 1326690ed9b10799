// The writing assistant's request bodies (POST /api/writer/generate and /api/writer/film; the
// automatic film takes the film one too). Plain structs whose member initialisers are their
// defaults, read by the local API's validating reader (api/records.h: read_record, make_record,
// fields_of); their field lists are in writer/records.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "zrstudio/api/records.h"

namespace zrstudio::writer {

// A prompt list or a short-video script.
struct WriteIn {
  std::string account_id;
  std::string mode = "script";
  std::string idea;
  std::string genre;
  std::string platform = "TikTok";
  std::string kind = "video";
  int64_t count = 5;
  std::string ratio = "9:16";
  std::string style;
  bool dialogue = true;
  api::TextList characters;
  std::string extra;
};
// A film script.
struct FilmIn {
  std::string account_id;
  std::string idea;
  std::string genre;
  int64_t count = 12;
  std::string ratio = "16:9";
  std::string style;
  bool dialogue = true;
  api::TextList characters;
  std::string extra;
};

}  // namespace zrstudio::writer
