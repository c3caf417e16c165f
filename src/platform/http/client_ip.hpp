#pragma once

#include <string>

#include "platform/http/request.hpp"

namespace platform::http {

// The client address of a request. Every peer counts as a trusted proxy, so
// "X-Forwarded-For" and then "X-Real-IP" are consulted first: the first value of each,
// split at ",", every item trimmed; when every item is an IP address the first one is
// the client. Otherwise the peer's own address. Empty when the peer's address is not an
// IP address.
std::string clientIp(const Request& request);

}  // namespace platform::http
