/*
 * Reads address literals strictly: Boost.URL's parsers decide whether the form is allowed, and
 * Asio's address types carry the result. literalEndpoint() checks the port first, then leaves the
 * host to parseAddress().
 */
#include "platform/net/address.hpp"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

namespace platform::net {

std::optional<boost::asio::ip::address> parseAddress(std::string_view text) {
  namespace ip = boost::asio::ip;
  const std::size_t percent = text.find('%');
  if (percent == std::string_view::npos) {
    if (text.find(':') == std::string_view::npos) {
      if (auto v4 = boost::urls::parse_ipv4_address(text)) return ip::address_v4(v4->to_bytes());
      return std::nullopt;
    }
    if (auto v6 = boost::urls::parse_ipv6_address(text)) return ip::address_v6(v6->to_bytes());
    return std::nullopt;
  }
  // A zone: the system's parser turns it into its interface index.
  if (!boost::urls::parse_ipv6_address(text.substr(0, percent))) return std::nullopt;
  boost::system::error_code ec;
  // Takes the whole text, zone included: for "fe80::1%eth0" the check above saw only "fe80::1". A
  // zone that cannot be read comes back in ec instead of being thrown.
  ip::address address = ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return address;
}

std::optional<boost::asio::ip::tcp::endpoint> literalEndpoint(std::string_view host, std::string_view port) {
  // At most five digits keep number at 99999 or below, so the sum cannot overflow. Leading zeros
  // count as digits: "00080" is 80, "000080" is refused.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  if (number > 65535) return std::nullopt;
  const std::optional<boost::asio::ip::address> literal = parseAddress(host);
  if (!literal) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(*literal, static_cast<unsigned short>(number));
}

}  // namespace platform::net
