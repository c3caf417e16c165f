#include "platform/net/loop_socket.hpp"

namespace platform::net {

namespace asio = boost::asio;

thread_local int detail::Immediate::depth_ = 0;

std::vector<asio::const_buffer> detail::after(std::span<const asio::const_buffer> pieces, std::size_t skip) {
  std::vector<asio::const_buffer> rest;
  for (const auto& piece : pieces) {
    if (skip >= piece.size()) {
      skip -= piece.size();
      continue;
    }
    rest.push_back(piece + skip);
    skip = 0;
  }
  return rest;
}

void LoopSocket::armConnectDeadline(std::chrono::steady_clock::duration limit) {
  connectDeadline_.socket = this;
  connectDeadline_.expired = false;
  connectDeadline_.arm(LoopTick::of(socket_.get_executor()), limit, [](LoopTick::Deadline& d) {
    auto& deadline = static_cast<ConnectDeadline&>(d);
    deadline.expired = true;
    // The wait for the connect ends with operation_aborted, which the dial reports as
    // its limit.
    deadline.socket->cancel();
  });
}

}  // namespace platform::net
