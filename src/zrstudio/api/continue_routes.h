// Continuing Muse conversations: a further prompt into an existing task's conversation, opening a
// task's conversation in its account's browser, and continuation tasks from pasted links.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zrstudio/api/app.h"
#include "zrstudio/api/records.h"

namespace zrstudio::api {

// POST /api/tasks/{tid}/continue, /api/tasks/{tid}/open-chat, /api/links/check, /api/continue-link.
void register_continue_routes(App& a);

// "https://" + Muse host + "/thread/": the address prefix of a conversation.
std::string thread_prefix();

// The first conversation id (8-4-4-4-12 hexadecimal digits, any letter case) in a link, lower
// case; nothing when the link holds none.
std::optional<std::string> thread_id_of(const std::string& link);

// Inserts one continuation row (numbered after the project's highest) and, with run_now, hands it
// to the runner. Returns (new id, new seq). Callers check task, account, project and prompt first.
std::pair<std::string, std::int64_t> _add_cont_task(const std::string& project_id, const std::string& kind,
                                                    const std::string& prompt, const std::string& ratio,
                                                    const std::vector<std::string>& ref_paths,
                                                    const std::string& account_id, const std::string& sess,
                                                    std::optional<std::int64_t> parent_seq, bool run_now);

}  // namespace zrstudio::api
