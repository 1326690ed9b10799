// The request records of the All Media routes and their validating reader, which produces the
// same 422 issue list as the rest of the local API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zrstudio/api/app.h"

namespace zrstudio::allmedia {

// One operation on one Muse thread (POST /session).
struct SessionOp {
  std::string account_id;
  std::string session_id;
  std::string op;
  std::string title;
};
// One turn of a thread to delete (POST /delete_turn).
struct TurnIn {
  std::string account_id;
  std::string message_id;
};
// A thread to show in the account's own browser (POST /open_chrome); empty: the start page.
struct OpenIn {
  std::string account_id;
  std::string session_id;
};
// One message to send (POST /send); no session id (or an empty one) starts a new thread.
struct SendIn {
  std::string account_id;
  std::optional<std::string> session_id;
  std::string mode = "chat";
  std::string ratio = "9:16";
  std::string text;
  std::vector<std::string> refs;
};
// One Muse file of one account: (account_id, path, size) is its identity.
struct MediaRef {
  std::string account_id;
  std::string path;
  std::int64_t size = 0;
  std::string label;
};
// A media reference plus the moment of the frame to grab, in seconds.
struct FrameIn : MediaRef {
  double t = 0;
};
// A batch of media references (POST /save, /merge); `name` names a joined video.
struct ManyIn {
  std::vector<MediaRef> items;
  std::string name;
};

// A grabbed frame of the references folder to keep in the output folder (POST /save_frame);
// `label` names the copy like a saved file's label, the frame's own name when empty.
struct FrameFile {
  std::string path;
  std::string label;
};

// Body readers for Route::body_with: each stores its record in req.record or reports issues.
void read_session_op(api::Request& req, api::Issues& issues);
void read_turn(api::Request& req, api::Issues& issues);
void read_open(api::Request& req, api::Issues& issues);
void read_send(api::Request& req, api::Issues& issues);
void read_media_ref(api::Request& req, api::Issues& issues);
void read_frame(api::Request& req, api::Issues& issues);
void read_many(api::Request& req, api::Issues& issues);
void read_frame_file(api::Request& req, api::Issues& issues);

}  // namespace zrstudio::allmedia
