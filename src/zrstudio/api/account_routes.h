// Account routes: the account records (list with computed state, add, edit, delete, limits,
// dealing mode) and the operations on one or every account (sign-in, check, quota, session
// refresh, proxy test, bulk, stop, show or hide the browser). The work itself is the task
// runner's, on the loop; these routes start, count or stop it.
#pragma once

#include <string>

namespace zrstudio::api {
class App;

// Message of the continuations whose account is deleted.
inline constexpr const char* CONT_ACCOUNT_GONE = "Tài khoản của hội thoại gốc đã bị xoá";

// Registers, in this order: GET /api/accounts, POST /api/accounts, PATCH /api/accounts/{aid},
// DELETE /api/accounts/{aid}, POST /api/accounts/{aid}/login, /check, /quota, /refresh,
// /test-proxy, POST /api/accounts/bulk, POST /api/accounts/stop, POST /api/accounts/limits,
// POST /api/accounts/{aid}/browser, POST /api/accounts/mode.
void register_account_routes(App& app);

}  // namespace zrstudio::api
