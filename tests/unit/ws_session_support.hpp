// What the tests of WebSocket sessions share: a hook that throws and where each direction
// records its fault, and a reader that drains a connection until it fails.
#pragma once

#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/websocket/connection.hpp"
#include "proxy/config_map.hpp"

namespace ws_session_support {

// A hook that throws instead of answering.
inline gateway::proxy::WsMsgHandlerResult throwingHook(const gateway::proxy::RequestValues&, int,
                                                       std::string) {
  throw std::runtime_error("hook broke");
}

struct ThrowingHookCase {
  const char* name;
  // Else the service hook throws.
  bool clientHookThrows;
  const char* faultRecord;
};

inline const ThrowingHookCase kThrowingHookCases[] = {
    {"client hook", true, "E error: copyFromBackend fault: hook broke"},
    {"service hook", false, "E error: copyToBackend fault: hook broke"},
};

// Reads messages until the connection fails; the failure's text.
inline boost::asio::awaitable<std::string> readUntilFailure(platform::websocket::MessageStream& connection) {
  for (;;) {
    platform::websocket::ReadResult in = co_await connection.readMessage();
    if (in.failure) co_return in.failure->text();
  }
}

}  // namespace ws_session_support
