// Running test coroutines on a private loop, with a limit so that a hang fails the test instead
// of blocking the suite.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

namespace zrtest {

inline boost::asio::awaitable<void> sleep_ms(int ms) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(ms));
  co_await t.async_wait(boost::asio::use_awaitable);
}

inline void run(std::function<boost::asio::awaitable<void>()> body,
                std::chrono::seconds limit = std::chrono::seconds(150)) {
  boost::asio::io_context ctx;
  auto fut = boost::asio::co_spawn(ctx, body(), boost::asio::use_future);
  ctx.run_for(limit);
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "test coroutine did not finish";
  fut.get();
}

}  // namespace zrtest
