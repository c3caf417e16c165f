#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {

// The completion token of awaited operations whose failures are values: the coroutine
// gets (error_code, results...) and decides, instead of catching an exception.
inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace platform
