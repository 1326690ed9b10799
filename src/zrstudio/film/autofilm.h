// The automatic film: one background job turns an idea (or a finished script) into a joined
// film: script → character portraits → portraits saved as characters → one video per scene →
// the clips joined. Every picture and clip is an ordinary task of the film's own project.
//
// The job reports only through its record in the job table (polled by the page through the
// /api/autofilm routes) and through the activity log. At most one film runs at a time. The
// table, the records and the job itself live on the event loop only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "zrstudio/api/app.h"
#include "zrstudio/writer/records.h"

namespace zrstudio::autofilm {

using ojson = nlohmann::ordered_json;

// Seconds between two looks at the joining job (tests shorten it).
inline double JOIN_POLL = 2;

// The film request: the film-script request plus a finished script to use instead of writing
// one (any JSON object; none when absent or null).
struct AutoIn {
  writer::FilmIn f;
  std::optional<ojson> script;
};

// Body reader of POST /api/autofilm: the film-script fields, then `script`, which must be a JSON
// object or null (422 otherwise).
void read_auto_in(api::Request& req, api::Issues& issues);

// Runs the film of job `jid` (already in the table, status "running") to its end. Every failure
// ends in the record (status "error", error text, activity-log line); only a cancellation of the
// job itself escapes. Loop only.
boost::asio::awaitable<void> _job(std::string jid, AutoIn f, std::string acc);

// ---- The job table (loop only)

// A new job record under a fresh id (greater than every earlier one) with the initial values;
// its id.
std::string _new_job();
// The record of a job, or null. The pointer stays valid for the life of the program.
std::shared_ptr<ojson> job(const std::string& jid);
// The record started last, or null.
std::shared_ptr<ojson> latest_job();
// True while some job's status is "running".
bool any_running();

// POST /api/autofilm, GET /api/autofilm/current, GET /api/autofilm/{jid}, in that order.
void register_routes(api::App& app);

}  // namespace zrstudio::autofilm
