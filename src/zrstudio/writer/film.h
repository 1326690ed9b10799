// Film scripts: the outline first, then the video prompts of the scenes a batch at a time, each
// request in a new Muse conversation; and the background film-writing jobs the page polls.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "zrstudio/api/app.h"
#include "zrstudio/writer/records.h"

namespace zrstudio::writer {

using ojson = nlohmann::ordered_json;

// Scenes whose prompts one request asks for.
inline constexpr int FILM_BATCH = 6;

// Writes a whole film script with account `acc`, reporting into the job record `j` (keys
// stage, result, sessions, total, done, warn; nothing else is read or changed). Returns the
// script, the object `j["result"]` holds. Refused for a refused outline or request.
// `j` must stay alive until the call ends (the job table never drops a running job).
boost::asio::awaitable<ojson> write_film(FilmIn f, std::string acc, ojson& j);

// The id of a new in-memory job (writer and film jobs): the time in milliseconds in lower-case
// hexadecimal, always greater than the id given before. Loop only.
std::string new_job_id();

// Film-writing jobs, by id in creation order. Loop only.
// Starts a job (retention of finished jobs first) and returns its id. Loop only.
std::string start_film_job(const FilmIn& f, const std::string& acc);
// Film-writing jobs that may run at once: one per account, and this many in all. Each holds its
// request and a conversation in an account's browser until it ends.
inline constexpr int FILM_JOBS_AT_ONCE = 4;
struct FilmJobsRunning {
  int total = 0;
  int of_account = 0;
};
// Jobs running now, in all and with account `acc`. Loop only.
FilmJobsRunning film_jobs_running(const std::string& acc);
// The job's record, or nothing. Loop only.
std::optional<ojson> film_job(const std::string& jid);
// Ids of the jobs in the table, in order (tests and diagnostics). Loop only.
std::vector<std::string> film_job_ids();

// POST /api/writer/generate, POST /api/writer/film, GET /api/writer/film/{jid}.
void register_writer(api::App& app);

}  // namespace zrstudio::writer
