#include "platform/net/stream.hpp"

namespace platform::net {

// A stream that keeps bytes of its own (TLS) cannot tell from its socket whether a read
// would find any: the read itself waits.
boost::asio::awaitable<void> Stream::waitReadable() { co_return; }

}  // namespace platform::net
