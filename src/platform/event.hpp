#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {

// Wakes one waiting coroutine. Waiters test their condition before waiting, and every
// party runs on one executor, so no wake-up falls between test and wait. One waiter at a
// time: a second wait() ends the first.
class Event {
 public:
  explicit Event(const boost::asio::any_io_executor& executor)
      : timer_(executor, boost::asio::steady_timer::time_point::max()) {}

  void notify() { timer_.cancel(); }

  // Returns on the next notify() or when the awaiting coroutine is cancelled.
  boost::asio::awaitable<void> wait() { return waitUntil(boost::asio::steady_timer::time_point::max()); }

  // The same, or at `deadline` at the latest.
  boost::asio::awaitable<void> waitUntil(boost::asio::steady_timer::time_point deadline) {
    timer_.expires_at(deadline);
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace platform
