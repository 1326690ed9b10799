#include "zrstudio/writer/records.h"

#include <cstddef>

#include "zrstudio/api/record_reader.h"

namespace zrstudio::writer {

namespace {

// Longest idea (and extra instructions) of a script or film request, in characters: several
// pages of text, far more than a story idea needs.
constexpr std::size_t IDEA_LIMIT = 20000;

// What the two requests share, read in this order after their own members.
template <class V, class R> void story_fields(V& v, R& r) {
  v.opt("count", r.count);
  v.opt("ratio", r.ratio);
  v.opt("style", r.style);
  v.opt("dialogue", r.dialogue);
  v.opt("characters", r.characters);
  v.opt("extra", r.extra, IDEA_LIMIT);
}

}  // namespace

// Field lists, in declared order (`req`: no default). They stand in this namespace, beside their
// records, for the lookup in api/record_reader.h.
template <class V> void fields(V& v, WriteIn& r) {
  v.opt("account_id", r.account_id);
  v.opt("mode", r.mode);
  v.req("idea", r.idea, IDEA_LIMIT);
  v.opt("genre", r.genre);
  v.opt("platform", r.platform);
  v.opt("kind", r.kind);
  story_fields(v, r);
}
template <class V> void fields(V& v, FilmIn& r) {
  v.opt("account_id", r.account_id);
  v.req("idea", r.idea, IDEA_LIMIT);
  v.opt("genre", r.genre);
  story_fields(v, r);
}

}  // namespace zrstudio::writer

ZR_RECORD_READERS(zrstudio::writer::WriteIn)
ZR_RECORD_READERS(zrstudio::writer::FilmIn)
