// Opening WebSocket connections: answering a client's handshake on a request of the HTTP
// server, and dialing a target with a handshake of our own. Neither side selects a
// subprotocol or agrees on an extension, so the frames relayed between the two are
// plain.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/http/headers.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response_writer.hpp"
#include "platform/net/dialer.hpp"
#include "platform/net/failure.hpp"
#include "platform/websocket/connection.hpp"

namespace platform::websocket {

// The Sec-WebSocket-Accept value that answers `key`.
std::string acceptKey(std::string_view key);

using UpgradeResult = boost::system::result<std::unique_ptr<MessageStream>, net::Failure>;

// Answers the client's handshake and takes the connection over from the server. A request
// that is no WebSocket handshake is answered with 400 or 405 through `writer` (headers
// already set on it stay) and yields the reason as failure; so does a connection that
// cannot be taken over (500). A client that sent bytes after its request before our
// answer gets no answer and its connection is closed. Any Origin is accepted.
boost::asio::awaitable<UpgradeResult> upgrade(http::ResponseWriter& writer, const http::Request& request);

using ClientDialResult = boost::system::result<std::unique_ptr<MessageStream>, net::Failure>;

// Connects to a "ws://" or "wss://" URL (through the proxy the environment names for it)
// and runs the handshake, all within 200 seconds. `headers` are sent after the
// handshake's own, every value in order; a Host among them replaces the URL's. Failures
// of the operating system keep their syscall, so the caller can tell what is worth
// another attempt; an answer other than a valid 101 is "websocket: bad handshake".
boost::asio::awaitable<ClientDialResult> dial(std::string_view url, const http::Headers& headers);

// The same with the given proxy settings in place of the process's.
boost::asio::awaitable<ClientDialResult> dial(std::string_view url, const http::Headers& headers,
                                              const net::ProxyEnvironment& proxies);

}  // namespace platform::websocket
