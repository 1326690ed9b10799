// Asking Muse's chat: choosing the writing account and sending one writing message into a new
// conversation, then waiting for the text answer.
//
// The writer owns no Muse client. It borrows the account's client through a ChatBridge: the
// program's bridge hands out the task runner's client of the account (same browser, Muse tab
// and send lock as the runner and All Media) and keeps the last-send table shared with All
// Media. Tests install a bridge over a scripted chat with a virtual clock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "zrstudio/base/refusal.h"

namespace zrstudio::writer {

// What the writer turns down (no account, a refused message, an answer that never came, an
// outline that cannot be read), with the user's text. The writer's routes answer it as a refusal
// of its reason; a film-writing job records it as the job's error.
struct Refused : Refusal {
  using Refusal::Refusal;
};

using ojson = nlohmann::ordered_json;

// Fixed waits of an ask (seconds unless named otherwise).
struct AskTimes {
  double poll_pause = 2.5;      // pause before every poll
  double limit = 240;           // no poll starts after this
  double quiet_answer = 12;     // an answer never seen running is taken only after this
  double sessions_timeout = 30; // conversation list call
  double history_timeout = 40;  // history call
  double rename_timeout = 20;   // rename call
  long long deny_back_ms = 5000;
};
extern AskTimes ASK;

// One account's Muse chat as the writer uses it.
class Chat {
 public:
  virtual ~Chat() = default;
  // Sends `text` with no attachments into a new conversation (the client's send, under its send
  // lock); the page helper's send reply.
  virtual boost::asio::awaitable<ojson> send(std::string text) = 0;
  // The client's own wording of a refused send reply.
  virtual std::string send_error(const ojson& reply) const = 0;
  // Evaluates a page-helper expression in the account's Muse tab with a time limit.
  virtual boost::asio::awaitable<ojson> js(std::string expr, double timeout) = 0;
  // Declines approval prompts raised since `since_ms`; never throws.
  virtual boost::asio::awaitable<void> deny_approvals(long long since_ms) = 0;
};

// Where the writer gets an account's chat, the shared last-send table and the time.
class ChatBridge {
 public:
  virtual ~ChatBridge() = default;
  // The account's chat, made ready when needed. Refused (missing) "Không có tài khoản
  // này" or 400 "Không mở được Muse của <name>: <error>".
  virtual boost::asio::awaitable<std::shared_ptr<Chat>> client(std::string account_id) = 0;
  // The last-send table (milliseconds since the epoch; 0 when none).
  virtual long long last_send(const std::string& account_id) = 0;
  virtual void set_last_send(const std::string& account_id, long long ms) = 0;
  // Wall-clock seconds since the epoch, and a pause on the loop; tests replace both.
  virtual double now();
  virtual boost::asio::awaitable<void> sleep(double seconds);
};

// The bridge the writer uses; the program installs its own at start, tests install theirs.
void set_bridge(std::shared_ptr<ChatBridge> bridge);
std::shared_ptr<ChatBridge> bridge();

// The account to write with: the given id unchanged, else the first enabled account in display
// order that is signed in, else the first enabled one. Refused (invalid) when there is none.
std::string _pick_account(const std::string& account_id);

// Sends `text` into a new conversation of `acc` and waits for Muse's text answer; names the
// conversation with the first 120 characters of `title` when one is given. Returns
// (conversation id, answer text). Refused for refusals; page-call failures pass unchanged.
boost::asio::awaitable<std::pair<std::string, std::string>> _ask(std::string acc, std::string text,
                                                                  std::optional<std::string> title);

}  // namespace zrstudio::writer
