// Waiting in a coroutine for a line handed over to a LineWriter, without holding up the loop.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/log/line_writer.hpp"

namespace platform {

// Resumes once `pending` is written, on the coroutine's own executor (which the wait keeps
// busy meanwhile); at once when there is nothing to wait for.
inline boost::asio::awaitable<void> waitWritten(PendingLine pending) {
  namespace asio = boost::asio;
  if (!pending || pending.written()) co_return;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&pending](auto handler) {
        auto executor =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        // Shared, as std::function copies what it holds and the handler only moves.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        pending.whenWritten([executor, shared]() mutable { asio::post(executor, std::move(*shared)); });
      },
      asio::use_awaitable);
}

}  // namespace platform
