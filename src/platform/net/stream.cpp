#include "platform/net/stream.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace platform::net {

// A stream that keeps bytes of its own (TLS) cannot tell from its socket whether a read
// would find any: the read itself waits.
boost::asio::awaitable<std::tuple<boost::system::error_code>> Stream::waitReadable() {
  co_return std::tuple<boost::system::error_code>{};
}

void Stream::readWhenReadable(std::span<char>, ReadCompletion completion) {
  boost::asio::post(executor(), [handler = ReadCompletionHandler(completion)]() mutable {
    handler(boost::asio::error::operation_not_supported, 0);
  });
}

std::pair<boost::system::error_code, std::size_t> Stream::readNow(std::span<char>) {
  return {boost::asio::error::operation_not_supported, 0};
}

std::pair<boost::system::error_code, std::size_t> Stream::writeNow(
    std::span<const boost::asio::const_buffer>) {
  return {boost::asio::error::operation_not_supported, 0};
}

}  // namespace platform::net
