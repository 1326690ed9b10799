// The automatic film's generation tasks: a batch of queued tasks in the film's own project,
// waiting for them with re-runs of failed ones, and the stored name of a film character.
// The tasks are ordinary tasks: the user sees, stops and re-runs them like any other.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zrstudio/base/refusal.h"

namespace zrstudio::autofilm {

using ojson = nlohmann::ordered_json;

// What stops a film: raised by its steps, written into the film's record as its error, and
// answered by the film's routes as the refusal of its reason.
struct Refused : Refusal {
  using Refusal::Refusal;
};

// Times one task may be re-run within one wait.
inline constexpr int MAX_RETRY = 2;
// Seconds between two polls of a wait (tests shorten it).
inline double WAIT_POLL = 10;

// One task of a batch: its prompt and its reference records.
struct Item {
  std::string prompt;
  ojson refs = ojson::array();
};

// Appends the items as queued tasks after the project's last one (one transaction) and switches
// dispatching on. The new ids in item order.
std::vector<std::string> _insert(const std::string& project_id, const std::string& kind, const std::string& ratio,
                                 const std::vector<Item>& items);

// Waits until every task is done, re-running failed or stopped ones fresh up to MAX_RETRY times
// each, and writes "done/total" into j["progress"] at every poll. The decoded task rows in the
// order of `ids`. Refused (invalid) when a task was deleted or failed after its re-runs. `j` must
// outlive the call; no reference into it is held across a wait.
boost::asio::awaitable<std::vector<ojson>> _wait(ojson& j, std::vector<std::string> ids, std::string label);

// The name to store a film character under: `name`, or "name (title…)" with a number when that
// is taken too, so it never clashes with a saved character in any letter case.
std::string _char_name(const std::string& name, const std::string& title);

}  // namespace zrstudio::autofilm
