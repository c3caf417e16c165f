/*
 * Hands out the stored prefix first and then passes reads to the inner stream, with the waiting
 * and the non-waiting read sharing one offset.
 */
#include "platform/net/prefixed_stream.hpp"

#include <algorithm>
#include <cstring>

namespace platform::net {

std::size_t PrefixedStream::takePrefix(std::span<char> into) {
  // With a 10-byte prefix, reads into 4 bytes take 4, 4 and 2: the last is not topped up from the
  // inner stream.
  const std::size_t n = std::min(into.size(), prefix_.size() - offset_);
  std::memcpy(into.data(), prefix_.data() + offset_, n);
  offset_ += n;
  if (offset_ == prefix_.size()) {
    // Nothing of it is needed again.
    std::string().swap(prefix_);
    offset_ = 0;
  }
  return n;
}

boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> PrefixedStream::readSome(
    std::span<char> into) {
  if (offset_ < prefix_.size()) co_return std::pair{boost::system::error_code{}, takePrefix(into)};
  co_return co_await inner_->readSome(into);
}

std::pair<boost::system::error_code, std::size_t> PrefixedStream::readNow(std::span<char> into) {
  if (offset_ < prefix_.size()) return {boost::system::error_code{}, takePrefix(into)};
  return inner_->readNow(into);
}

}  // namespace platform::net
