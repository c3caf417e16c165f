#pragma once

#include <chrono>
#include <utility>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/error_code.hpp>

namespace platform::net {

// Runs a deferred operation that completes with an error code alone (connect, TLS
// handshake or shutdown) against a time limit, and returns its error code, or
// boost::beast::error::timeout when the limit passed first. A cancellation of the
// awaiting coroutine reaches both the operation and the timer, so it still yields
// operation_aborted promptly.
//
//   auto ec = co_await runWithin(socket.async_connect(endpoint, asio::deferred), 200s);
template <typename DeferredOp>
boost::asio::awaitable<boost::system::error_code> runWithin(DeferredOp op,
                                                            std::chrono::steady_clock::duration limit) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto [order, opError, timerError] =
      co_await boost::asio::experimental::make_parallel_group(std::move(op),
                                                              timer.async_wait(boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  // The operation may have succeeded in the same turn the timer fired: success wins.
  if (!opError) co_return boost::system::error_code{};
  if (order[0] == 1 && !timerError) {
    co_return boost::system::error_code(boost::beast::error::timeout);
  }
  co_return opError;
}

}  // namespace platform::net
