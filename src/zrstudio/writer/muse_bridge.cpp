// The writer's way to an account's Muse in the running program: All Media's account bridge,
// which hands out the task runner's client of the account (made ready when its last readiness
// pass is old or its tab connection is gone), and All Media's last-send table, shared so that
// either side's sends move the window in which approval prompts are declined.
#include "zrstudio/writer/muse_bridge.h"

#include "zrstudio/allmedia/bridge.h"
#include "zrstudio/engine/muse.h"

namespace zrstudio::writer {

namespace {

class MuseChat : public Chat {
 public:
  explicit MuseChat(allmedia::ClientHandle h) : h_(std::move(h)) {}

  boost::asio::awaitable<ojson> send(std::string text) override {
    auto op = h_->_send(std::move(text), {}, std::nullopt);
    co_return co_await std::move(op);
  }
  std::string send_error(const ojson& reply) const override { return h_->_send_error(reply).what(); }
  boost::asio::awaitable<ojson> js(std::string expr, double timeout) override {
    auto op = h_->_js(std::move(expr), timeout);
    co_return co_await std::move(op);
  }
  boost::asio::awaitable<void> deny_approvals(long long since_ms) override {
    auto op = h_->deny_approvals(since_ms);
    co_await std::move(op);
  }

 private:
  allmedia::ClientHandle h_;  // keeps the runner's client alive while the writer uses it
};

class MuseBridge : public ChatBridge {
 public:
  boost::asio::awaitable<std::shared_ptr<Chat>> client(std::string acc) override {
    auto get = allmedia::_client(std::move(acc));
    allmedia::ClientHandle h = co_await std::move(get);
    co_return std::make_shared<MuseChat>(std::move(h));
  }
  long long last_send(const std::string& acc) override {
    auto it = allmedia::_last_send.find(acc);
    return it == allmedia::_last_send.end() ? 0 : it->second;
  }
  void set_last_send(const std::string& acc, long long ms) override { allmedia::_last_send[acc] = ms; }
  double now() override { return allmedia::now(); }
};

}  // namespace

std::shared_ptr<ChatBridge> make_muse_bridge() { return std::make_shared<MuseBridge>(); }

}  // namespace zrstudio::writer
