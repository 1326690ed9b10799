// Task numbers (`seq`) inside one project. Every writer that adds task rows takes its numbers
// here, so that reading the project's highest number and inserting the new rows is one step under
// the store's lock: two additions to one project at the same moment never share a number.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zrstudio/db.h"

namespace zrstudio::worker {

// The project's highest `seq` plus 1, or 1 when it has no task. Only meaningful inside
// with_next_seq (or under db::lock()); outside it another writer may take the number first.
std::int64_t next_seq(const std::string& project_id);

// Holds the store's lock, reads the next free number of the project and calls `insert(start)`,
// which must insert its rows numbered start, start+1, ... through the db operations before it
// returns. Returns `start`. A failure inside `insert` reaches the caller; nothing is kept then
// unless `insert` itself committed.
std::int64_t with_next_seq(const std::string& project_id, const std::function<void(std::int64_t start)>& insert);

// The common case: runs `sql` once per parameter list of `rows` in one transaction (db::many),
// after writing start + i into position `seq_index` of row i. Returns start.
std::int64_t insert_with_seq(const std::string& project_id, std::string_view sql, std::vector<db::Args> rows,
                             std::size_t seq_index);

}  // namespace zrstudio::worker
