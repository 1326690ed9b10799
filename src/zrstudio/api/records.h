// The typed JSON bodies of the core routes. Each record is a plain struct whose member initialisers
// are its defaults; std::optional members are the fields that also accept null ("none").
// One validating reader turns a body into a record or into the 422 issue list. A feature
// declares its own records in its own folder and gives them that reader with record_reader.h.
#pragma once

#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zrstudio/api/app.h"
#include "zrstudio/base/json_depth.h"

namespace zrstudio::api {

using TextList = std::vector<std::string>;

// --- Core and settings
struct SettingsIn {
  std::optional<std::string> output_dir;
  std::optional<int64_t> max_retries;
  std::optional<int64_t> image_timeout;
  std::optional<int64_t> video_timeout;
  std::optional<bool> tour_done;
  std::optional<bool> stats_enabled;
  std::optional<bool> use_topup;
  std::optional<bool> video_when_out;
  std::optional<bool> touch_vpn;
  std::optional<std::string> vpn_location;
  bool move_old = false;
};
struct UrlIn { std::string url; };
struct LangIn { std::string lang; };

// --- Projects and tasks
struct ProjectIn { std::string name; };
struct CreateIn {
  std::string project_id;
  std::string kind;
  TextList prompts;
  std::string ratio = "9:16";
  std::string mode = "free";
  TextList refs;
  std::string ref_mode = "pair";
  int64_t ref_group = 1;
  TextList model_refs;
  TextList rotate_refs;
  std::string rotate_label = "bộ đồ";
  TextList videos;
  bool use_characters = true;
  bool run = true;
  std::optional<std::string> cont_session;
  std::optional<std::string> cont_account;
  bool check_only = false;
};
struct TaskEdit {
  std::optional<std::string> prompt;
  std::optional<std::string> ratio;
  std::optional<ojson> refs;  // an array; items not examined
  bool rerun = false;
};
struct ContinueIn {
  std::string prompt;
  std::optional<std::string> kind;
  TextList refs;
  bool run = true;
};
struct LinksIn {
  TextList urls;
  std::string account_id;
};
struct ContinueLinkIn {
  TextList urls;
  std::string url;
  std::string account_id;
  std::string prompt;
  std::string project_id;
  std::string kind = "video";
  std::string ratio = "9:16";
  TextList refs;
  bool run = true;
};
struct ActionIn {
  TextList ids;
  std::string action;
  bool fresh = false;
};
struct RunIn {
  std::string project_id;
  std::string what = "all";
  std::optional<std::string> kind;
  bool fresh = false;
};

// --- References, joining and library
struct UploadIn {
  std::string name;
  std::string data;
  // A large `data` is not copied out of the body: the upload's own reader leaves `data` empty and
  // points here at its text inside the request body (which outlives the record).
  std::optional<std::string_view> data_in_body;
};
struct MergeIn {
  std::string project_id;
  TextList files;
  std::string name;
  std::string kind = "video";
};
struct FilesIn { TextList files; };
struct SaveIn { std::string file; };
struct OpenIn { std::string path; };

// --- Characters
struct CharIn {
  std::string name;
  std::string note;
  TextList images;
};
struct CharEdit {
  std::optional<std::string> name;
  std::optional<std::string> note;
  TextList add;
  TextList remove;
};
struct DetectIn { TextList prompts; };

// --- Accounts
struct AccountIn {
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::optional<bool> enabled;
  std::optional<int64_t> image_threads;
  std::optional<int64_t> video_threads;
  std::optional<std::string> proxy_id;
};
struct BulkIn { std::string action; };
struct LimitsIn {
  std::optional<int64_t> max_parallel_accounts;
  std::optional<int64_t> max_total_threads;
};
struct ModeIn { std::string mode; };

// --- Proxies
struct ProxyText { std::string text; };

// The proxy check's bare body: a list of ids, or none (no body, null).
using ProxyIds = std::optional<TextList>;
// Body reader for that route: stores a ProxyIds in req.record.
void read_proxy_ids(Request& req, Issues& issues);

// ---------------------------------------------------------------------------------------------
// Reading and writing records. R is any record above, or a feature's record whose field list
// instantiates these (record_reader.h).

// Deepest nesting and most members of one object a request body may have: the limits of every
// JSON text the program reads (json_depth.h), checked here first so that the 422 names the place.
inline constexpr std::size_t MAX_BODY_DEPTH = json_text::MAX_DEPTH;
using json_text::excess_at;
using json_text::too_deep_at;

// Reads the request body into R, adding issues (missing body, json_invalid, not an object,
// missing fields, wrong types). The returned record is meaningful only when no issue was added.
template <class R>
R read_record(const Request& req, Issues& issues);

// Reads an already-parsed JSON value (the body) into R; `loc0` is the first loc entry ("body").
template <class R>
R record_from_json(const ojson& v, Issues& issues);

// In-process construction from named values: throws ValidationError when a value does not fit.
template <class R>
R make_record(const ojson& named);

// Field map in declared order (none as null).
template <class R>
ojson fields_of(const R& rec);

}  // namespace zrstudio::api
