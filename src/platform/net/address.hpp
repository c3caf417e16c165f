// Addresses as this system shows and compares them.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace platform::net {

// An IPv4 address that arrives in its IPv6-mapped form (::ffff:a.b.c.d, as a dual-stack
// socket reports IPv4 peers) is that IPv4 address: shown and compared as such.
inline boost::asio::ip::address unmapV4(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// An IP address in its standard text form, or nothing: four decimal octets without
// leading zeros, or IPv6 as RFC 4291 writes it, optionally followed by a zone ("%eth0").
// Windows' own parser also reads "2130706433", "127.1", "0x7f.0.0.1" and an address
// followed by a port; text from outside must mean the same address on every system, so
// the form is checked here before the system parses it.
std::optional<boost::asio::ip::address> parseAddress(std::string_view text);

// The endpoint of an address literal (parseAddress()) and a decimal port up to 65535, or
// nothing: a host name to look up, or a port that is none.
std::optional<boost::asio::ip::tcp::endpoint> literalEndpoint(std::string_view host, std::string_view port);

// "host:port" of an endpoint for failure texts, an IPv6 host in brackets.
inline std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
  const boost::asio::ip::address address = unmapV4(endpoint.address());
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace platform::net
