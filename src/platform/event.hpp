#pragma once

#include <tuple>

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
  using Waiting = boost::asio::awaitable<std::tuple<boost::system::error_code>>;

  explicit Event(const boost::asio::any_io_executor& executor)
      : timer_(executor, boost::asio::steady_timer::time_point::max()) {}

  void notify() { timer_.cancel(); }

  // Returns on the next notify() or when the awaiting coroutine is cancelled. The timer's
  // own wait is handed back, so a waiter holds no coroutine frame of this class.
  Waiting wait() { return waitUntil(boost::asio::steady_timer::time_point::max()); }

  // The same, or at `deadline` at the latest.
  Waiting waitUntil(boost::asio::steady_timer::time_point deadline) {
    timer_.expires_at(deadline);
    return timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace platform
