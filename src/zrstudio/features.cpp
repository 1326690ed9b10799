#include "zrstudio/features.h"

#include <memory>
#include <string>

#include "zrstudio/allmedia/bridge.h"
#include "zrstudio/allmedia/routes.h"
#include "zrstudio/api/hooks.h"
#include "zrstudio/engine/muse.h"
#include "zrstudio/film/autofilm.h"
#include "zrstudio/writer/ask.h"
#include "zrstudio/writer/film.h"

namespace zrstudio::features {

// The writer reaches an account's Muse through All Media's account bridge, which hands out the
// task runner's client of the account (made ready when its last readiness pass is old or its tab
// connection is gone), and shares All Media's last-send table, so that either side's sends move
// the window in which approval prompts are declined.
namespace {

using writer::ojson;

class MuseChat : public writer::Chat {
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

class MuseBridge : public writer::ChatBridge {
 public:
  boost::asio::awaitable<std::shared_ptr<writer::Chat>> client(std::string acc) override {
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

std::shared_ptr<writer::ChatBridge> writer_chat_bridge() { return std::make_shared<MuseBridge>(); }

void wire() {
  api::add_route_group([](api::App& a) { allmedia::register_routes(a); });
  api::add_route_group([](api::App& a) { writer::register_writer(a); });   // generate, film jobs
  api::add_route_group([](api::App& a) { autofilm::register_routes(a); });  // film start, current film, status
  writer::set_bridge(writer_chat_bridge());
}

}  // namespace zrstudio::features
