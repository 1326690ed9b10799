// The All Media route group (prefix /api/am) and the handlers of its conversation and sending
// routes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "zrstudio/allmedia/bridge.h"
#include "zrstudio/allmedia/records.h"
#include "zrstudio/api/app.h"

namespace zrstudio::allmedia {

using api::Reply;

// Registers the routes under /api/am in their fixed order, and makes the cache folder.
void register_routes(api::App& app);

// The history limit as asked of the page helper: kept within 20..500.
std::int64_t clamp_limit(std::int64_t limit);
// The address of a Muse thread (the id percent-encoded), or Muse's start page for an empty id.
std::string thread_address(const std::string& session_id);
// The page-helper expression of a thread operation; empty when `op` names none.
std::string session_expr(const SessionOp& o);

// Handlers (exposed for the route table only; each takes what it needs from the request first).
api::ojson accounts();
awaitable<Reply> sessions(std::string account_id);
awaitable<Reply> history(std::string account_id, std::string session_id, std::int64_t limit);
awaitable<Reply> session_op(SessionOp o);
awaitable<Reply> delete_turn(TurnIn t);
awaitable<Reply> open_chrome(OpenIn o);
awaitable<Reply> send(SendIn s);

}  // namespace zrstudio::allmedia
