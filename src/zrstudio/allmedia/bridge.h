// All Media's bridge to the accounts' Muse clients.
//
// All Media (and the writing assistant, which borrows `_client` and `_last_send`) never owns a
// browser or a page connection: every call goes through the Muse client the task runner keeps for
// the account, so they share its browser, its one tab, its readiness lock and its send lock.
// All Media keeps its own readiness record, so that a page that went away is noticed without
// paying a readiness pass on every request.
//
// Everything here runs on the program's one event loop; the maps below are loop-only state.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "zrstudio/base/refusal.h"
#include "zrstudio/runner/worker_client.h"

namespace zrstudio::engine::muse {
class MuseClient;
}

namespace zrstudio::allmedia {

// What All Media turns down (an unknown account, a Muse that cannot be opened or answers with an
// error, a file that is not a frame...), with the user's text; its routes answer it as a refusal
// of its reason.
struct Refused : Refusal {
  using Refusal::Refusal;
};

using Json = nlohmann::ordered_json;
template <class T = void>
using awaitable = boost::asio::awaitable<T>;

// A ready pass counts for this long (seconds) while the tab's page connection stays alive.
inline double READY_WINDOW = 120.0;
// Default time limit (seconds) of one page-helper call made through `_js`.
inline constexpr double JS_TIMEOUT = 60.0;
// Sub-folder of the results root that receives saved and joined All Media files.
inline constexpr const char* OUT_FOLDER = "All_Media";

// Account id -> wall-clock seconds at which All Media last finished a readiness pass for it.
// Never shared with the runner's own readiness. Entries are only overwritten.
inline std::map<std::string, double> _ready;
// Account id -> milliseconds since the epoch of the last message sent to Muse from All Media or
// the writing assistant, recorded just before the send. Entries are only overwritten.
inline std::map<std::string, std::int64_t> _last_send;

// Records "a message is about to be sent now" for the account in `_last_send`.
void note_send(const std::string& account_id);

// Wall clock in seconds since the epoch; tests may replace it (empty: the system clock).
inline std::function<double()> clock;
double now();

// The cache folder of Muse files ("media_cache" in the data folder); made by init().
std::string CACHE();
// Makes the cache folder (with its parents). Called when the route group is registered.
void init();

// A ready client of one account. It holds the runner's client alive for as long as the handle
// lives, so a concurrent account deletion cannot free it under a running call.
class ClientHandle {
 public:
  ClientHandle() = default;
  ClientHandle(worker::ClientPtr owner, engine::muse::MuseClient* muse) : owner_(std::move(owner)), muse_(muse) {}
  engine::muse::MuseClient* operator->() const { return muse_; }
  engine::muse::MuseClient& operator*() const { return *muse_; }
  engine::muse::MuseClient* get() const { return muse_; }
  const worker::ClientPtr& owner() const { return owner_; }

 private:
  worker::ClientPtr owner_;
  engine::muse::MuseClient* muse_ = nullptr;
};

// {"ok": true} followed by the members of `named` in their order (an "ok" member replaces it).
Json ok(const Json& named = Json::object());

// A copy of the account's row; refuses with 404 "Không có tài khoản này" when there is none.
Json _account(const std::string& account_id);

// The account's Muse client, ready for page-helper calls. A readiness pass runs when the last
// one of All Media is older than READY_WINDOW or the tab's page connection is gone; a failed
// pass refuses with 400 "Không mở được Muse của <name>: <error>".
awaitable<ClientHandle> _client(std::string account_id);

// One page-helper expression in the account's Muse tab; its JSON value. Evaluation failures
// refuse with 400 "Muse lỗi: <error>" (an unanswered call has an empty error text).
awaitable<Json> _js(std::string account_id, std::string expr, double timeout = JS_TIMEOUT);

// `s` as a JSON string literal for page-helper expressions: quotes, backslashes and control
// characters escaped; every other character (Vietnamese letters included) written as itself.
std::string _q(const std::string& s);

}  // namespace zrstudio::allmedia
