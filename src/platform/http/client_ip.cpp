#include "platform/http/client_ip.hpp"

#include <boost/asio/ip/address.hpp>

#include "platform/net/address.hpp"
#include "platform/text/text.hpp"

namespace platform::http {
namespace {

bool parseIp(std::string_view text, boost::asio::ip::address& out) {
  // Zone suffixes ("fe80::1%eth0") are not plain addresses.
  if (text.empty() || text.find('%') != std::string_view::npos) return false;
  std::optional<boost::asio::ip::address> address = net::parseAddress(text);
  if (address) out = *address;
  return address.has_value();
}

std::string usualForm(boost::asio::ip::address a) { return net::unmapV4(a).to_string(); }

// The first item of a forwarding header when every item is an address.
bool fromHeader(std::string_view value, std::string& out) {
  if (value.empty()) return false;
  std::string_view first;
  bool isFirst = true;
  for (;;) {
    auto comma = value.find(',');
    auto item = trim(value.substr(0, comma), " \t\n\r\v\f");
    boost::asio::ip::address ignored;
    if (!parseIp(item, ignored)) return false;
    if (isFirst) first = item;
    isFirst = false;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  // The item is returned as the header spelled it, only trimmed; the parsed address serves just as
  // a check.
  out = std::string(first);
  return true;
}

}  // namespace

std::string clientIp(const Request& request) {
  std::string_view remote = request.remoteAddr;
  std::string_view forwardedFor = request.headers.get("X-Forwarded-For");
  std::string_view realIp = request.headers.get("X-Real-Ip");
  std::string out;
  if (forwardedFor.empty() && realIp.empty() && !remote.empty() && remote.front() != '[') {
    // The usual case: an IPv4 peer as the server wrote it, no forwarding headers.
    auto colon = remote.rfind(':');
    // With no dot, find gives npos, which is never below colon, so such peers go on to the full
    // parse.
    if (colon != std::string_view::npos && remote.find('.') < colon)
      return std::string(remote.substr(0, colon));
  }
  std::string_view host = remote;
  if (auto colon = remote.rfind(':'); colon != std::string_view::npos) host = remote.substr(0, colon);
  // "[::1]:8080" has become "[::1]" by now and leaves here as "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::asio::ip::address peer;
  // Comes before the headers: a peer that does not parse gives an empty result even if they hold
  // valid addresses.
  if (!parseIp(host, peer)) return {};
  if (fromHeader(forwardedFor, out)) return out;
  if (fromHeader(realIp, out)) return out;
  return usualForm(peer);
}

}  // namespace platform::http
