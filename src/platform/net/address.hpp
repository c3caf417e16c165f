// Addresses as this system shows and compares them.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace platform::net {

// An IPv4 address that arrives in its IPv6-mapped form (::ffff:a.b.c.d, as a dual-stack
// socket reports IPv4 peers) is that IPv4 address: shown and compared as such.
inline boost::asio::ip::address unmapV4(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// "host:port" of an endpoint for failure texts, an IPv6 host in brackets.
inline std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
  const boost::asio::ip::address address = unmapV4(endpoint.address());
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace platform::net
