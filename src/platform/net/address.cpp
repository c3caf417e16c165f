#include "platform/net/address.hpp"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

namespace platform::net {

std::optional<boost::asio::ip::address> parseAddress(std::string_view text) {
  const std::string_view plain = text.substr(0, text.find('%'));
  const bool zoned = plain.size() != text.size();
  if (zoned ? !boost::urls::parse_ipv6_address(plain)
            : !boost::urls::parse_ipv4_address(plain) && !boost::urls::parse_ipv6_address(plain)) {
    return std::nullopt;
  }
  // The system's parser turns the zone into its interface index.
  boost::system::error_code ec;
  boost::asio::ip::address address = boost::asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return address;
}

}  // namespace platform::net
