#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/net/failure.hpp"

namespace platform::net {

struct Socks5Credentials {
  std::string username;
  std::string password;
};

// Asks the SOCKS5 proxy at the other end of `socket` to connect to host:port, by name
// (the proxy resolves it) or by address for an IP literal. With credentials the proxy
// may choose username/password authentication, without them only "no authentication".
// On success the socket carries the target's bytes. Failures read "proxy: socks5: ...";
// a reset connection keeps its operating-system error, a refusal by the proxy is not
// operating-system level.
boost::asio::awaitable<Outcome> socks5Connect(boost::asio::ip::tcp::socket& socket, const std::string& host,
                                              const std::string& port,
                                              const std::optional<Socks5Credentials>& credentials);

}  // namespace platform::net
