// Choosing the proxy for a target from the standard proxy variables.

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "platform/net/address.hpp"
#include "platform/net/dialer.hpp"
#include "platform/text/text.hpp"

namespace platform::net {
namespace {

namespace ip = boost::asio::ip;
using boost::system::error_code;

// The upper-case variable wins when it is set to something.
std::string variable(const char* upper, const char* lower) {
  // A variable set to an empty string counts as unset here, so the lower-case one still gets its
  // turn.
  if (const char* value = std::getenv(upper); value != nullptr && *value != '\0') return value;
  const char* value = std::getenv(lower);
  return value != nullptr ? value : "";
}

// Used for the target host and for single-address entries alike, so that both are compared in the
// same form.
std::optional<ip::address> parseUnmapped(std::string_view text) {
  std::optional<ip::address> address = parseAddress(text);
  if (address) *address = unmapV4(*address);
  return address;
}

// Whether the range written as "10.0.0.0/8" or "fd00::/8" contains `address`; nullopt
// when `entry` is not a range at all.
std::optional<bool> inRange(std::string_view entry, const std::optional<ip::address>& address) {
  const std::size_t slash = entry.find('/');
  // The part before the slash must be an address, so a name with a slash in it is left to the
  // caller's other checks.
  if (slash == std::string_view::npos || !parseAddress(entry.substr(0, slash))) return std::nullopt;
  error_code ec;
  if (ip::network_v4 range = ip::make_network_v4(entry, ec); !ec) {
    // A host given by name has no address here and is not resolved, so it lies outside every
    // range, as does an address of the other family.
    if (!address || !address->is_v4()) return false;
    return ip::network_v4(address->to_v4(), range.prefix_length()).canonical() == range.canonical();
  }
  if (ip::network_v6 range = ip::make_network_v6(entry, ec); !ec) {
    if (!address || !address->is_v6()) return false;
    return ip::network_v6(address->to_v6(), range.prefix_length()).canonical() == range.canonical();
  }
  return std::nullopt;
}

// One NO_PROXY entry, already trimmed and lower-cased, against a lower-cased host.
bool entryMatches(std::string_view entry, const std::string& host,
                  const std::optional<ip::address>& hostAddress, const std::string& port) {
  if (entry == "*") return true;
  // This tests whether there is an answer, not what it is: for a range, false is final too, and
  // the port plays no part.
  if (auto inside = inRange(entry, hostAddress)) return *inside;

  std::string_view entryHost = entry;
  std::string_view entryPort;
  if (parseAddress(entry)) {
    // A bare IPv6 address: its colons are not a port separator.
  } else if (entry.front() == '[') {
    std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    // "[::1]:8080" has its bracket at 4, which gives the host "::1" and, from the rest ":8080",
    // the port "8080".
    entryHost = entry.substr(1, close - 1);
    std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      entryPort = rest.substr(1);
    }
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    std::size_t colon = entry.find(':');
    entryHost = entry.substr(0, colon);
    entryPort = entry.substr(colon + 1);
  }
  // An entry without a port covers all ports. Ports are compared as text.
  if (!entryPort.empty() && entryPort != port) return false;

  // An address entry matches by equality alone and never reaches the suffix rule for names below.
  if (auto entryAddress = parseUnmapped(entryHost)) {
    return hostAddress && *hostAddress == *entryAddress;
  }
  // "example.com", ".example.com" and "*.example.com" all cover the domain and every
  // name below it.
  if (entryHost.starts_with("*.")) entryHost.remove_prefix(1);
  // Must follow the step above, which turns "*.example.com" into ".example.com".
  if (entryHost.starts_with(".")) entryHost.remove_prefix(1);
  // Entries such as "*." or ":8080" leave no name; the suffix test below would then accept a host
  // that ends in a dot.
  if (entryHost.empty()) return false;
  if (host == entryHost) return true;
  // For "example.com", the host "api.example.com" has a dot at 15 - 11 - 1 = 3 and matches;
  // "notexample.com" has a "t" at 2 and does not.
  return host.size() > entryHost.size() && host.ends_with(entryHost) &&
         host[host.size() - entryHost.size() - 1] == '.';
}

}  // namespace

const ProxyEnvironment& ProxyEnvironment::fromProcess() {
  // Read once, on the first call; later changes to the environment are not seen.
  static const ProxyEnvironment environment{
      variable("HTTP_PROXY", "http_proxy"),
      variable("HTTPS_PROXY", "https_proxy"),
      variable("NO_PROXY", "no_proxy"),
  };
  return environment;
}

// An empty result means no proxy, which is also the answer for a scheme other than the four tested
// here.
std::string proxyFor(const ProxyEnvironment& env, const DialTarget& target) {
  const std::string scheme = asciiLower(target.scheme);
  const bool secure = scheme == "https" || scheme == "wss";
  std::string proxy;
  if (secure) {
    proxy = env.httpsProxy;
  } else if (scheme == "http" || scheme == "ws") {
    proxy = env.httpProxy;
  }
  if (proxy.empty()) return {};

  std::string_view rawHost = target.host;
  if (rawHost.size() >= 2 && rawHost.front() == '[' && rawHost.back() == ']') {
    rawHost = rawHost.substr(1, rawHost.size() - 2);
  }
  const std::string host = asciiLower(rawHost);
  const std::optional<ip::address> hostAddress = parseUnmapped(host);
  // Local services must stay reachable whatever the proxy settings say.
  if (host == "localhost" || (hostAddress && hostAddress->is_loopback())) return {};

  // The scheme's default stands in for a missing port, so that "example.com:443" also matches an
  // https target that names none.
  const std::string port = !target.port.empty() ? target.port : (secure ? "443" : "80");
  std::string_view list = env.noProxy;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string entry = asciiLower(trim(list.substr(0, comma), " \t\r\n"));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // Blank items, as in "a,,b", are skipped before the call because entryMatches() looks at the
    // entry's first character.
    if (!entry.empty() && entryMatches(entry, host, hostAddress, port)) return {};
  }
  return proxy;
}

}  // namespace platform::net
