// Sending one message from All Media: chat as typed, or an image/video request with the same
// kind-and-ratio line that generation tasks use, with local files as references.
#include <sys/stat.h>

#include <memory>
#include <utility>

#include "zrstudio/allmedia/bridge.h"
#include "zrstudio/allmedia/routes.h"
#include "zrstudio/base/async.h"
#include "zrstudio/base/text.h"
#include "zrstudio/db.h"
#include "zrstudio/engine/muse.h"

namespace zrstudio::allmedia {

namespace muse = engine::muse;

namespace {

// The text an image or video message carries when the user typed none.
constexpr const char* FOLLOW_REFS = "Làm theo tham chiếu đính kèm";

bool regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

awaitable<Reply> send(SendIn s) {
  const std::string text = text::strip(s.text);
  std::vector<muse::TaskRef> refs;
  for (const auto& p : s.refs)
    if (regular_file(p)) refs.push_back(muse::TaskRef{p, muse::is_video(p) ? "video" : "ref", ""});
  if (text.empty() && refs.empty()) throw Refused(Refusal::Reason::invalid, "Chưa nhập nội dung");

  std::string message = text;
  if (s.mode == "image" || s.mode == "video")
    message = muse::build_message(s.mode, text.empty() ? FOLLOW_REFS : text, s.ratio, refs);

  ClientHandle c = co_await _client(s.account_id);

  std::vector<muse::Attachment> atts;
  if (!refs.empty()) {
    // The packing owns its own copy: it may outlive this request if the client goes away.
    auto shared = std::make_shared<const std::vector<muse::TaskRef>>(std::move(refs));
    auto op = async::offload([shared] { return muse::pack_shared(*shared); });
    std::vector<std::string> notes;
    try {
      auto packed = co_await std::move(op);
      atts = std::move(packed.atts);
      notes = std::move(packed.notes);
    } catch (const muse::GenerationError& e) {
      throw Refused(Refusal::Reason::invalid, e.what());
    }
    if (!notes.empty()) {
      std::string joined;
      for (const auto& n : notes) joined += (joined.empty() ? "" : "; ") + n;
      db::log("[All Media] Tham chiếu quá nặng → đã tự thu nhỏ: " + joined);
    }
  }

  std::optional<std::string> sid;
  if (s.session_id && !s.session_id->empty()) sid = *s.session_id;
  note_send(s.account_id);
  auto op = c->_send(std::move(message), std::move(atts), sid);
  Json reply = co_await std::move(op);

  std::string got;
  if (reply.is_object() && reply.contains("sessionId") && reply["sessionId"].is_string())
    got = reply["sessionId"].get<std::string>();
  const bool accepted = reply.is_object() && !reply.empty() && reply.contains("ok") && reply["ok"].is_boolean() &&
                        reply["ok"].get<bool>() && (!got.empty() || sid);
  if (!accepted) throw Refused(Refusal::Reason::invalid, c->_send_error(reply).what());
  co_return Reply(ok(Json{{"session_id", got.empty() ? *sid : got}}));
}

}  // namespace zrstudio::allmedia
